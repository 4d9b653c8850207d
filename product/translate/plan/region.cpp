/*
 * Decodes guest execute packets from a start pc and plans them as one region, stepping a cycle
 * counter from packet to packet. Each slot is classified, a branch is either absorbed (the walk
 * goes on at its target) or ends the region as an exit, and delayed writes and branch landings are
 * tracked by the cycle they fall due. While walking, the scan remembers the last clean boundary,
 * and the finished plan is cut back to it. A Refusal is therefore both an error and the normal
 * reason a walk ends: a successful plan carries one in `stopped_by`.
 */
#include "translate/plan/region.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>

#include "cpu/isa/branch_target.hpp"
#include "cpu/isa/decode.hpp"
#include "cpu/mem/memory_map.hpp"
#include "emu/levers.hpp"
#include "translate/plan/slot_timing.hpp"

namespace quimbo::translate {

// Fields not set here keep the defaults of TranslateEnv. A branch target counts as intercepted
// when it is in the given set or lies at or above `intercept_from`; plan_branch makes both tests
// and never absorbs such a branch.
TranslateEnv audio_call_env(std::set<uint32_t> intercepted) {
  const emu::Levers& l = emu::levers();
  TranslateEnv env;
  env.intercepted = std::move(intercepted);
  env.max_packets = l.region_packet_cap_or_default();
  env.intercept_from = kEffectInterceptFrom;
  env.env_switch_a = l.env_switch_a;
  env.env_switch_b = l.env_switch_b;
  env.env_switch_c = l.env_switch_c;
  env.env_switch_d = l.env_switch_d;
  return env;
}

// The values are matched to the fields by position, so their order here must follow the order in
// which ScanLevers declares them.
ScanLevers ScanLevers::current() {
  const emu::Levers& l = emu::levers();
  return {l.carry_predicated_pending, l.shadow_cut, l.shadow_branches};
}

const char* exit_refusal_word(ExitRefusal r) {
  switch (r) {
    case ExitRefusal::Dynamic: return "dynamic";
    case ExitRefusal::SuperblocksOff: return "superblocks-off";
    case ExitRefusal::Intercepted: return "intercepted";
    case ExitRefusal::Conditional: return "conditional";
    case ExitRefusal::Predicated: return "predicated";
  }
  return "?";
}

// The mnemonics are compared as text through string_view, so two refusals with the same wording in
// different storage are still equal.
bool operator==(const Refusal& a, const Refusal& b) {
  return a.kind == b.kind && a.pc == b.pc && a.why == b.why && std::string_view(a.mnemonic) == b.mnemonic;
}

namespace {

// The Exit suffix ends in a colon because refusal_tag appends the refusal word to it. Ender adds
// nothing, which leaves the bare tag "branch".
const char* end_suffix(RegionEnd::Kind k) {
  switch (k) {
    case RegionEnd::Kind::Ender: return "";
    case RegionEnd::Kind::InFlight: return ":in-flight";
    case RegionEnd::Kind::ShadowBranch: return ":shadow-branch";
    case RegionEnd::Kind::ShadowCut: return ":shadow-cut";
    case RegionEnd::Kind::BoundarySplit: return ":boundary-split";
    case RegionEnd::Kind::ShadowResidual: return ":shadow-residual";
    case RegionEnd::Kind::Exit: return ":exit:";
  }
  return "";
}

}  // namespace

// Builds a stable text key for a refusal, leaving out its pc. An exit branch through a register
// gives "branch:exit:dynamic", and an unsupported slot appends its mnemonic after "unsupported:".
std::string refusal_tag(const Refusal& r) {
  switch (r.kind) {
    case Refusal::Kind::Branch: {
      std::string t = "branch";
      t += end_suffix(r.why.kind);
      if (r.why.kind == RegionEnd::Kind::Exit) t += exit_refusal_word(r.why.refusal);
      return t;
    }
    case Refusal::Kind::Sploop: return "sploop";
    case Refusal::Kind::Predicated: return "predicated";
    case Refusal::Kind::ProtectedLoad: return "protected-load";
    case Refusal::Kind::Unsupported: return std::string("unsupported:") + r.mnemonic;
    case Refusal::Kind::DecodeGap: return "decode-gap";
    case Refusal::Kind::FetchFault: return "fetch-fault";
    case Refusal::Kind::Cap: return "cap";
  }
  return "?";
}

// The 16 in the text is a literal, separate from kMaxInFlight, so a change to one needs a change
// to the other. The buffer has room to spare: the longest text a 16-bit count can give, "residual
// 65535 vs cap 16", takes 25 bytes with its terminator.
std::optional<std::string> residual_note(const Refusal& r) {
  if (r.kind != Refusal::Kind::Branch || r.why.kind != RegionEnd::Kind::ShadowResidual) return std::nullopt;
  char buf[48];
  std::snprintf(buf, sizeof buf, "residual %u vs cap 16", unsigned{r.why.residual});
  return std::string(buf);
}

// ---- slots and branches -----------------------------------------------------------------------

namespace {

// A slot runs under a predicate when its creg names one of the six predicate registers (the
// interpreter's test: creg 0 and the reserved 7 always run).
bool predicated(const cpu::ResolvedInsn& in) { return in.pred_creg - 1u < 6u; }

// The idle cycles an instruction adds by itself, as the interpreter's handlers take them: a NOP
// its count less one, an ADDKPC its NOP count (capped).
uint32_t own_idle(const cpu::ResolvedInsn& in) {
  if (in.op.is<cpu::op::Nop>()) return in.layout.idle;
  if (const auto* k = in.op.get_if<cpu::op::AddKpc>()) return std::min<uint32_t>(k->cycles, cpu::kMaxNopCount);
  return 0;
}

// The mask keeps the register number within 0 to 31.
cpu::RegRef reg_ref(cpu::Side side, uint8_t reg) { return {side, static_cast<uint8_t>(reg & 31)}; }
cpu::Side other(cpu::Side s, bool cross) {
  return cross ? (s == cpu::Side::A ? cpu::Side::B : cpu::Side::A) : s;
}

// The branch record of a branch instruction before it is planned: target, condition, decrement
// and shadow; none for the forms that cannot be planned (the return through IRP or NRP).
std::optional<ExitBranch> branch_record(const cpu::MemoryMap& mem, uint32_t pc, const cpu::InsnOp& op) {
  using cpu::OpTag;
  ExitBranch b;
  const uint8_t max_idle = static_cast<uint8_t>(cpu::kMaxNopCount);
  switch (op.tag()) {
    case OpTag::BDisp:
    case OpTag::CallP:
    case OpTag::BNopDisp:
    case OpTag::BDec:
    case OpTag::BPos: {
      // Only a 32-bit BNOP reads the fetch packet's header; the rest go by their own fields.
      const bool header = op.is<cpu::op::BNopDisp>() && !op.as<cpu::op::BNopDisp>().compact &&
                          cpu::in_header_packet(mem, pc);
      // The result is dereferenced without a test, so a tag may join this case list only if
      // static_branch_target yields a value for it.
      b.target = BranchTarget::to(*cpu::static_branch_target(op, pc, header));
      break;
    }
    case OpTag::BReg: {
      const auto& o = op.as<cpu::op::BReg>();
      b.target = BranchTarget::in(reg_ref(other(o.side, o.cross), o.src2));
      break;
    }
    case OpTag::BNopReg: {
      const auto& o = op.as<cpu::op::BNopReg>();
      b.target = BranchTarget::in(reg_ref(other(o.side, o.cross), o.src2));
      break;
    }
    default: return std::nullopt;
  }
  // Adds what differs from a plain branch. BDisp and BReg fall through to the default and keep the
  // initial form and condition. BDec and BPos test the same counter condition, but only BDec also
  // records a register to decrement.
  switch (op.tag()) {
    case OpTag::CallP: {
      const auto& o = op.as<cpu::op::CallP>();
      // The return address is not known from the instruction alone, so it starts as 0;
      // plan_timed_packet sets it to the packet's next_pc.
      b.form = ExitShadow::call(reg_ref(o.link_side, 3), 0);
      break;
    }
    case OpTag::BNopDisp:
      b.form = ExitShadow::shadow(std::min(op.as<cpu::op::BNopDisp>().cycles, max_idle));
      break;
    case OpTag::BNopReg: b.form = ExitShadow::shadow(std::min(op.as<cpu::op::BNopReg>().n, max_idle)); break;
    case OpTag::BDec: {
      const auto& o = op.as<cpu::op::BDec>();
      b.cond = {BranchCond::Kind::CounterNonNegative, reg_ref(o.side, o.dst)};
      b.decrement = reg_ref(o.side, o.dst);
      break;
    }
    case OpTag::BPos: {
      const auto& o = op.as<cpu::op::BPos>();
      b.cond = {BranchCond::Kind::CounterNonNegative, reg_ref(o.side, o.dst)};
      break;
    }
    default: break;
  }
  return b;
}

}  // namespace

// The first match wins. Branches and loop control go first, so a predicated branch reaches
// plan_branch and is not turned away as predicated idle. An idle under a predicate is kept apart
// because a packet's cycle count is fixed at planning time and cannot depend on a register's
// value.
SlotClass classify_slot(uint32_t pc, bool prot, const cpu::ResolvedInsn& insn) {
  switch (cpu::op_class(insn.op.tag())) {
    case cpu::OpClass::Branch: return {SlotClass::Kind::Branch, pc, ""};
    case cpu::OpClass::LoopControl: return {SlotClass::Kind::Sploop, pc, ""};
    default: break;
  }
  if (predicated(insn) && own_idle(insn) > 0) return {SlotClass::Kind::PredicatedIdle, pc, ""};
  if (prot && insn.cls == cpu::InsnClass::Load) return {SlotClass::Kind::ProtectedLoad, pc, ""};
  if (cpu::lowering(insn.op) == cpu::Lowering::Interp) return {SlotClass::Kind::Unsupported, pc, insn.text};
  return {SlotClass::Kind::Plain, pc, ""};
}

// Chooses between following a branch and leaving through it. Only an unpredicated branch without a
// counter test, to a static target that is not intercepted, is absorbed, and only with superblocks
// on. Anything else becomes an exit, or no plan at all when `env.exits` is off.
std::optional<PacketBranch> plan_branch(const cpu::MemoryMap& mem, uint32_t pc, const cpu::ResolvedInsn& insn,
                                        const TranslateEnv& env) {
  auto record = branch_record(mem, pc, insn.op);
  if (!record) return std::nullopt;
  PacketBranch plan;
  plan.branch = *record;
  const bool pred = predicated(insn);
  const bool is_static = record->target.is_static();
  const uint32_t target = record->target.pc;
  const bool intercepted = is_static && (target >= env.intercept_from || env.intercepted.contains(target));
  const bool counter = record->cond.kind == BranchCond::Kind::CounterNonNegative;
  if (!pred && !counter && is_static && env.superblocks && !intercepted) {
    plan.kind = PacketBranch::Kind::Absorb;
    return plan;
  }
  if (!env.exits) return std::nullopt;
  plan.kind = PacketBranch::Kind::Exit;
  // Several reasons can hold at once and the first in this order is reported: a predicated branch
  // through a register reads as Predicated, not Dynamic. By the last else only the counter test
  // can have prevented absorption, hence Conditional.
  if (pred)
    plan.why = ExitRefusal::Predicated;
  else if (!is_static)
    plan.why = ExitRefusal::Dynamic;
  else if (!env.superblocks)
    plan.why = ExitRefusal::SuperblocksOff;
  else if (intercepted)
    plan.why = ExitRefusal::Intercepted;
  else
    plan.why = ExitRefusal::Conditional;
  return plan;
}

// ---- packets -----------------------------------------------------------------------------------

namespace {

// A planned packet with the timing of each of its slots (kept beside it while scanning).
struct TimedPacket {
  PlannedPacket packet;
  std::array<SlotTiming, cpu::kMaxPacketSlots> timing{};
};

// Plans one packet without touching any scan state, so a caller can inspect the result, and its
// length, before deciding to append it. The first slot that cannot be planned refuses the whole
// packet.
std::expected<TimedPacket, Refusal> plan_timed_packet(const cpu::MemoryMap& mem, uint32_t pc,
                                                      const TranslateEnv& env) {
  const auto fetched = cpu::fetch_execute_packet(mem, pc);
  if (!fetched) return std::unexpected(Refusal::at(Refusal::Kind::FetchFault, pc));
  TimedPacket tp;
  PlannedPacket& p = tp.packet;
  p.pc = pc;
  p.next_pc = fetched->next_pc;
  p.slots.reserve(fetched->slots.size());
  bool has_branch = false;
  for (const cpu::FetchSlot& slot : fetched->slots) {
    if (!mem.range_mapped(slot.pc, slot.size)) return std::unexpected(Refusal::at(Refusal::Kind::FetchFault, slot.pc));
    const auto insn = cpu::decode_slot(slot);
    if (!insn) return std::unexpected(Refusal::at(Refusal::Kind::DecodeGap, slot.pc));
    PlannedSlot ps{cpu::resolve_insn(*insn, slot.pc, slot.word), Normal{}, slot};
    const SlotClass cls = classify_slot(slot.pc, slot.prot != 0, ps.insn);
    switch (cls.kind) {
      case SlotClass::Kind::Plain: break;
      case SlotClass::Kind::Sploop: return std::unexpected(Refusal::at(Refusal::Kind::Sploop, slot.pc));
      case SlotClass::Kind::PredicatedIdle: return std::unexpected(Refusal::at(Refusal::Kind::Predicated, slot.pc));
      case SlotClass::Kind::Unsupported: return std::unexpected(Refusal::unsupported(slot.pc, cls.mnemonic));
      // Only noted here, because whether the load can be planned depends on the whole packet: a
      // branch or idle cycles in any slot, even a later one, refuse it below.
      case SlotClass::Kind::ProtectedLoad: p.protected_load = true; break;
      case SlotClass::Kind::Branch: {
        if (has_branch) return std::unexpected(Refusal::branch(slot.pc, RegionEnd::of(RegionEnd::Kind::InFlight)));
        auto b = plan_branch(mem, slot.pc, ps.insn, env);
        if (!b) return std::unexpected(Refusal::branch(slot.pc, RegionEnd::of(RegionEnd::Kind::Ender)));
        has_branch = true;
        // The slot is pushed at the end of this loop pass, so the current size is the index it
        // will get.
        b->slot = p.slots.size();
        if (b->branch.form.is_call()) b->branch.form.ret_pc = p.next_pc;
        p.branch = *b;
        break;
      }
    }
    // Must come before the push: the size is still this slot's index, and `ps.insn` is moved away
    // by the next statement.
    tp.timing[p.slots.size()] = slot_timing(ps.insn);
    p.slots.push_back(std::move(ps));
  }
  // Extra cycles: the longest idle of any slot (a NOP's count, a BNOP's or ADDKPC's NOP count),
  // as the interpreter idles after the packet; a protected load stalls four cycles instead.
  uint32_t extra = 0;
  for (std::size_t i = 0; i < p.slots.size(); ++i) extra = std::max(extra, tp.timing[i].idle);
  // A call counts as 0 here because call_idle_packets spends its delay as five separate packets. A
  // BNOP idling 5 gives extra 5 and 6 cycles in all, so the packet ends exactly where its branch
  // lands.
  if (has_branch) extra = std::max<uint32_t>(extra, p.branch.branch.form.is_call() ? 0 : p.branch.branch.form.idle);
  if (p.protected_load) {
    if (has_branch || extra > 0) return std::unexpected(Refusal::at(Refusal::Kind::ProtectedLoad, pc));
    extra = 4;
  }
  // The packet's own issue cycle plus the idle: a longest idle of 3 makes 4 cycles, a protected
  // load makes 5.
  p.cycles = 1 + extra;
  return tp;
}

}  // namespace

std::expected<PlannedPacket, Refusal> plan_packet(const cpu::MemoryMap& mem, uint32_t pc, const TranslateEnv& env) {
  auto tp = plan_timed_packet(mem, pc, env);
  if (!tp) return std::unexpected(tp.error());
  return std::move(tp->packet);
}

// Entry k of the result is the index of the slot to run k-th. When packet_exec_order gives no
// order, the slots keep their fetch order.
std::vector<std::size_t> packet_slot_order(const PlannedPacket& packet) {
  const std::size_t n = std::min(packet.slots.size(), cpu::kMaxPacketSlots);
  std::array<cpu::FetchSlot, cpu::kMaxPacketSlots> slots{};
  for (std::size_t i = 0; i < n; ++i) slots[i] = packet.slots[i].fetch;
  std::vector<std::size_t> order(n);
  const auto exec = cpu::packet_exec_order(std::span<const cpu::FetchSlot>(slots.data(), n));
  for (std::size_t k = 0; k < n; ++k) order[k] = exec ? (*exec)[k] : k;
  return order;
}

// ---- the scan ----------------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxInFlight = 16;
// Counted from the cycle in which the branch issues: a branch issued at cycle 10 redirects the
// packet that starts at cycle 16.
constexpr uint64_t kBranchDelay = 6;
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

struct InFlight {
  std::size_t count = 0;
  bool predicated = false;
};

// A point where the region may end: the number of packets kept, the pc to go on from, and the
// cycle reached there.
struct Boundary {
  std::size_t packets = 0;
  uint32_t pc = 0;
  uint64_t cycle = 0;
};

struct Queued {
  uint64_t due = 0;
  uint32_t target = 0;
};

// Holds the state of one scan and is good for one run, since finish moves the packets out. It
// keeps references to the memory map, environment and levers, which must outlive it.
class Scan {
 public:
  Scan(const cpu::MemoryMap& mem, uint32_t pc, const TranslateEnv& env, const ScanLevers& levers)
      : mem_(mem), env_(env), levers_(levers), pc_(pc), entry_pc_(pc) {}

