// Branches, moves, NOP counts, MVC and the loop-control events: targets and branch events of
// every branch form, the BNOP half-word rule, CALLP, BDEC / BPOS, the NOP count rules, the
// single-cycle moves, MVC in both directions, and the SPLOOP-family events. Each instruction runs
// through the handler that resolution gives it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/isa/insn.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/control_regs.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/interp/sploop_engine.hpp"
#include "cpu/interp/step.hpp"

namespace quimbo::cpu {
namespace {

// A fetch packet is 32 bytes, so kSlot lies in the packet that starts at kCode + 0x20.
// Displacement targets below count from that packet start and not from the address of the branch
// itself.
constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kSlot = kCode + 0x24;  // the second fetch packet, slot 1

// Two fetch packets of zeros; the second one's last word is set by the test.
MemoryMap code(uint32_t second_packet_last_word = 0) {
  // Byte 60 of the mapping is offset 28 of the second packet (0x20 + 28 = 60), the word BNOP looks
  // at for a fetch packet header. It is stored low byte first, and the region is mapped read-only.
  MemoryMap mem;
  std::vector<uint8_t> bytes(64, 0);
  for (int k = 0; k < 4; ++k) bytes[60 + k] = uint8_t(second_packet_last_word >> (8 * k));
  EXPECT_TRUE(mem.map_region(kCode, bytes, false));
  return mem;
}

// Resolves the op afresh for this pc and calls its handler directly, without commit_due_writes or
// a step around it. The cycle therefore stands still between calls: several exec calls on one
// state act like instructions of one execute packet, and their effects can be read from the queues
// in the state.
ExecResult exec(CpuState& s, MemoryMap& mem, const InsnOp& op, Pred pred = Pred::absent(),
                uint32_t pc = kSlot) {
  const ResolvedInsn in = resolve_insn(Insn{op, pred.z, pred.creg}, pc, 0);
  // No step runs here to set slot_pc, so it is set by hand before the handler is called.
  s.slot_pc = pc;
  return in.handler(s, mem, in);
}

// Returns the first queued write to the register, in queue order, or nullopt when there is none.
// The BDEC and BPOS test relies on nullopt to tell "no write" from a write of an unchanged value.
std::optional<PendingWrite> pending_to(const CpuState& s, unsigned side, unsigned reg) {
  for (const PendingWrite& w : s.pending)
    if (w.slot() == reg_index(side, reg)) return w;
  return std::nullopt;
}

// ---- branch targets and events ------------------------------------------------------------------

struct BranchCase {
  const char* name;
  InsnOp op;
  uint32_t header;  // the word at +28 of the branch's fetch packet
  uint32_t target;
  const char* mnemonic;
  // For kind 0, a displacement, detail is the shift applied to it: 2 for words, 1 for half-words.
  // For kind 1, a register, detail is the register number and source_side is 1 for B, or 0 when
  // the cross path takes it from A.
  uint8_t kind, detail, source_side;
  // The packet start for displacement forms, or the register value with bit 0 cleared for register
  // forms.
  uint32_t base;
  // The count as encoded, before scaling: -3 words is kept as -3 although the target moves by -12
  // bytes.
  int32_t displacement;
  uint32_t idle;  // idle_cycles afterwards
};

TEST(Branch, TargetsAndEvents) {
  const uint32_t fp = kCode + 0x20;
  // The same displacement of 4 gives fp + 16 in words, but fp + 8 once the packet has a header or
  // the BNOP is compact. The register BNOP asks for 7 NOPs and is held to 5.
  const BranchCase cases[] = {
      {"B displacement in words", op::BDisp{-3, false}, 0, fp - 12, "B", 0, 2, 0, fp, -3, 0},
      {"compact B in half-words", op::BDisp{5, true}, 0, fp + 10, "B", 0, 1, 0, fp, 5, 0},
      {"B register clears bit 0", op::BReg{5, Side::B, false}, 0, 0x4001, "B", 1, 5, 1, 0x4001 & ~1u, 0, 0},
      {"B register through the cross path", op::BReg{6, Side::B, true}, 0, 0x6000, "B", 1, 6, 0, 0x6000, 0, 0},
      {"BNOP register", op::BNopReg{5, Side::B, false, 7}, 0, 0x4000, "BNOP", 1, 5, 1, 0x4000, 0, 5},
      {"BNOP in words", op::BNopDisp{4, 3, false}, 0, fp + 16, "BNOP", 0, 2, 0, fp, 4, 3},
      {"BNOP in a packet with a header: half-words", op::BNopDisp{4, 3, false}, 0xE0000000, fp + 8,
       "BNOP", 0, 1, 0, fp, 4, 3},
      {"compact BNOP: half-words", op::BNopDisp{4, 0, true}, 0, fp + 8, "BNOP", 0, 1, 0, fp, 4, 0},
      {"CALLP", op::CallP{-2, Side::B}, 0, fp - 8, "CALLP", 0, 2, 0, fp, -2, 0},
      {"BPOS taken", op::BPos{6, 1, Side::A}, 0, fp + 24, "BPOS", 0, 2, 0, fp, 6, 0},
  };
  for (const BranchCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMap mem = code(c.header);
    CpuState s;
    // A start other than 0 shows that due times are absolute: a branch issued in cycle 100 takes
    // effect at 106, after five delay slots.
    s.cycle = 100;
    // B5 is odd just for the row whose target is 0x4001; the other rows that branch through B5
    // expect 0x4000.
    s.regs[reg_index(1, 5)] = c.name[0] == 'B' && c.target == 0x4001 ? 0x4001 : 0x4000;
    s.regs[reg_index(0, 6)] = 0x6000;
    s.regs[reg_index(0, 1)] = 0;  // BPOS: 0 is >= 0
    ASSERT_TRUE(exec(s, mem, c.op));
    // Register targets lose bit 0, so 0x4001 becomes 0x4000. For the displacement rows the mask is
    // 0 and the target stays as listed.
    const uint32_t want = c.target & ~(c.kind == 1 ? 1u : 0u);
    ASSERT_EQ(s.branches.size(), 1u);
    EXPECT_EQ(s.branches[0], (QueuedBranch{106, want, kSlot}));
    ASSERT_EQ(s.branch_events.size(), 1u);
    const BranchEvent& e = s.branch_events[0];
    // Wrapped in a string_view so that the text is compared and not the two pointers.
    EXPECT_EQ(std::string_view(e.mnemonic), c.mnemonic);
    EXPECT_EQ(e.due, 106u);
    EXPECT_EQ(e.pc, kSlot);
    EXPECT_EQ(e.target, want);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.source_side, c.source_side);
    EXPECT_EQ(e.base, c.base);
    EXPECT_EQ(e.displacement, c.displacement);
    EXPECT_EQ(s.idle_cycles, c.idle);
    // Holds for the CALLP row too, whose handler queues no link write.
    EXPECT_TRUE(s.pending.empty());
  }
}

// The failed header read must not make the instruction fail. The op's own flag then decides the
// scale, so 4 counts words and the target is 16 bytes past the packet start.
TEST(Branch, BnopHeaderReadThatFailsLeavesTheCompactFlag) {
  // The branch's fetch packet lies at the end of the mapping: its +28 word reads as 0.
  MemoryMap mem;
  // Eight bytes hold the branch at kCode + 4, but not the word at kCode + 28.
  ASSERT_TRUE(mem.map_region(kCode, std::vector<uint8_t>(8, 0), false));
  CpuState s;
  ASSERT_TRUE(exec(s, mem, op::BNopDisp{4, 0, false}, Pred::absent(), kCode + 4));
  EXPECT_EQ(s.branches[0].target, kCode + 16);
  // Nowhere near any mapping at all.
  CpuState t;
  ASSERT_TRUE(exec(t, mem, op::BNopDisp{4, 0, false}, Pred::absent(), 0x80000000));
  EXPECT_EQ(t.branches[0].target, 0x80000010u);
}

TEST(Branch, ReturnsThroughIrpAndNrp) {
  MemoryMap mem = code();
  for (const uint32_t pgie : {0u, 1u}) {
    CpuState s;
    s.irp = 0x3000;
    // With PGIE 0 the CSR goes from 0xF1 to 0xF0, and with PGIE 1 from 0xF2 to 0xF3. Starting GIE
    // at the opposite value makes the copy visible in both rounds, while the 0xF0 bits must
    // survive.
    s.csr = 0xF0 | (pgie << 1) | (pgie ^ 1);  // GIE the opposite of PGIE
    ASSERT_TRUE(exec(s, mem, op::BIrp{false}));
    EXPECT_EQ(s.branches[0].target, 0x3000u);
    EXPECT_EQ(s.csr, 0xF0u | (pgie << 1) | pgie) << "GIE takes PGIE";
    EXPECT_EQ(s.branch_events[0].kind, 2);
    EXPECT_EQ(s.branch_events[0].detail, 6);
    EXPECT_EQ(s.branch_events[0].base, 0x3000u);
  }
  CpuState s;
  s.nrp = 0x3100;
  // GIE is 1 and PGIE is 0 here, so copying PGIE as the IRP form does would leave 0x4. The NRP
  // form sets NMIE in IER instead and leaves CSR alone.
  s.csr = 0x5;
  ASSERT_TRUE(exec(s, mem, op::BIrp{true}));
  EXPECT_EQ(s.branches[0].target, 0x3100u);
  EXPECT_EQ(s.ier, kIerNmie);
  EXPECT_EQ(s.csr, 0x5u);
  EXPECT_EQ(s.branch_events[0].detail, 7);
}

// Both forms branch when the register, read as signed before any decrement, is at least 0. BDEC
// queues value - 1 whether or not it branches, so 0 still branches and leaves 0xFFFFFFFF behind;
// BPOS queues no write.
TEST(Branch, BdecAndBposByTheSign) {
  MemoryMap mem = code();
  struct Case {
    InsnOp op;
    uint32_t value;
    bool taken;
    std::optional<uint32_t> written;
  };
  const Case cases[] = {
      {op::BDec{1, 3, Side::B}, 2, true, 1},
      {op::BDec{1, 3, Side::B}, 0, true, 0xFFFFFFFF},
      {op::BDec{1, 3, Side::B}, 0xFFFFFFFF, false, 0xFFFFFFFE},  // -1 becomes -2, no branch
      {op::BPos{1, 3, Side::B}, 0, true, {}},
      {op::BPos{1, 3, Side::B}, 0x80000000, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.op) + " with " + std::to_string(c.value));
    CpuState s;
    s.regs[reg_index(1, 3)] = c.value;
    ASSERT_TRUE(exec(s, mem, c.op));
    EXPECT_EQ(s.branches.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(s.branch_events.size(), c.taken ? 1u : 0u);
    const auto w = pending_to(s, 1, 3);
    ASSERT_EQ(w.has_value(), c.written.has_value());
    if (w) {
      EXPECT_EQ(w->value, *c.written);
      EXPECT_EQ(w->due, 1u);
    }
    // The new value is still in the queue, so a read in the same cycle gets the old one.
    EXPECT_EQ(s.read_reg(1, 3), c.value);
  }
}

TEST(Branch, CallpSetsItsLinkAndFiveNopPackets) {
  MemoryMap mem = code();
  for (const Side side : {Side::A, Side::B}) {
    CpuState s;
    ASSERT_TRUE(exec(s, mem, op::CallP{8, side}));
    // CALLP counts its NOPs in nop_packets, not in idle_cycles, which stays 0 in its row of the
    // first test.
    EXPECT_EQ(s.nop_packets, 5u);
    EXPECT_EQ(s.callp_link, uint8_t(side));
    EXPECT_EQ(s.branches[0].target, kCode + 0x20 + 32);
    EXPECT_TRUE(s.pending.empty());  // the link is written by stepping
  }
}

// ---- NOP counts ---------------------------------------------------------------------------------

TEST(NopCounts, RaiseOnlyAndAtMostFiveForBranches) {
  // NOP n leaves n - 1 idle cycles because its own cycle counts as the first, and NOP 0 must give
  // 0 and not wrap. BNOP and ADDKPC add their full count, up to 5.
  MemoryMap mem = code();
  struct Case {
    const char* name;
    std::vector<InsnOp> ops;
    uint32_t before;
    uint32_t after;
  };
  const Case cases[] = {
      {"BNOP 7", {op::BNopDisp{1, 7, false}}, 0, 5},
      {"ADDKPC 7", {op::AddKpc{1, 3, 7, Side::B}}, 0, 5},
      {"NOP 7", {op::Nop{7}}, 0, 6},
      {"NOP 1", {op::Nop{1}}, 0, 0},
      {"NOP 0", {op::Nop{0}}, 0, 0},
      {"IDLE is NOP 16", {op::Nop{16}}, 0, 15},
      {"two counts keep the larger", {op::Nop{3}, op::BNopReg{5, Side::B, false, 4}}, 0, 4},
      {"a smaller count never lowers", {op::Nop{2}, op::BNopDisp{1, 1, false}}, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuState s;
    s.idle_cycles = c.before;
    // The ops share one cycle, and idle_cycles takes the maximum, not the sum: NOP 3 asks for 2
    // and BNOP 4 for 4, which gives 4.
    for (const InsnOp& op : c.ops) ASSERT_TRUE(exec(s, mem, op));
    EXPECT_EQ(s.idle_cycles, c.after);
  }
}

// ---- moves and MVC ------------------------------------------------------------------------------

TEST(Moves, ConstantsAndRegistersLandNextCycle) {
  MemoryMap mem = code();
  CpuState s;
  s.cycle = 20;
  s.regs[reg_index(0, 4)] = 0x0000BEEF;
  s.regs[reg_index(1, 9)] = 0x13572468;
  ASSERT_TRUE(exec(s, mem, op::Mvk{4, 0x8001, Side::A}));        // sign-extended
  ASSERT_TRUE(exec(s, mem, op::Mvkh{4, 0x1234, Side::A}));       // with the low half from before
  ASSERT_TRUE(exec(s, mem, op::Mv{9, Side::B, 2, Side::A}));
  ASSERT_TRUE(exec(s, mem, op::AddK{9, 0xFFFF, Side::B}));       // adds -1
  ASSERT_TRUE(exec(s, mem, op::AddKpc{-3, 7, 0, Side::B}));
  ASSERT_EQ(s.pending.size(), 5u);
  for (const PendingWrite& w : s.pending) EXPECT_EQ(w.due, 21u);
  EXPECT_EQ(s.pending[0].value, 0xFFFF8001u);
  EXPECT_EQ(s.pending[1].value, 0x1234BEEFu);  // the MVK result is still pending
  EXPECT_EQ(s.pending[2].value, 0x13572468u);
  EXPECT_EQ(s.pending[2].slot(), reg_index(0, 2));
  EXPECT_EQ(s.pending[3].value, 0x13572467u);
  // ADDKPC counts words from the packet start, so -3 is 12 bytes before it.
  EXPECT_EQ(s.pending[4].value, kCode + 0x20 - 12);
  EXPECT_EQ(s.read_reg(0, 4), 0x0000BEEFu);
}

// MVC to a control register changes it during the handler, with no queued write. MVC from one goes
// through the pending queue like any other register result and is due in the next cycle.
TEST(Mvc, WritesAtOnceAndReadsNextCycle) {
  MemoryMap mem = code();
  CpuState s;
  s.regs[reg_index(1, 2)] = 0x30;
  s.regs[reg_index(0, 2)] = 0x10;
  // Writing number 2 sets bits in IFR and writing number 3 clears them: 0x30 set, then 0x10
  // cleared, leaves 0x20.
  ASSERT_TRUE(exec(s, mem, op::MvcTo{2, ControlReg::C2, Side::B, false}));  // ISR
  EXPECT_EQ(s.ifr, 0x30u);
  ASSERT_TRUE(exec(s, mem, op::MvcTo{2, ControlReg::C3, Side::B, true}));   // ICR from A2
  EXPECT_EQ(s.ifr, 0x20u);
  EXPECT_TRUE(s.pending.empty());
  ASSERT_TRUE(exec(s, mem, op::MvcFrom{ControlReg::C4, 5, Side::B}));  // IER reads bit 0 set
  ASSERT_TRUE(exec(s, mem, op::MvcFrom{ControlReg::C12, 6, Side::B}));  // no register: 0
  ASSERT_EQ(s.pending.size(), 2u);
  EXPECT_EQ(s.pending[0].value, 1u);
  EXPECT_EQ(s.pending[0].due, 1u);
  EXPECT_EQ(s.pending[1].value, 0u);
}

// ---- loop-control events ------------------------------------------------------------------------

TEST(LoopControl, SploopFormsRaiseBegin) {
  MemoryMap mem = code();
  // A Pred is the register code followed by the zero-test flag: {1, 0} is [b0], and {6, 1} further
  // down is [!a0].
  const Pred b0{1, 0};
  struct Case {
    const char* name;
    op::SpLoop op;
    Pred pred;
    SploopEvent event;
  };
  // The last two arguments of begin are the loop condition and the reload predicate. SPLOOPD
  // passes its instruction predicate as the reload predicate, while SPLOOPW passes its own operand
  // as the condition.
  const Case cases[] = {
      {"SPLOOP", {false, 2, OptPred::none()}, Pred::absent(),
       SploopEvent::begin(false, 2, Pred::absent(), Pred::absent())},
      {"predicated SPLOOPD reloads under its predicate", {true, 1, OptPred::none()}, b0,
       SploopEvent::begin(true, 1, Pred::absent(), b0)},
      {"SPLOOPW: a condition, no reload", {false, 3, OptPred::some(Pred{6, 1})}, Pred::absent(),
       SploopEvent::begin(false, 3, Pred{6, 1}, Pred::absent())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuState s;
    s.regs[reg_index(1, 0)] = 1;
    ASSERT_TRUE(exec(s, mem, c.op, c.pred));
    ASSERT_TRUE(s.sploop_event);
    EXPECT_EQ(*s.sploop_event, c.event);
  }
  CpuState s;
  ASSERT_TRUE(exec(s, mem, op::SpKernel{9}));
  EXPECT_EQ(*s.sploop_event, SploopEvent::kernel(9));
}

// SPMASKR acts here once there is a schedule, a reload is pending and the body has started. The
// calls below supply these one after another, and the plain SPMASK shows that the reload form is
// needed as well.
TEST(LoopControl, SpmaskrWithoutAPendingReloadChangesNothing) {
  MemoryMap mem = code();
  CpuState s;
  s.ilc = 3;
  s.rilc = 4;
  ASSERT_TRUE(exec(s, mem, op::SpMask{0x11, true}));  // no schedule
  EXPECT_EQ(s.ilc, 3u);
  s.sploop.sched.emplace();
  s.sploop.reload_pending = true;
  s.sploop.body_start = 50;
  s.cycle = 49;  // before the body start
  ASSERT_TRUE(exec(s, mem, op::SpMask{0x11, true}));
  EXPECT_EQ(s.ilc, 3u);
  EXPECT_TRUE(s.sploop.reload_pending);
  // Cycle 53 is 3 cycles past the body start at 50. With ii 2 the new iteration is timed at 4, the
  // next multiple of ii, and the boundary after it is 4 + 2 = 6.
  s.cycle = 53;
  s.sploop.ii = 2;
  ASSERT_TRUE(exec(s, mem, op::SpMask{0x11, false}));  // plain SPMASK: nothing here
  EXPECT_TRUE(s.sploop.reload_pending);
  ASSERT_TRUE(exec(s, mem, op::SpMask{0x11, true}));  // the reload: a new pass from RILC
  EXPECT_FALSE(s.sploop.reload_pending);
  // RILC 4 less the one iteration launched gives 3, the value ILC already had, so the reload
  // itself shows in reload_pending, launched and launch_ts.
  EXPECT_EQ(s.ilc, 3u);
  EXPECT_EQ(s.sploop.launched, 1u);
  EXPECT_EQ(s.sploop.launch_ts, std::vector<uint32_t>{4});
  EXPECT_EQ(s.sploop.next_boundary, 6u);
}

TEST(LoopControl, ControlFormsChangeNothing) {
  MemoryMap mem = code();
  CpuState s;
  // Nonzero values, so that an op clearing a register or an interrupt enable bit would show
  // against the snapshot.
  s.regs[reg_index(0, 1)] = 5;
  s.csr = 3;
  s.ier = 2;
  const CpuState before = s.clone();
  // Each op is wrapped in InsnOp because the list needs a single element type.
  for (const InsnOp& op : {InsnOp(op::Dint{}), InsnOp(op::Rint{}), InsnOp(op::Swe{}), InsnOp(op::Swenr{})})
    ASSERT_TRUE(exec(s, mem, op));
  EXPECT_EQ(s.regs, before.regs);
  EXPECT_EQ(s.csr, before.csr);
  EXPECT_EQ(s.ier, before.ier);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.branches.empty());
  EXPECT_EQ(s.idle_cycles, 0u);
}

// ---- the predicate in the step ------------------------------------------------------------------

TEST(Predicate, SploopwIsDispatchedWhateverItsPredicateSays) {
  // [!a0] sploopw 2 with A0 != 0: an ordinary instruction would be skipped, SPLOOPW still
  // raises its event (its condition is its own). The 32-bit word from the GNU assembler.
  MemoryMap mem;
  std::vector<uint8_t> bytes(64, 0);
  const uint32_t w = 0xd083e000;  // [!a0] sploopw 2
  // Bit 0 of the word is 0, so the execute packet ends after this instruction and the step can
  // install the loop.
  for (int k = 0; k < 4; ++k) bytes[k] = uint8_t(w >> (8 * k));
  ASSERT_TRUE(mem.map_region(kCode, bytes, false));
  CpuState s;
  s.pc = kCode;
  s.regs[reg_index(0, 0)] = 1;
  // Due writes are committed before the step, the order a full run uses in each cycle.
  commit_due_writes(s);
  ASSERT_TRUE(step_strict(s, mem));
  // The packet ended: the Begin event was installed as a loop whose body starts next cycle.
  EXPECT_TRUE(s.sploop.active());
  EXPECT_EQ(s.sploop.body_start, 1u);
  EXPECT_EQ(s.sploop.cond, (Pred{6, 1}));
  EXPECT_EQ(s.sploop.ii, 2u);
}

}  // namespace
}  // namespace quimbo::cpu
