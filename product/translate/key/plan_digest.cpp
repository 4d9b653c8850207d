/*
 * Turns translation plans into a byte stream for a RecipeHasher, so that a change in a fed member
 * changes what is hashed. A plan digest writes its own scalars and descends through rows and
 * packets to slots, and from each slot to its fetch data, resolved instruction and exit. Leaf
 * feeders in the unnamed namespace handle operands and branch records, partly generated from the
 * instruction table. Nothing here keeps state of its own: everything accumulates in the hasher
 * passed by reference, so the order of the calls is itself part of the encoding.
 */
#include "translate/key/plan_digest.hpp"

#include <bit>
#include <type_traits>

namespace quimbo::translate {

// The records below are fed member by member. A member added to one of them must be fed too;
// these sizes stop the build until it is (update the size once the feeder covers the member).
static_assert(sizeof(cpu::OperandLayout) == 20, "a new OperandLayout member must be fed in digest_resolved_insn");
// The feeder writes the same 20 bytes: 4 for offset, 2 for cst and 14 single bytes.
static_assert(sizeof(cpu::FetchSlot) == 20, "a new FetchSlot member must be fed in digest_planned_slot");
static_assert(sizeof(cpu::CompactBits) == 5, "a new CompactBits member must be fed in digest_planned_slot");
static_assert(sizeof(cpu::ResolvedInsn) == 72, "a new ResolvedInsn member must be fed in digest_resolved_insn");
static_assert(sizeof(PlannedPacket) == 96, "a new PlannedPacket member must be fed in digest_packet");
static_assert(sizeof(RegionPlan) == 64, "a new RegionPlan member must be fed in digest_region_plan");
static_assert(sizeof(SpLoopBodyRow) == 40, "a new SpLoopBodyRow member must be fed in digest_slot_list");
static_assert(sizeof(SpLoopLaunch) == 136, "a new SpLoopLaunch member must be fed in digest_sploop_node");
// The 88 bytes are four u32 (16), the u64 cycle (8), fifteen more u32 (60) and four single bytes.
static_assert(sizeof(cpu::ReloadDescriptor) == 88, "a new ReloadDescriptor member must be fed in digest_park_plan");
static_assert(sizeof(SpLoopPark) == 112, "a new SpLoopPark member must be fed in digest_park_plan");
static_assert(sizeof(SpLoopFire) == 72, "a new SpLoopFire member must be fed in digest_fire_plan");
static_assert(sizeof(SpLoopWalk) == 40, "a new SpLoopWalk member must be fed in digest_walk_plan");
static_assert(sizeof(ExitBranch) == 32, "a new ExitBranch member must be fed in feed_exit_branch");
// Fourteen u32 take 56 of the 60 bytes and mode lies in the last 4. The feeder widens mode to a
// u64 tag, so it writes 64 bytes.
static_assert(sizeof(CruiseRequest) == 60, "a new CruiseRequest member must be fed in digest_cruise_plan");
static_assert(sizeof(SpLoopCruise) == 120, "a new SpLoopCruise member must be fed in digest_cruise_plan");

namespace {

// ---- decoded operations, fed generically from the rows of insn_ops.def ---------------------

using namespace cpu;

// The overload picks the width from the declared type, because the field macro casts to that type
// first. Changing a row's field from uint8_t to uint32_t therefore turns one byte into four and
// changes the keys of plans that use the operation.
void feed(RecipeHasher& h, uint8_t v) { h.u8(v); }
void feed(RecipeHasher& h, bool v) { h.flag(v); }
void feed(RecipeHasher& h, uint16_t v) { h.u16(v); }
void feed(RecipeHasher& h, uint32_t v) { h.u32(v); }
// The bit pattern is kept, so -1 goes in as four bytes FF.
void feed(RecipeHasher& h, int32_t v) { h.u32(std::bit_cast<uint32_t>(v)); }

template <class E>
  requires std::is_enum_v<E>
void feed(RecipeHasher& h, E v) {
  // An enum takes eight bytes whatever its underlying type. Renumbering its enumerators changes
  // the bytes; renaming them does not.
  h.tag(static_cast<uint64_t>(std::to_underlying(v)));
}

// The kind goes in before the value because the value byte alone is ambiguous: two operands that
// both hold 3 but differ in kind must not hash alike.
void feed(RecipeHasher& h, const RegOrU5& v) {
  h.tag(static_cast<uint64_t>(v.kind));
  h.u8(v.value);
}
void feed(RecipeHasher& h, const RegOrS5& v) {
  h.tag(static_cast<uint64_t>(v.kind));
  h.u8(v.value);
}
void feed(RecipeHasher& h, const ScaledIndex& v) {
  h.tag(static_cast<uint64_t>(v.kind));
  h.u32(v.value);
}
// An absent predicate is just the eight-byte tag 0, and creg and z are not read. A present one
// takes ten bytes: the tag 1, then creg and z.
void feed(RecipeHasher& h, const OptPred& v) {
  h.present(v.has_value());
  if (v.has_value()) {
    h.u8(v.creg);
    h.u8(v.z);
  }
}

// Fields are read by value: the operand structs are packed.
#define QUIMBO_DIGEST_FIELD_(T, n) feed(h, static_cast<T>(v.n));
// Each operand group becomes one more feed overload, so an operation field of that group type
// resolves like a scalar. The generated functions are not templates and see only the overloads
// declared above them, so a group nested in another has to come earlier in the list.
#define QUIMBO_DIGEST_GROUP_(Name, ...)          \
  [[maybe_unused]] void feed(RecipeHasher& h, const Name& v) { \
    __VA_ARGS__                                  \
  }
// This expansion has to stay above the one for the operations, whose bodies call the overloads it
// defines.
QUIMBO_INSN_GROUPS(QUIMBO_DIGEST_GROUP_, QUIMBO_DIGEST_FIELD_)
#undef QUIMBO_DIGEST_GROUP_

#define QUIMBO_DIGEST_OP_(Name, Dest, Mnemonic, Handler, Units, Class, Lower, Fields) \
  void feed_op(RecipeHasher& h, const op::Name& v) {                                  \
    (void)h;                                                                          \
    (void)v;                                                                          \
    Fields                                                                            \
  }
QUIMBO_INSN_OPS(QUIMBO_DIGEST_OP_, QUIMBO_DIGEST_FIELD_)
#undef QUIMBO_DIGEST_OP_
#undef QUIMBO_DIGEST_FIELD_

// ---- the exit family ------------------------------------------------------------------------

void feed_reg(RecipeHasher& h, const RegRef& r) {
  h.tag(static_cast<uint64_t>(r.side));
  h.u8(r.reg);
}

void feed_target(RecipeHasher& h, const BranchTarget& t) {
  h.tag(static_cast<uint64_t>(t.kind));
  // The kind decides which member counts, and the other one is left out, so a stale value in it
  // cannot give equal branches different keys. A static target takes 12 bytes, any other 17.
  if (t.kind == BranchTarget::Kind::Static)
    h.u32(t.pc);
  else
    feed_reg(h, t.reg);
}

void feed_cond(RecipeHasher& h, const BranchCond& c) {
  h.tag(static_cast<uint64_t>(c.kind));
  // The register matters to this kind alone; for the others the tag is the whole condition.
  if (c.kind == BranchCond::Kind::CounterNonNegative) feed_reg(h, c.reg);
}

void feed_shadow(RecipeHasher& h, const ExitShadow& s) {
  h.tag(static_cast<uint64_t>(s.kind));
  if (s.kind == ExitShadow::Kind::Shadow) {
    h.u32(s.idle);
  } else {
    // Every kind but Shadow is fed as a link register and a return pc, so a new kind with other
    // members needs its own branch here.
    feed_reg(h, s.link);
    h.u32(s.ret_pc);
  }
}

void feed_exit_branch(RecipeHasher& h, const ExitBranch& b) {
  h.u32(b.fallthrough_pc);
  feed_target(h, b.target);
  feed_cond(h, b.cond);
  h.present(b.decrement.has_value());
  if (b.decrement) feed_reg(h, *b.decrement);
  feed_shadow(h, b.form);
}

void feed_region_end(RecipeHasher& h, const RegionEnd& e) {
  h.tag(static_cast<uint64_t>(e.kind));
  if (e.kind == RegionEnd::Kind::ShadowResidual) h.u16(e.residual);
  if (e.kind == RegionEnd::Kind::Exit) h.tag(static_cast<uint64_t>(e.refusal));
}

void feed_refusal(RecipeHasher& h, const Refusal& r) {
  h.tag(static_cast<uint64_t>(r.kind));
  switch (r.kind) {
    case Refusal::Kind::Branch:
      h.u32(r.pc);
      feed_region_end(h, r.why);
      break;
    case Refusal::Kind::Unsupported:
      h.u32(r.pc);
      // A null mnemonic is fed like an empty one, as the single byte 0xFF.
      h.text(r.mnemonic ? r.mnemonic : "");
      break;
    // The tag is all that is fed for Cap; its pc is ignored, so two such refusals hash alike
    // whatever pc they hold.
    case Refusal::Kind::Cap:
      break;
    // A kind without its own case contributes its pc. If it carries more than that, the extra
    // members have to be fed in a case of their own.
    default:
      h.u32(r.pc);
      break;
  }
}

void feed_fetch(RecipeHasher& h, const FetchSlot& s) {
  h.u32(s.pc);
  h.u32(s.word);
  h.u8(s.size);
  h.present(s.compact.has_value());
  if (s.compact) {
    h.u8(s.compact->rs);
    h.u8(s.compact->sat);
    h.u8(s.compact->br);
    h.u8(s.compact->prot);
    h.u8(s.compact->dsz);
  }
  h.u8(s.prot);
  h.flag(s.pbit);
}

void feed_rows(RecipeHasher& h, const std::vector<SpLoopBodyRow>& rows) {
  // The count has to be written here because digest_slot_list leaves it out; without it the end of
  // one list could not be told from the start of what follows.
  h.count(rows.size());
  digest_slot_list(rows, h);
}

void feed_packets(RecipeHasher& h, const std::vector<PlannedPacket>& packets) {
  h.count(packets.size());
  for (const PlannedPacket& p : packets) digest_packet(p, h);
}

}  // namespace

// ---- slots and packets ------------------------------------------------------------------------

void digest_insn_op(const cpu::InsnOp& op, RecipeHasher& h) {
  // The tag has to precede the fields: an operation without fields writes nothing in feed_op, so
  // these eight bytes are all that separates it from another such operation.
  h.tag(static_cast<uint64_t>(op.tag()));
  op.visit([&h](const auto& v) { feed_op(h, v); });
}

void digest_resolved_insn(const cpu::ResolvedInsn& insn, RecipeHasher& h) {
  // The absent marker in pred_z stands for the whole predicate. When it is set, pred_creg is
  // skipped, so a leftover register number there does not affect the key.
  const bool predicated = insn.pred_z != cpu::Pred::kAbsentZ;
  h.present(predicated);
  if (predicated) {
    h.u8(insn.pred_creg);
    h.u8(insn.pred_z);
  }
  digest_insn_op(insn.op, h);
  h.text(insn.text ? insn.text : "");
  const cpu::OperandLayout& l = insn.layout;
  h.u32(l.offset);
  h.u16(l.cst);
  h.u8(l.idle);
  h.u8(l.kind);
  h.u8(l.reg);
  h.u8(l.reg_side);
  h.u8(l.base);
  h.u8(l.base_side);
  h.u8(l.mode);
  h.flag(l.r_bit);
  h.flag(l.aligned);
  h.u8(l.src1);
  h.u8(l.src2);
  h.flag(l.cross);
  h.u8(l.false_idle);
  h.flag(l.own_condition);
  h.u8(static_cast<uint8_t>(insn.cls));
  // The handler's identity, not its address.
  h.tag(static_cast<uint64_t>(insn.handler_id));
  h.u32(insn.pc);
  h.u32(insn.word);
  // Unlike the text above, null and empty are kept apart here: null gives the tag 0, an empty
  // string the tag 1 and then 0xFF.
  h.present(insn.fault_detail != nullptr);
  if (insn.fault_detail) h.text(insn.fault_detail);
}

void digest_region_exit(const RegionExit& exit, RecipeHasher& h) {
  // The tag is the alternative's position in the variant, so reordering the alternatives changes
  // keys. An alternative not matched below contributes its index and nothing else.
  h.tag(exit.index());
  if (const auto* a = std::get_if<AbsorbedBranch>(&exit)) {
    feed_shadow(h, a->form);
  } else if (const auto* e = std::get_if<ExitBranch>(&exit)) {
    feed_exit_branch(h, *e);
  } else if (const auto* p = std::get_if<PendingBranch>(&exit)) {
    feed_exit_branch(h, p->branch);
    // The due time is what a pending branch adds to the members it shares with an exit branch.
    h.u32(p->due_rel);
  }
}

void digest_planned_slot(const PlannedSlot& slot, RecipeHasher& h) {
  feed_fetch(h, slot.fetch);
  digest_resolved_insn(slot.insn, h);
  digest_region_exit(slot.exit, h);
}

void digest_packet(const PlannedPacket& p, RecipeHasher& h) {
  h.u32(p.pc);
  h.u32(p.next_pc);
  h.u32(p.cycles);
  h.count(p.slots.size());
  for (const PlannedSlot& s : p.slots) digest_planned_slot(s, h);
  // A packet without a branch stops at the tag 0. The test also guards the subtraction below,
  // which would wrap for a kind of value 0.
  const bool branch = p.branch.kind != PacketBranch::Kind::None;
  h.present(branch);
  if (branch) {
    h.u64(p.branch.slot);
    h.tag(static_cast<uint64_t>(p.branch.kind) - 1);  // Absorb 0, Exit 1, Stop 2
    // The branch record and the reason go in for every kind here, not just for the kind that uses
    // them. Equal packets give equal bytes only if the plan builder leaves the unused one at a
    // fixed value.
    feed_exit_branch(h, p.branch.branch);
    h.tag(static_cast<uint64_t>(p.branch.why));
  }
  h.flag(p.protected_load);
}

void digest_slot_list(std::span<const SpLoopBodyRow> rows, RecipeHasher& h) {
  for (const SpLoopBodyRow& r : rows) {
    h.u32(r.kind);
    // The inner count is written here, unlike the count of the rows, which is the caller's job. It
    // keeps a slot at the end of one row distinct from a slot at the start of the next.
    h.count(r.slots.size());
    for (const SpLoopBodySlot& s : r.slots) {
      digest_planned_slot(s.slot, h);
      h.flag(s.masked);
    }
    h.u32(r.packet_pc);
    h.u16(r.masked);
    h.u32(r.row_pc);
  }
}

// Each entry takes 12 bytes, so two entries give 24 with no separator between them.
void digest_u32_list(std::span<const KeyItem> items, RecipeHasher& h) {
  for (const KeyItem& k : items)
    for (uint32_t w : k) h.u32(w);
}

// ---- plans --------------------------------------------------------------------------------------

void digest_region_plan(const RegionPlan& plan, RecipeHasher& h) {
  h.u32(plan.entry_pc);
  h.u32(plan.exit_pc);
  feed_packets(h, plan.packets);
  h.u32(plan.cycles);
  feed_refusal(h, plan.stopped_by);
  h.u32(plan.absorbed);
}

void digest_sploop_node(const SpLoopLaunch& l, RecipeHasher& h) {
  h.u32(l.launch_pc);
  h.u32(l.ii);
  h.u32(l.dynlen);
  h.u32(l.stages);
  h.u32(l.delayed_launches);
  // The setup, body, overlap and tail lists each carry their own count, so moving a packet from
  // the overlap to the tail changes the bytes even when the packets themselves stay the same.
  h.count(l.setup.size());
  for (const PlannedSlot& s : l.setup) digest_planned_slot(s, h);
  feed_rows(h, l.body);
  h.u32(l.overlap_pc);
  h.u32(l.kernel_offset);
  h.u32(l.post_kernel);
  feed_packets(h, l.overlap);
  h.u32(l.straddle);
  feed_packets(h, l.tail);
  h.u32(l.resume_pc);
}

void digest_node_plan(const NodePlan& plan, RecipeHasher& h) {
  h.u8(static_cast<uint8_t>(plan.index()));
  // Only two alternatives are handled: std::get throws for anything that is not a SpLoopLaunch, so
  // a third kind of node needs its own branch.
  if (const auto* r = std::get_if<RegionPlan>(&plan))
    digest_region_plan(*r, h);
  else
    digest_sploop_node(std::get<SpLoopLaunch>(plan), h);
}

void digest_park_plan(const SpLoopPark& park, RecipeHasher& h) {
  const cpu::ReloadDescriptor& d = park.descriptor;
  // These go in at their stored widths, and the order is fixed by the encoding. The braced list
  // below compiles only while its members share one type, so widening one of them to u64 breaks
  // the build instead of cutting the value short.
  h.u32(d.parked);
  h.u32(d.park_until);
  h.u32(d.pass_ended);
  h.u32(d.pass_end);
  h.u64(d.cycle);
  for (uint32_t w : {d.body_pc, d.resume_pc, d.t, d.run_start, d.resume_in, d.ii, d.dynlen, d.last_launch,
                     d.run_len, d.first_active, d.before_run, d.ahead, d.next_boundary, d.fstgfcyc, d.rilc})
    h.u32(w);
  h.u8(d.reload_cond.creg);
  h.u8(d.reload_cond.z);
  h.flag(d.landing_refetch);
  h.flag(d.exit_known);
  feed_rows(h, park.body);
}

void digest_cruise_plan(const SpLoopCruise& c, RecipeHasher& h) {
  const CruiseRequest& r = c.request;
  for (uint32_t w : {r.body_pc, r.shadow_pc, r.origin, r.ii, r.dynlen, r.last_time, r.extra_first, r.launch_budget,
                     r.idle_count, r.publish_block, r.ceiling, r.last_count, r.stop_first, r.stop_count})
    h.u32(w);
  h.tag(r.mode);
  h.u32(c.cycles);
  h.u32(c.resume_pc);
  feed_rows(h, c.body);
  feed_rows(h, c.rows);
}

void digest_fire_plan(const SpLoopFire& fire, RecipeHasher& h) {
  h.u32(fire.ii);
  h.u32(fire.fire_start);
  h.u32(fire.fire_end);
  h.u32(fire.resume_pc);
  // Fed as an eight-byte tag, not as a one-byte flag; switching to flag() would change the key of
  // every fire plan.
  h.tag(fire.early ? 1 : 0);
  // The guard goes in as two u32, z before creg, whereas the reload condition of a park plan uses
  // single bytes in the other order. Making them alike changes keys.
  h.u32(fire.guard.z);
  h.u32(fire.guard.creg);
  feed_rows(h, fire.body);
  feed_rows(h, fire.rows);
}

void digest_walk_plan(const SpLoopWalk& walk, RecipeHasher& h) {
  h.u32(walk.ii);
  h.u32(walk.launches);
  h.u32(walk.resume_pc);
  feed_rows(h, walk.body);
}

}  // namespace quimbo::translate