  // The entry branch was issued before the region began, and its due cycle counts from region
  // entry, where cycle_ is 0. A due of 0 therefore lands before the first packet is planned.
  std::optional<RegionPlan> run(std::optional<EntryBranch> entry, std::optional<Refusal>& refusal) {
    if (entry) branches_.push_back({entry->due, entry->target});
    const Refusal stop = walk();
    return finish(stop, refusal);
  }

 private:
  // Walks packets until the scan stops; returns why.
  Refusal walk() {
    for (;;) {
      // 1. Branches land at the top of a packet; one due earlier was straddled by a packet.
      if (!branches_.empty()) {
        bool landed = false;
        for (const Queued& b : branches_) {
          // Example: a branch due at 6 with a 3-cycle packet issued at 5. The next packet starts
          // at 8, so the landing fell inside the packet and has no packet top to redirect.
          if (b.due < cycle_) return Refusal::branch(pc_, RegionEnd::of(RegionEnd::Kind::BoundarySplit));
          if (b.due == cycle_) {
            pc_ = b.target;  // in queue order: the last landing decides
            landed = true;
          }
        }
        // Removed only after the loop, as erasing inside it would disturb the iteration, and
        // before step 2, so that the landing point itself can serve as a boundary.
        if (landed) std::erase_if(branches_, [this](const Queued& b) { return b.due == cycle_; });
      }
      // 2. A clean boundary: few enough writes in flight, and no branch (a followed branch's
      //    redirect is not part of the region's exit state, so it cannot end there).
      const InFlight f = in_flight(cycle_);
      if (branches_.empty() && f.count <= kMaxInFlight && (!f.predicated || levers_.carry_predicated_pending))
        boundary_ = Boundary{packets_.size(), pc_, cycle_};
      // 3. The packet cap, and the 32-bit packet and cycle counts of a plan.
      if (packets_.size() >= env_.max_packets || packets_.size() >= kU32Max || cycle_ >= kU32Max)
        return Refusal::cap();
      // 4. The packet.
      auto tp = plan_timed_packet(mem_, pc_, env_);
      if (!tp) return tp.error();
      // Kept because append moves pc_ on to the next packet.
      const uint32_t packet_pc = pc_;
      const PacketBranch::Kind kind = tp->packet.branch.kind;
      // 5. A branch while a followed one is still in flight.
      if (kind != PacketBranch::Kind::None && !branches_.empty())
        return Refusal::branch(packet_pc, RegionEnd::of(RegionEnd::Kind::InFlight));
      // 6. Its writes, its cycles.
      const uint64_t issue = cycle_;
      append(std::move(*tp));
      // 7. By its branch.
      switch (kind) {
        case PacketBranch::Kind::None: break;
        case PacketBranch::Kind::Absorb: {
          PlannedPacket& p = packets_.back();
          PlannedSlot& s = p.slots[p.branch.slot];
          s.exit = AbsorbedBranch{p.branch.branch.form};
          // Copied before the call packets are added: they grow `packets_`, which may reallocate
          // and leave `p` and `s` dangling.
          const uint32_t target = p.branch.branch.target.pc;
          if (p.branch.branch.form.is_call()) {
            if (auto r = call_idle_packets()) return *r;
          }
          // The landing counts from the issue cycle, not from the packet's end. For a call in a
          // one-cycle packet, the five idle packets have already brought cycle_ to issue + 6, so
          // it lands on the next pass.
          branches_.push_back({issue + kBranchDelay, target});
          break;
        }
        case PacketBranch::Kind::Exit: return exit_shadow(issue);
        case PacketBranch::Kind::Stop:
          // No packet plan of this kind is made for a region; should one appear, the region ends
          // in front of it rather than the program.
          return Refusal::branch(packet_pc, RegionEnd::of(RegionEnd::Kind::Ender));
      }
    }
  }

