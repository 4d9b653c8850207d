// The plan digests byte for byte: each feeder's stream for small records against the bytes
// written out by hand, so that the layout of the stream (and with it every stored key) only
// changes on purpose.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "key_bytes.hpp"
#include "translate/key/plan_digest.hpp"

namespace quimbo::translate {
namespace {

using test::Bytes;
using test::digest_of;

// A resolved MVK A5, 0x1234 without predicate, as a stream: tag 0, the operation (variant 1: dst,
// cst, side), the mnemonic, the layout, class, handler id, pc, word and no fault detail.
cpu::ResolvedInsn mvk() {
  cpu::ResolvedInsn i;
  i.op = cpu::op::Mvk{5, 0x1234, cpu::Side::B};
  i.text = "MVK";
  i.layout.cst = 0x1234;
  i.layout.reg = 5;
  i.layout.reg_side = 1;
  i.handler_id = static_cast<cpu::HandlerId>(3);
  i.pc = 0x80000040;
  i.word = 0x0091A2A8;
  return i;
}

// The predicate comes first: an absent one is a lone u64 tag 0, a present one is tag 1 followed by
// creg 1 and z 0, the values that the predicated slot case sets.
void mvk_bytes(Bytes& b, bool predicated = false) {
  if (predicated)
    b.u64(1).u8(1).u8(0);
  else
    b.u64(0);
  // The leading 1 is the index of the variant. The side is widened to a u64, so B becomes 1 in
  // eight bytes, while dst takes one byte and cst two.
  b.u64(1).u8(5).u16(0x1234).u64(1);  // Mvk { dst 5, cst 0x1234, side B }
  b.text("MVK");
  // Only the constant, the register and its side are non-zero, as mvk() sets them. The zeros count
  // too: a feeder that skipped one would shorten the stream and change the digest.
  b.u32(0).u16(0x1234).u8(0).u8(0).u8(5).u8(1).u8(0).u8(0).u8(0);  // offset .. mode
  b.u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0);                     // r_bit .. own_condition
  b.u8(0).u64(3).u32(0x80000040).u32(0x0091A2A8).u64(0);
}

PlannedSlot slot(RegionExit exit = Normal{}) {
  PlannedSlot s;
  s.insn = mvk();
  s.exit = exit;
  s.fetch.pc = 0x80000040;
  s.fetch.word = 0x0091A2A8;
  s.fetch.size = 4;
  s.fetch.pbit = true;
  return s;
}

// The bytes ahead of the instruction for a four-byte slot: pc, word, size, tag 0 for no compact
// bits, prot 0 and pbit 1. The compact case writes its own header, because its tag 1 is followed
// by five more bytes.
void slot_header_bytes(Bytes& b) { b.u32(0x80000040).u32(0x0091A2A8).u8(4).u64(0).u8(0).u8(1); }

// Each case feeds a record to the hasher and writes the expected stream into Bytes; only the two
// digests are compared. A failure therefore names the case but not the byte, so widths and order
// must be checked by hand.
TEST(PlanDigest, StreamsOfSmallRecords) {
  struct Case {
    const char* name;
    std::function<void(RecipeHasher&)> feed;
    std::function<void(Bytes&)> bytes;
  };
  const std::vector<Case> cases = {
      {"launch with empty lists: ten u32 and four zero counts",
       [](RecipeHasher& h) {
         SpLoopLaunch l;
         l.launch_pc = 1, l.ii = 2, l.dynlen = 3, l.stages = 4, l.delayed_launches = 5, l.overlap_pc = 6;
         l.kernel_offset = 7, l.post_kernel = 8, l.straddle = 9, l.resume_pc = 10;
         digest_sploop_node(l, h);
       },
       [](Bytes& b) {
         // The u64 zeros are the counts of the empty lists: two between the delayed launches (5)
         // and the overlap pc (6), one after post_kernel (8) and one after straddle (9).
         b.u32(1).u32(2).u32(3).u32(4).u32(5).u64(0).u64(0).u32(6).u32(7).u32(8).u64(0).u32(9).u64(0).u32(10);
       }},
      {"region without packets ended by the cap",
       [](RecipeHasher& h) {
         RegionPlan r;
         // The cycles are 7 and the tag of the cap refusal is 7 as well, but the first is a u32
         // and the second a u64, so the expected bytes read u32(7).u64(7). The absorbed count
         // comes after the refusal.
         r.entry_pc = 0x100, r.exit_pc = 0x120, r.cycles = 7, r.absorbed = 2;
         r.stopped_by = Refusal::cap();
         digest_region_plan(r, h);
       },
       [](Bytes& b) { b.u32(0x100).u32(0x120).u64(0).u32(7).u64(7).u32(2); }},
      {"region ended at an unsupported instruction",
       [](RecipeHasher& h) {
         RegionPlan r;
         r.stopped_by = Refusal::unsupported(0x140, "IDLE");
         digest_region_plan(r, h);
       },
       [](Bytes& b) { b.u32(0).u32(0).u64(0).u32(0).u64(4).u32(0x140).text("IDLE").u32(0); }},
      {"region ended at a branch with writes in flight",
       [](RecipeHasher& h) {
         RegionPlan r;
         r.stopped_by = Refusal::branch(0x160, RegionEnd::shadow_residual(17));
         digest_region_plan(r, h);
       },
       [](Bytes& b) { b.u32(0).u32(0).u64(0).u32(0).u64(0).u32(0x160).u64(5).u16(17).u32(0); }},
      {"region ended at an exit branch not followed",
       [](RecipeHasher& h) {
         RegionPlan r;
         // As in the case before, tag 0 and the pc stand for a refusal at a branch. The region end
         // then has tag 6 instead of 5, and its reason is a u64, 2 for Intercepted.
         r.stopped_by = Refusal::branch(0x160, RegionEnd::exit(ExitRefusal::Intercepted));
         digest_region_plan(r, h);
       },
       [](Bytes& b) { b.u32(0).u32(0).u64(0).u32(0).u64(0).u32(0x160).u64(6).u64(2).u32(0); }},
      {"slot with a normal exit", [](RecipeHasher& h) { digest_planned_slot(slot(), h); },
       [](Bytes& b) {
         slot_header_bytes(b);
         mvk_bytes(b);
         b.u64(0);
       }},
      {"compact slot",
       [](RecipeHasher& h) {
         PlannedSlot s = slot();
         s.fetch.size = 2;
         s.fetch.compact = cpu::CompactBits{1, 2, 3, 4, 5};
         s.fetch.prot = 1;
         s.fetch.pbit = false;
         digest_planned_slot(s, h);
       },
       [](Bytes& b) {
         b.u32(0x80000040).u32(0x0091A2A8).u8(2).u64(1).u8(1).u8(2).u8(3).u8(4).u8(5).u8(1).u8(0);
         mvk_bytes(b);
         b.u64(0);
       }},
      {"predicated slot",
       [](RecipeHasher& h) {
         PlannedSlot s = slot();
         // The word is left as it was, so the digest has to follow the predicate members
         // themselves and not the encoded word.
         s.insn.pred_creg = 1;
         s.insn.pred_z = 0;
         digest_planned_slot(s, h);
       },
       [](Bytes& b) {
         slot_header_bytes(b);
         mvk_bytes(b, true);
         b.u64(0);
       }},
      {"pending branch through B15",
       [](RecipeHasher& h) {
         // The stream does not follow the order of the initialiser: the fall-through 0x200 goes
         // before the target. The 4 belongs to PendingBranch and comes last, after the whole
         // branch.
         digest_region_exit(PendingBranch{ExitBranch{BranchTarget::in({cpu::Side::B, 15}), 0x200, {}, {}, {}}, 4}, h);
       },
       [](Bytes& b) {
         b.u64(3).u32(0x200).u64(1).u64(1).u8(0x0F);  // tag, fall-through, Register B15
         b.u64(0).u64(0).u64(0).u32(0).u32(4);        // unconditional, no decrement, Shadow 0, due
       }},
      {"counted branch with decrement and call form",
       [](RecipeHasher& h) {
         // The stream has the fall-through 0x304, target tag 0 with 0x300, condition kind 1 with
         // A1, tag 1 with the decremented A1, then shadow tag 1 with B3 and 0x320. A register
         // takes nine bytes: a u64 side (A is 0, B is 1) and a u8 number.
         ExitBranch e{BranchTarget::to(0x300), 0x304, {BranchCond::Kind::CounterNonNegative, {cpu::Side::A, 1}},
                      cpu::RegRef{cpu::Side::A, 1}, ExitShadow::call({cpu::Side::B, 3}, 0x320)};
         digest_region_exit(e, h);
       },
       [](Bytes& b) {
         b.u64(2).u32(0x304).u64(0).u32(0x300).u64(1).u64(0).u8(1).u64(1).u64(0).u8(1);
         b.u64(1).u64(1).u8(3).u32(0x320);
       }},
      {"packet with an exit branch",
       [](RecipeHasher& h) {
         PlannedPacket p;
         p.pc = 0x40, p.next_pc = 0x60, p.cycles = 2;
         // Only the kind, the slot and the reason are set; the exit branch inside keeps its
         // defaults. It is fed all the same, as the seven zeros in the expected bytes. Dynamic is
         // reason 0.
         p.branch.kind = PacketBranch::Kind::Exit;
         p.branch.slot = 3;
         p.branch.why = ExitRefusal::Dynamic;
         digest_packet(p, h);
       },
       [](Bytes& b) {
         b.u32(0x40).u32(0x60).u32(2).u64(0);
         b.u64(1).u64(3).u64(1);                       // present, slot, kind Exit
         b.u32(0).u64(0).u32(0).u64(0).u64(0).u64(0).u32(0);  // the default branch
         b.u64(0).u8(0);                               // why, protected load
       }},
      {"body rows with and without slots",
       [](RecipeHasher& h) {
         std::vector<SpLoopBodyRow> rows(2);
         // The second row keeps its defaults apart from row_pc, which shows that a zero kind, slot
         // count, packet pc and mask are still written. No row count is fed: the stream opens with
         // the kind of the first row, here 1.
         rows[0].kind = SpLoopBodyRow::kPacket;
         rows[0].slots.push_back({slot(), true});
         rows[0].packet_pc = 0x40, rows[0].masked = 1, rows[0].row_pc = 0x40;
         rows[1].row_pc = 0x40;
         digest_slot_list(rows, h);
       },
       [](Bytes& b) {
         b.u32(1).u64(1);
         slot_header_bytes(b);
         mvk_bytes(b);
         b.u64(0).u8(1).u32(0x40).u16(1).u32(0x40);
         b.u32(0).u64(0).u32(0).u16(0).u32(0x40);
       }},
      {"entry items", [](RecipeHasher& h) { digest_u32_list(std::vector<KeyItem>{{1, 2, 3}, {4, 5, 6}}, h); },
       [](Bytes& b) { b.u32(1).u32(2).u32(3).u32(4).u32(5).u32(6); }},
      {"node tags", [](RecipeHasher& h) {
         // Both plans go into one hasher, so the expected bytes are two streams end to end, each
         // opened by a u8 tag: 0 for a region, 1 for a launch. A default region carries refusal
         // tag 7.
         digest_node_plan(RegionPlan{}, h);
         digest_node_plan(SpLoopLaunch{}, h);
       },
       [](Bytes& b) {
         b.u8(0).u32(0).u32(0).u64(0).u32(0).u64(7).u32(0);
         b.u8(1).u32(0).u32(0).u32(0).u32(0).u32(0).u64(0).u64(0).u32(0).u32(0).u32(0).u64(0).u32(0).u64(0).u32(0);
       }},
      {"fire and walk",
       [](RecipeHasher& h) {
         SpLoopFire f;
         f.ii = 2, f.fire_start = 3, f.fire_end = 9;
         digest_fire_plan(f, h);
         SpLoopWalk w;
         w.ii = 4, w.launches = 5;
         digest_walk_plan(w, h);
       },
       [](Bytes& b) {
         // The fire: ii, start, end, resume pc, early, the guard (absent: z 2, creg 0), body, rows.
         b.u32(2).u32(3).u32(9).u32(0).u64(0).u32(2).u32(0).u64(0).u64(0);
         b.u32(4).u32(5).u32(0).u64(0);
       }},
  };
  for (const Case& c : cases) {
    Bytes b;
    c.bytes(b);
    EXPECT_EQ(digest_of(c.feed), b.digest()) << c.name;
  }
}

// Every scalar member of the loop plans reaches the stream, and so do their row lists.
TEST(PlanDigest, EveryMemberOfTheLoopPlansIsFed) {
  using D = cpu::ReloadDescriptor;
  using R = CruiseRequest;
  // Each entry is a default plan with at most one member changed. If a feeder left that member
  // out, the digest would equal that of the unchanged plan, and the loop at the end would report
  // both names. The members are listed by hand, so a new one needs its own entry.
  std::vector<std::pair<std::string, std::function<void(RecipeHasher&)>>> variants;
  // Turns an edit of a park plan into a feeder: a default plan, the edit, then the digest. f is
  // captured by value because the returned lambda is stored and runs only in the final loop.
  const auto park_with = [](std::function<void(SpLoopPark&)> f) {
    return [f](RecipeHasher& h) {
      SpLoopPark p;
      f(p);
      digest_park_plan(p, h);
    };
  };
  const auto cruise_with = [](std::function<void(SpLoopCruise&)> f) {
    return [f](RecipeHasher& h) {
      SpLoopCruise c;
      f(c);
      digest_cruise_plan(c, h);
    };
  };
  variants.push_back({"park", park_with([](SpLoopPark&) {})});
  // Pointers to members let one loop cover these uint32_t members. The value 1 has to differ from
  // the default of the member, and its position in the stream tells the members apart. m is
  // captured by value, since the feeder outlives the loop variable.
  for (auto [name, m] : std::vector<std::pair<const char*, uint32_t D::*>>{
           {"parked", &D::parked}, {"park_until", &D::park_until}, {"pass_ended", &D::pass_ended},
           {"pass_end", &D::pass_end}, {"body_pc", &D::body_pc}, {"resume_pc", &D::resume_pc}, {"t", &D::t},
           {"run_start", &D::run_start}, {"resume_in", &D::resume_in}, {"ii", &D::ii}, {"dynlen", &D::dynlen},
           {"last_launch", &D::last_launch}, {"run_len", &D::run_len}, {"first_active", &D::first_active},
           {"before_run", &D::before_run}, {"ahead", &D::ahead}, {"next_boundary", &D::next_boundary},
           {"fstgfcyc", &D::fstgfcyc}, {"rilc", &D::rilc}})
    variants.push_back({std::string("park ") + name, park_with([m](SpLoopPark& p) { p.descriptor.*m = 1; })});
  variants.push_back({"park cycle", park_with([](SpLoopPark& p) { p.descriptor.cycle = 1; })});
  // reload_cond is a nested record, and a pointer to a member of D cannot reach inside it, so creg
  // and z get entries of their own.
  variants.push_back({"park reload creg", park_with([](SpLoopPark& p) { p.descriptor.reload_cond.creg = 1; })});
  variants.push_back({"park reload z", park_with([](SpLoopPark& p) { p.descriptor.reload_cond.z = 1; })});
  variants.push_back({"park landing refetch", park_with([](SpLoopPark& p) { p.descriptor.landing_refetch = true; })});
  variants.push_back({"park exit known", park_with([](SpLoopPark& p) { p.descriptor.exit_known = true; })});
  variants.push_back({"park body", park_with([](SpLoopPark& p) { p.body.resize(1); })});

  variants.push_back({"cruise", cruise_with([](SpLoopCruise&) {})});
  for (auto [name, m] : std::vector<std::pair<const char*, uint32_t R::*>>{
           {"body_pc", &R::body_pc}, {"shadow_pc", &R::shadow_pc}, {"origin", &R::origin}, {"ii", &R::ii},
           {"dynlen", &R::dynlen}, {"last_time", &R::last_time}, {"extra_first", &R::extra_first},
           {"launch_budget", &R::launch_budget}, {"idle_count", &R::idle_count},
           {"publish_block", &R::publish_block}, {"ceiling", &R::ceiling}, {"last_count", &R::last_count},
           {"stop_first", &R::stop_first}, {"stop_count", &R::stop_count}})
    variants.push_back({std::string("cruise ") + name, cruise_with([m](SpLoopCruise& c) { c.request.*m = 1; })});
  variants.push_back({"cruise mode", cruise_with([](SpLoopCruise& c) { c.request.mode = R::kLaunching; })});
  variants.push_back({"cruise cycles", cruise_with([](SpLoopCruise& c) { c.cycles = 1; })});
  variants.push_back({"cruise resume", cruise_with([](SpLoopCruise& c) { c.resume_pc = 1; })});
  variants.push_back({"cruise body", cruise_with([](SpLoopCruise& c) { c.body.resize(1); })});
  variants.push_back({"cruise rows", cruise_with([](SpLoopCruise& c) { c.rows.resize(1); })});
  const auto fire_with = [](std::function<void(SpLoopFire&)> f) {
    return [f](RecipeHasher& h) {
      SpLoopFire x;
      f(x);
      digest_fire_plan(x, h);
    };
  };
  variants.push_back({"fire", fire_with([](SpLoopFire&) {})});
  variants.push_back({"fire ii", fire_with([](SpLoopFire& x) { x.ii = 1; })});
  variants.push_back({"fire start", fire_with([](SpLoopFire& x) { x.fire_start = 1; })});
  variants.push_back({"fire end", fire_with([](SpLoopFire& x) { x.fire_end = 1; })});
  variants.push_back({"fire resume", fire_with([](SpLoopFire& x) { x.resume_pc = 1; })});
  variants.push_back({"fire early", fire_with([](SpLoopFire& x) { x.early = true; })});
  variants.push_back({"fire guard z", fire_with([](SpLoopFire& x) { x.guard = cpu::Pred{0, 1}; })});
  // Pred holds creg first and z second, while the stream has z first. An absent guard is fed as z
  // 2 and creg 0, so this entry differs from the plain fire plan only in creg, and the one above
  // only in z.
  variants.push_back({"fire guard creg", fire_with([](SpLoopFire& x) { x.guard = cpu::Pred{5, 2}; })});
  variants.push_back({"fire body", fire_with([](SpLoopFire& x) { x.body.resize(1); })});
  variants.push_back({"fire rows", fire_with([](SpLoopFire& x) { x.rows.resize(1); })});

  // Maps each digest to the first variant that gave it. The park, cruise and fire plans share the
  // map, so two plans of different kinds must not coincide either.
  std::map<std::string, std::string> seen;
  for (const auto& [name, feed] : variants) {
    const auto [it, fresh] = seen.emplace(digest_of(feed), name);
    EXPECT_TRUE(fresh) << name << " feeds the same bytes as " << it->second;
  }
}

// Every operand kind of the operation table reaches the stream: operations that differ in one
// operand give different digests, for one operation of each operand type.
TEST(PlanDigest, EveryOperandKindIsFed) {
  using namespace cpu;
  struct Pair {
    const char* name;
    InsnOp a, b;
  };
  const Rrr ops{1, 2, 3, Side::A, false, FuncUnit::L};
  Rrr crossed = ops;
  crossed.cross = true;
  Rrr on_s = ops;
  on_s.unit = FuncUnit::S;
  // The two sides of a pair differ in one thing only. The i32 pair flips the sign and keeps the
  // magnitude; the last pair keeps the operands 1, 2, A and changes the type, which the variant
  // index has to show.
  const std::vector<Pair> pairs = {
      {"u8", op::Nop{1}, op::Nop{2}},
      {"u16", op::Mvk{1, 2, Side::A}, op::Mvk{1, 3, Side::A}},
      {"side", op::Mvk{1, 2, Side::A}, op::Mvk{1, 2, Side::B}},
      {"i32", op::BDisp{-4, false}, op::BDisp{4, false}},
      {"bool", op::BDisp{4, false}, op::BDisp{4, true}},
      {"kind", op::Alu{AluKind{}, ops}, op::Alu{static_cast<AluKind>(1), ops}},
      {"group flag", op::Alu{AluKind{}, ops}, op::Alu{AluKind{}, crossed}},
      {"group unit", op::Alu{AluKind{}, ops}, op::Alu{AluKind{}, on_s}},
      {"variant", op::Mvk{1, 2, Side::A}, op::Mvkh{1, 2, Side::A}},
  };
  for (const Pair& p : pairs) {
    const auto a = digest_of([&](RecipeHasher& h) { digest_insn_op(p.a, h); });
    const auto b = digest_of([&](RecipeHasher& h) { digest_insn_op(p.b, h); });
    EXPECT_NE(a, b) << p.name;
  }
}

}  // namespace
}  // namespace quimbo::translate