  // The writes due after cycle c.
  InFlight in_flight(uint64_t c) const {
    // A write due exactly at c has landed and is not counted: latency 5 issued at cycle 2 is in
    // flight at 6 but not at 7.
    InFlight f;
    for (const Write& w : pending_) {
      if (w.due > c) {
        ++f.count;
        f.predicated |= w.predicated;
      }
    }
    return f;
  }

  // Registers the packet's delayed writes and appends it.
  void append(TimedPacket tp) {
    // Writes that have landed by this packet's issue can be dropped, since later in_flight
    // questions never ask about an earlier cycle.
    std::erase_if(pending_, [this](const Write& w) { return w.due <= cycle_; });
    for (std::size_t i = 0; i < tp.packet.slots.size(); ++i) {
      const bool pred = predicated(tp.packet.slots[i].insn);
      const SlotTiming& t = tp.timing[i];
      for (uint8_t k = 0; k < t.count; ++k) pending_.push_back({cycle_ + t.writes[k].latency, pred});
    }
    // Advanced only after the writes are registered, because their due cycles count from the
    // packet's issue.
    cycle_ += tp.packet.cycles;
    pc_ = tp.packet.next_pc;
    packets_.push_back(std::move(tp.packet));
  }

  // The five packets that a CALLP passes over, one cycle each.
  std::optional<Refusal> call_idle_packets() {
    // The packets are fetched only to find the next pc. They get no slots, so nothing in them is
    // classified or run, and one cycle each whatever they contain.
    for (int k = 0; k < 5; ++k) {
      if (packets_.size() >= env_.max_packets) return Refusal::cap();
      const auto fetched = cpu::fetch_execute_packet(mem_, pc_);
      if (!fetched) return Refusal::at(Refusal::Kind::FetchFault, pc_);
      PlannedPacket idle;
      idle.pc = pc_;
      idle.next_pc = fetched->next_pc;
      idle.cycles = 1;
      cycle_ += 1;
      pc_ = fetched->next_pc;
      packets_.push_back(std::move(idle));
    }
    return std::nullopt;
  }

  // The delay slots of the exit branch of the last packet, issued at `issue`.
  Refusal exit_shadow(uint64_t issue) {
    // Indices and copies are used instead of references, because the shadow's packets are appended
    // to the same vector and may reallocate it.
    const std::size_t exit_packet = packets_.size() - 1;
    const std::size_t exit_slot = packets_[exit_packet].branch.slot;
    const ExitBranch branch = packets_[exit_packet].branch.branch;
    const ExitRefusal why = packets_[exit_packet].branch.why;
    const uint32_t exit_pc = packets_[exit_packet].slots[exit_slot].pc();
    packets_[exit_packet].slots[exit_slot].exit = branch;
    const uint64_t landing = issue + kBranchDelay;

    struct Cut {
      std::size_t packets;
      uint32_t pc;
      uint64_t cycle;
      InFlight in_flight;
    };
    // Taken at the first branch in the shadow even if that branch is accepted, so a failure
    // further on can still fall back to it.
    std::optional<Cut> cut;
    // The one branch the shadow may hold: its packet, slot and landing.
    std::optional<std::pair<std::size_t, uint64_t>> second;

    // Wrapped in a lambda so that each failure comes back to the cut attempt below instead of
    // leaving exit_shadow at once. Success is also a Refusal, of the kind Exit.
    const Refusal ended = [&]() -> Refusal {
      if (branch.form.is_call()) {
        if (auto r = call_idle_packets()) return *r;
      }
      // The shadow must fill the cycles up to the landing exactly. With the landing at 16, a
      // packet issued at 14 may take 2 cycles, but one of 3 would end at 17 and is refused before
      // it is appended.
      while (cycle_ < landing) {
        if (packets_.size() >= env_.max_packets) return Refusal::cap();
        auto tp = plan_timed_packet(mem_, pc_, env_);
        if (!tp) return tp.error();
        if (cycle_ + tp->packet.cycles > landing)
          return Refusal::branch(pc_, RegionEnd::of(RegionEnd::Kind::BoundarySplit));
        if (tp->packet.branch.kind != PacketBranch::Kind::None) {
          if (!cut) cut = Cut{packets_.size(), pc_, cycle_, in_flight(cycle_)};
          const PacketBranch& b = tp->packet.branch;
          const bool acceptable = levers_.shadow_branches && !second &&
                                  (b.kind == PacketBranch::Kind::Absorb || b.kind == PacketBranch::Kind::Exit) &&
                                  !b.branch.form.is_call() &&
                                  cycle_ + kBranchDelay > landing;
          if (!acceptable) return Refusal::branch(pc_, RegionEnd::of(RegionEnd::Kind::ShadowBranch));
          second = {packets_.size(), cycle_ + kBranchDelay};
        }
        append(std::move(*tp));
      }
      // Measured at the landing, where the region would end. Without the carry lever a single
      // write still in flight refuses the exit; with it, up to kMaxInFlight may remain, predicated
      // or not.
      const InFlight f = in_flight(landing);
      const bool residual = levers_.carry_predicated_pending ? f.count > kMaxInFlight : f.count > 0;
      if (residual) {
        const auto n = static_cast<uint16_t>(std::min<std::size_t>(f.count, 65535));
        return Refusal::branch(pc_, RegionEnd::shadow_residual(n));
      }
      return Refusal::branch(exit_pc, RegionEnd::exit(why));
    }();

    if (ended.kind == Refusal::Kind::Branch && ended.why.kind == RegionEnd::Kind::Exit) {
      // The landing is the region's end.
      ExitBranch& e = std::get<ExitBranch>(packets_[exit_packet].slots[exit_slot].exit);
      // By now pc_ is the packet after the shadow, where execution goes on if the branch is not
      // taken.
      e.fallthrough_pc = pc_;
      if (second) {
        PlannedPacket& p = packets_[second->first];
        ExitBranch pend = p.branch.branch;
        pend.fallthrough_pc = pc_;
        // The second branch outlives the region, so it is handed on with the cycles it has left:
        // exit issued at 10 and landing at 16, second issued at 13 and due at 19, gives 3.
        p.slots[p.branch.slot].exit = PendingBranch{pend, static_cast<uint32_t>(second->second - landing)};
      }
      boundary_ = Boundary{packets_.size(), pc_, landing};
      return ended;
    }
    // The shadow scan failed: cut in front of the shadow's first branch when that leaves a
    // clean region with the exit branch still in flight.
    if (cut && levers_.shadow_cut && cut->in_flight.count <= kMaxInFlight &&
        (!cut->in_flight.predicated || levers_.carry_predicated_pending) && landing > cut->cycle &&
        !branch.form.is_call() && cut->packets >= env_.min_packets) {
      // The region now ends before the exit branch lands, so that branch is left pending. Issued
      // at 10 with a landing at 16 and a cut at 13, it has 3 cycles left.
      ExitBranch pend = branch;
      pend.fallthrough_pc = cut->pc;
      packets_[exit_packet].slots[exit_slot].exit = PendingBranch{pend, static_cast<uint32_t>(landing - cut->cycle)};
      boundary_ = Boundary{cut->packets, cut->pc, cut->cycle};
      return Refusal::branch(cut->pc, RegionEnd::of(RegionEnd::Kind::ShadowCut));
    }
    // Undoes the exit set at the start. boundary_ was not moved, so finish falls back to the last
    // one that walk recorded, which lies in front of the exit branch's packet.
    packets_[exit_packet].slots[exit_slot].exit = Normal{};
    return ended;
  }

  // Produces a plan only if a boundary was found with at least `min_packets` packets and a cycle
  // count that fits 32 bits; otherwise `stop` becomes the refusal.
  std::optional<RegionPlan> finish(const Refusal& stop, std::optional<Refusal>& refusal) {
    if (!boundary_ || boundary_->packets < env_.min_packets || boundary_->cycle > kU32Max) {
      refusal = stop;
      return std::nullopt;
    }
    RegionPlan plan;
    // Drops what was scanned past the boundary. The absorbed count below is taken after this, so
    // it covers only branches that stay in the plan.
    packets_.resize(boundary_->packets);
    plan.packets = std::move(packets_);
    plan.stopped_by = stop;
    plan.entry_pc = entry_pc_;
    plan.exit_pc = boundary_->pc;
    plan.cycles = static_cast<uint32_t>(boundary_->cycle);
    for (const PlannedPacket& p : plan.packets)
      for (const PlannedSlot& s : p.slots)
        if (std::holds_alternative<AbsorbedBranch>(s.exit)) ++plan.absorbed;
    refusal.reset();
    return plan;
  }

  struct Write {
    uint64_t due;
    bool predicated;
  };

  const cpu::MemoryMap& mem_;
  const TranslateEnv& env_;
  const ScanLevers& levers_;
  uint32_t pc_;
  uint32_t entry_pc_;
  // Issue cycle of the next packet, counted from region entry. The due cycles of writes and
  // branches use the same clock.
  uint64_t cycle_ = 0;
  std::vector<PlannedPacket> packets_;
  std::vector<Write> pending_;
  // Followed branches that have not landed yet. Step 5 of walk refuses a new branch while this is
  // not empty.
  std::vector<Queued> branches_;
  std::optional<Boundary> boundary_;
};

}  // namespace

// On success `refusal` is cleared and the reason for stopping is found in the plan; on failure the
// result is empty and `refusal` is set.
std::optional<RegionPlan> scan_region(const cpu::MemoryMap& mem, uint32_t pc, const TranslateEnv& env,
                                      std::optional<EntryBranch> entry, std::optional<Refusal>& refusal,
                                      const ScanLevers& levers) {
  Scan scan(mem, pc, env, levers);
  return scan.run(entry, refusal);
}

// The packets passed over by a call hold no slots and add nothing to the count.
std::size_t plan_slot_count(const RegionPlan& plan) {
  std::size_t n = 0;
  for (const PlannedPacket& p : plan.packets) n += p.slots.size();
  return n;
}

bool has_pending_branch(const RegionPlan& plan) {
  for (const PlannedPacket& p : plan.packets)
    for (const PlannedSlot& s : p.slots)
      if (std::holds_alternative<PendingBranch>(s.exit)) return true;
  return false;
}

// A branch cut short in its shadow is stored as PendingBranch and does not count here. A plan can
// satisfy both queries when an exit's shadow held a second branch.
bool has_exit_branch(const RegionPlan& plan) {
  for (const PlannedPacket& p : plan.packets)
    for (const PlannedSlot& s : p.slots)
      if (std::holds_alternative<ExitBranch>(s.exit)) return true;
  return false;
}

}  // namespace quimbo::translate
