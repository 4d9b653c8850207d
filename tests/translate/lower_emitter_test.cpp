// The emitter's own rules against the interpreter: writes land at cycle boundaries in queue
// order (sequences of packets from the assembled fixture), predicated landings, the address
// generation of every addressing mode, the refusals of operations that are not lowered, and the
// counting and guarding of helper calls.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/isa/addressing.hpp"
#include "cpu/isa/decode.hpp"
#include "lower_rig.hpp"
#include "shared_data.hpp"
#include "translate/plan/region.hpp"

namespace quimbo::test {
namespace {

namespace op = cpu::op;
using cpu::Side;
using Fn = uint32_t(translate::JitContext*, void*, translate::MemFault*, uint64_t);

// The assembled fixture by instruction text.
const std::map<std::string, std::pair<uint32_t, uint32_t>>& fixture_words() {
  // The file is read once, on the first call, as lines of address, tab, word, tab, text. If the
  // file can't be opened the map stays empty, and the lookups in slot() then report the failure. A
  // line whose address or word is not a hexadecimal number makes stoul throw.
  static const auto words = [] {
    std::map<std::string, std::pair<uint32_t, uint32_t>> m;
    std::ifstream f(repo_fixtures_dir() / "lower" / "int_ops.txt");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string addr, word, text;
      std::getline(in, addr, '\t');
      std::getline(in, word, '\t');
      std::getline(in, text);
      // The pair is {address, word}, in the order of the file. The address has to be kept because
      // decoding and resolving take it along with the word. A text that occurs twice keeps its
      // last line.
      m[text] = {static_cast<uint32_t>(std::stoul(addr, nullptr, 16)),
                 static_cast<uint32_t>(std::stoul(word, nullptr, 16))};
    }
    return m;
  }();
  return words;
}

// A slot from the fixture, under the predicate (z, creg) when z is not 2.
RigSlot slot(const std::string& text, uint8_t z = 2, uint8_t creg = 0) {
  const auto it = fixture_words().find(text);
  if (it == fixture_words().end()) {
    ADD_FAILURE() << "no fixture word for " << text;
    return {};
  }
  // The decoder takes the word before the address, the reverse of the order in the stored pair.
  auto insn = cpu::decode_instruction(it->second.second, it->second.first, std::nullopt);
  if (!insn) {
    ADD_FAILURE() << text << ": " << insn.error().display();
    return {};
  }
  std::string shown = text;
  // The predicate is set on the decoded instruction before resolve_insn, so the resolved form
  // carries it, while the word handed over stays the unpredicated one. z = 0 runs the slot when
  // the register is non-zero and z = 1 when it is zero: (0, 4) reads as "[a1]", (1, 4) as "[!a1]".
  if (z != 2) {
    insn->z = z;
    insn->creg = creg;
    shown = std::string(z ? "[!" : "[") + reg_text(cpu::kPredRegIndex[creg]) + "] " + text;
  }
  return {cpu::resolve_insn(*insn, it->second.first, it->second.second), it->second.first, shown};
}

// About half the draws come from the edge values: sign and carry borders, 16-bit borders, and
// numbers around a shift by 32. Plain random words would almost never hit these. The generators
// are seeded with constants, so a failing run can be repeated.
uint32_t draw(std::mt19937& rng) {
  static constexpr uint32_t kEdges[] = {0, 1, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x8000, 0xFFFF, 31, 32, 33};
  return rng() % 2 ? kEdges[rng() % std::size(kEdges)] : static_cast<uint32_t>(rng());
}

// The compact-only MV of the sequences, built as the compact decoder builds it.
RigSlot compact_mv() { return {cpu::resolve_insn(cpu::Insn{op::Mv{2, Side::A, 3, Side::A}, 2, 0}, 0x100, 0), 0x100, "mv a2,a3"}; }

// ---- landing order ---------------------------------------------------------------------------

struct Sequence {
  // Printed with a failure, so it should state the rule that the sequence exercises.
  const char* why;
  // One packet per cycle, from cycle 0; an empty packet just lets a cycle pass. In the mpy32
  // sequence the multiply issues at 0 with three delay slots and is due at 0 + 1 + 3 = 4, and the
  // add after two empty packets issues at 3 and is due at 3 + 1 + 0 = 4, so both writes to a3
  // meet.
  std::vector<RigPacket> packets;
  int pred_reg;  // a predicate register forced to 0 and to non-zero on alternate runs, or -1
};

TEST(LowerEmitter, PendingWritesLandLikeTheInterpreterCommits) {
  constexpr uint8_t kA1 = 4;  // creg of A1
  const std::vector<Sequence> seqs = {
      {"a write without delay slots is not seen by its own packet, only by the next",
       {{slot("mvk .s1 -5,a3"), slot("sub .s1 a3,a4,a5")}, {slot("sub .s1 a3,a4,a5")}}, -1},
      {"two writes due in the same cycle: the later issued wins (16-bit multiply then add)",
       {{slot("mpy .m1 a1,a2,a3")}, {slot("add .l1 a1,a2,a3")}}, -1},
      {"two writes due in the same cycle: the later issued wins (32-bit multiply then add)",
       {{slot("mpy32 .m1 a1,a2,a3")}, {}, {}, {slot("add .l1 a1,a2,a3")}}, -1},
      {"a predicated write landing with an unpredicated one of the same cycle",
       {{slot("mvk .s1 -5,a3"), slot("add .l1 a1,a2,a3", 0, kA1)}}, 1},
      {"a failed predicate keeps the value an earlier landing gave",
       {{slot("mvk .s1 -5,a3")}, {slot("add .l1 a1,a2,a3", 1, kA1)}}, 1},
      {"a multi-cycle result in flight while its operands change",
       {{slot("mpy32 .m1 a1,a2,a5:a4"), slot("add .l1 a1,a2,a3")}, {compact_mv(), slot("sub .l1 a1,a2,a3")},
        {slot("add .l1 a1,a2,a5:a4")}},
       -1},
  };
  TestJit jit(rig_helper_symbols());
  ASSERT_EQ(jit.error(), "");
  // The module is declared after its context so that an early return from an ASSERT destroys the
  // module first; an LLVM module must not outlive its context. jit.add takes both together for the
  // same reason.
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("landing", *ctx);
  for (std::size_t k = 0; k < seqs.size(); ++k) {
    const std::string err = build_sequence(*mod, "seq" + std::to_string(k), seqs[k].packets, 8);
    ASSERT_EQ(err, "") << seqs[k].why;
  }
  // The sequences share one module, so every function has to be built before this call gives the
  // module away, and lookups by name come after it.
  ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");
  std::mt19937 rng(7);
  for (std::size_t k = 0; k < seqs.size(); ++k) {
    Fn* fn = jit.lookup<Fn>("seq" + std::to_string(k));
    ASSERT_NE(fn, nullptr);
    for (unsigned run = 0; run < 64; ++run) {
      RigState in;
      for (uint32_t& r : in.regs) r = draw(rng);
      // pred_reg is an index into the registers, not a creg code: A1 is index 1 but creg 4. Even
      // runs force 0. Odd runs force 1 + (run & 6), which is 1, 3, 5 or 7, so a predicate that
      // tested for exactly 1 would be found out.
      if (seqs[k].pred_reg >= 0) in.regs[static_cast<unsigned>(seqs[k].pred_reg)] = run % 2 ? 1 + (run & 6) : 0;
      const std::string diff = first_difference(run_native(fn, in, 8), run_interp(seqs[k].packets, in, 8));
      if (!diff.empty()) {
        ADD_FAILURE() << seqs[k].why << ": " << diff;
        // The remaining runs of this sequence would mostly repeat the same difference, so the loop
        // goes on with the next sequence.
        break;
      }
    }
  }
}

// This test looks at the emitter's queue while code is being built and never runs the code, which
// is why the block gets no return instruction and the module is not given to a JIT.
TEST(LowerEmitter, LandingDueCyclesFollowTheDelaySlots) {
  // A result with four delay slots issued at cycle 3 is due at 8: landing for 7 leaves it queued.
  llvm::LLVMContext c;
  llvm::Module m("due", c);
  llvm::Function* fn = llvm::Function::Create(translated_type(c), llvm::Function::ExternalLinkage, "f", m);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
  translate::Emitter e(*fn, b, {});
  // The arguments are issue cycle, side, register, delay slots, value and predicate, null meaning
  // unpredicated. The due cycle is issue + 1 + delay slots, here 3 + 1 + 4 = 8.
  EXPECT_EQ(e.write_reg(3, 0, 4, 4, e.iconst32(1), nullptr), 8u);
  e.land_due_writes(7);
  EXPECT_EQ(e.pending().size(), 1u);
  // A queued write does not count as written; the bit appears when the write lands.
  EXPECT_EQ(e.written_mask(), 0u);
  e.land_due_writes(8);
  EXPECT_TRUE(e.pending().empty());
  // Bits are numbered side * 32 + register, so A4 is bit 4 and B4 would be bit 36.
  EXPECT_EQ(e.written_mask(), uint64_t{1} << 4);
  // A register number is taken modulo 32 on its side.
  e.write_reg(0, 1, 33, 0, e.iconst32(2), nullptr);
  // Side 1 with register 33 gives 1 * 32 + 33 % 32 = 33, which is B1. The match with the number
  // passed in is a coincidence: without the modulo the index would be 65, past the last register.
  EXPECT_EQ(e.pending().back().reg, 33u);
}

TEST(LowerEmitter, AnExitRefusesAWriteThatWasPassedOver) {
  llvm::LLVMContext c;
  llvm::Module m("exit", c);
  llvm::Function* fn = llvm::Function::Create(translated_type(c), llvm::Function::ExternalLinkage, "f", m);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
  translate::Emitter e(*fn, b, {});
  e.write_reg(0, 1, 7, 3, e.iconst32(1), nullptr);  // B7 due at 4
  e.write_reg(0, 0, 2, 0, e.iconst32(2), nullptr);  // A2 due at 1
  e.land_due_writes(1);
  // An exit may leave writes in flight as long as they are due after it. A2 has landed at 1, and
  // B7 is due at 4, after the exit at 2, so it is handed on with its due cycle.
  const auto in_flight = e.pending_at_exit(2);
  ASSERT_TRUE(in_flight.has_value()) << in_flight.error();
  ASSERT_EQ(in_flight->size(), 1u);
  EXPECT_EQ((*in_flight)[0].due, 4u);
  // A write due at 3 that no landing took: leaving after the landing of cycle 3 would commit
  // it with a due cycle at the new base.
  e.write_reg(2, 0, 9, 0, e.iconst32(3), nullptr);
  const auto stale = e.pending_at_exit(3);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "pending write to A9 due at cycle 3 was not landed before the exit at 3");
  // The same queue passes for an exit at 2, since its writes are due at 3 and 4. The refusal above
  // therefore depends on the exit cycle asked for and leaves no lasting error in the emitter.
  EXPECT_TRUE(e.pending_at_exit(2).has_value());
}

// The float census: a tainted result in a register, moved to another (no use), read by an
// operation twice (two reads of one value), a double's words, and an untainted write that
// clears the register's bit.
TEST(LowerEmitter, TheFloatCensusCountsTaintedRegistersAndTheirUses) {
  llvm::LLVMContext c;
  llvm::Module m("taint", c);
  llvm::Function* fn = llvm::Function::Create(translated_type(c), llvm::Function::ExternalLinkage, "f", m);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
  translate::Emitter e(*fn, b, {});
  e.taint_on = true;
  e.define_registers_from_context();
  llvm::Value* sum = b.CreateAdd(e.read_reg(0, 1), e.iconst32(1));  // stands for a float result
  e.note_float_result(sum);
  e.write_reg(0, 0, 3, 0, sum, nullptr);  // A3
  e.land_due_writes(1);
  EXPECT_EQ(e.taint_mask(), uint64_t{1} << 3);
  // The move writes back the very value it read, so the taint, which belongs to the value, reaches
  // A4 without a new note_float_result.
  e.write_reg(1, 0, 4, 0, e.read_reg(0, 3), nullptr);  // MV A3, A4: a move
  e.land_due_writes(2);
  EXPECT_EQ(e.taint_mask(), uint64_t{1} << 3 | uint64_t{1} << 4);
  EXPECT_EQ(e.taint_reg_reads(), 0u);
  EXPECT_EQ(e.taint_value_uses(), 0u);
  // After the move A3 and A4 hold one value, so this multiply adds two register reads but a single
  // value use. Its result is not noted as a float result, so landing it in A3 clears bit 3 and
  // leaves bit 4 for A4.
  llvm::Value* twice = b.CreateMul(e.read_reg(0, 3), e.read_reg(0, 4));  // one value read twice
  e.write_reg(2, 0, 3, 0, twice, nullptr);  // an untainted result over A3
  e.land_due_writes(3);
  EXPECT_EQ(e.taint_mask(), uint64_t{1} << 4);
  EXPECT_EQ(e.taint_reg_reads(), 2u);
  EXPECT_EQ(e.taint_value_uses(), 1u);
  // A double result's words are tainted with it; a predicated write of one still taints.
  llvm::Value* wide = b.CreateZExt(e.read_reg(0, 1), b.getInt64Ty());
  e.note_float_result(wide);
  llvm::Value* low = e.trunc32(wide);
  // The truncated word is a new value, so the taint is copied to it from the wide one. This does
  // not count as another float result: the total checked below is 2, for sum and wide. B6 is then
  // bit 32 + 6 = 38.
  e.taint_like(low, wide);
  e.write_reg(3, 1, 6, 0, low, b.getTrue());
  e.land_due_writes(4);
  EXPECT_EQ(e.taint_mask(), uint64_t{1} << 4 | uint64_t{1} << 38);
  EXPECT_EQ(e.float_binops(), 2u);
  // With the census off nothing is counted.
  translate::Emitter off(*fn, b, {});
  off.taint_on = false;
  off.note_float_result(sum);
  EXPECT_EQ(off.float_binops(), 0u);
}

// ---- address generation ------------------------------------------------------------------------

TEST(LowerEmitter, AddressGenerationMatchesTheInterpreterInEveryMode) {
  // The loops below form 16 * 2 * 5 * 2 * 2 * 2 = 1280 cases, each with its own function in one
  // module and eight runs on random registers.
  struct AddrCase {
    uint8_t mode;
    bool r_bit;
    uint8_t kind;
    uint32_t offset;
    unsigned side;
    bool predicated;
  };
  std::vector<AddrCase> cases;
  for (uint8_t mode = 0; mode < 16; ++mode)
    for (bool r_bit : {false, true})
      for (uint8_t kind : {uint8_t{0}, uint8_t{3}, uint8_t{4}, cpu::kDoubleWordKind, uint8_t{12}})
        for (uint32_t offset : {5u, 0x7FFFu})
          for (unsigned side : {0u, 1u})
            for (bool predicated : {false, true}) cases.push_back({mode, r_bit, kind, offset, side, predicated});
  // The two fours belong to different numberings: kBase is register 4 on the side under test,
  // while kA1 is the creg code of A1. The base register and the predicate register therefore never
  // coincide.
  constexpr unsigned kBase = 4;
  constexpr uint8_t kA1 = 4;

  TestJit jit;
  ASSERT_EQ(jit.error(), "");
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("addr", *ctx);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const AddrCase& a = cases[k];
    llvm::Function* fn =
        llvm::Function::Create(translated_type(*ctx), llvm::Function::ExternalLinkage, "addr" + std::to_string(k), *mod);
    llvm::IRBuilder<> b(llvm::BasicBlock::Create(*ctx, "entry", fn));
    translate::Emitter e(*fn, b, {});
    e.define_registers_from_context();
    llvm::Value* pred = a.predicated ? e.pred_value(0, kA1) : nullptr;
    llvm::Value* addr =
        translate::lower_address(e, 0, a.side, kBase, a.offset, a.r_bit, a.mode, cpu::access_scale(a.kind), pred);
    // The context field serves as an output slot for the computed address. The base update that
    // some modes make is queued at cycle 0, so it must land at 1 before the registers are stored,
    // or the context would show the old base.
    e.store_context_u32(offsetof(translate::JitContext, last_access_address), addr);
    e.land_due_writes(1);
    e.store_registers_to_context();
    b.CreateRet(b.getInt32(0));
  }
  ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");

  std::mt19937 rng(11);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const AddrCase& a = cases[k];
    Fn* fn = jit.lookup<Fn>("addr" + std::to_string(k));
    ASSERT_NE(fn, nullptr);
    for (unsigned run = 0; run < 8; ++run) {
      cpu::CpuState s;
      for (uint32_t& r : s.regs) r = draw(rng);
      s.regs[1] = run % 2 ? 0 : 0x10;  // A1: the predicate fails on even runs
      translate::JitContext jc{};
      for (unsigned r = 0; r < 32; ++r) {
        jc.a[r] = s.regs[r];
        jc.b[r] = s.regs[32 + r];
      }
      fn(&jc, nullptr, nullptr, 0);
      // With A1 = 0, on odd runs, a predicated case skips the interpreter's address_gen and its
      // base stays as it was. The address is then not compared, but the registers still are, which
      // checks that the emitted code did not update the base either.
      const bool runs = !a.predicated || s.regs[1] != 0;
      uint32_t want = 0;
      if (runs) want = cpu::address_gen(s, a.side, kBase, a.offset, a.r_bit, a.mode, a.kind);
      // The interpreter's base update was issued at cycle 0. Moving the clock to 1 makes it due,
      // matching land_due_writes(1) in the emitted function.
      s.cycle = 1;
      cpu::commit_due_writes(s);
      char what[96];
      std::snprintf(what, sizeof what, "mode %u r_bit %d kind %u offset %u side %u%s", a.mode, a.r_bit, a.kind,
                    a.offset, a.side, a.predicated ? " [a1]" : "");
      if (runs) {
        EXPECT_EQ(jc.last_access_address, want) << what;
      }
      for (unsigned r = 0; r < 32; ++r) {
        EXPECT_EQ(jc.a[r], s.regs[r]) << what << ": A" << r;
        EXPECT_EQ(jc.b[r], s.regs[32 + r]) << what << ": B" << r;
      }
      // The checks above do not stop at a mismatch, so the failing run prints every register that
      // differs; returning here keeps the other cases from flooding the log.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// ---- refusals --------------------------------------------------------------------------------

TEST(LowerEmitter, OperationsNotLoweredAreRefusedWithTheirName) {
  struct Refusal {
    cpu::InsnOp op;
    // The expected start of the message. Texts ending in "{" stop where the operands are printed,
    // so the operand format is not pinned. Slot 4096 is the address 0x1000 given to emit_insn.
    const char* text;
  };
  using cpu::FuncUnit;
  const Refusal cases[] = {
      {op::Alu{cpu::AluKind::Max2, {1, 2, 3, Side::A, false, FuncUnit::L}},
       "scanner/translator op-set mismatch at slot 4096: Max2"},
      {op::Unary{cpu::UnaryKind::Swap4, {2, 3, Side::A, false, FuncUnit::L}},
       "scanner/translator op-set mismatch at slot 4096: Swap4"},
      {op::Mpyi{1, 2, 3, Side::A, false, false}, "scanner/translator op-set mismatch at slot 4096: Mpyi {"},
      {op::MvcTo{2, cpu::ControlReg::C0, Side::B, false},
       "MVC of control register C0 at slot 4096 is left to the interpreter"},
      {op::MvcFrom{cpu::ControlReg::C1, 3, Side::B}, "MVC of control register C1 at slot 4096 is left to the interpreter"},
      {op::SpKernel{0}, "SPLOOP not lowered yet at slot 4096: SpKernel {"},
      {op::FloatBinDp{cpu::FloatBinDpKind::MpySp2Dp, 4, 6, 8, Side::A, false, FuncUnit::M},
       "unsupported FloatBinDp MpySp2Dp in region"},
      {op::BDisp{16, false}, "branch not lowered yet at slot 4096: BDisp {"},  // as a plain slot
  };
  for (const Refusal& r : cases) {
    llvm::LLVMContext c;
    llvm::Module m("refuse", c);
    llvm::Function* fn = llvm::Function::Create(translated_type(c), llvm::Function::ExternalLinkage, "f", m);
    llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
    translate::Emitter e(*fn, b, {});
    const auto res = translate::emit_insn(e, 0, cpu::resolve_insn(cpu::Insn{r.op, 2, 0}, 0x1000, 0), 0x1000);
    ASSERT_FALSE(res.has_value()) << r.text;
    EXPECT_EQ(res.error().substr(0, std::string(r.text).size()), r.text);
    // A refusal must come before anything is queued, otherwise a write of the refused operation
    // could still land.
    EXPECT_TRUE(e.pending().empty()) << r.text;
  }
}

// ---- exit branches ---------------------------------------------------------------------------

// Each branch of the fixture, planned by the region planner, lowered as the branch that leaves
// the region and as a branch still in flight, against the interpreter's branch handler: taken
// or not, the target, the fall-through, the BDEC decrement and the CALLP return address.
TEST(LowerEmitter, ExitBranchesMatchTheInterpretersBranches) {
  const char* texts[] = {"b .s1 start", "b .s2 b3", "b .s2x a5", "bdec .s1 start,a1", "bdec .s2 start,b2",
                         "bpos .s1 start,a2", "bpos .s2 start,b6", "bnop .s2 b3,3", "[a1] b .s1 start",
                         "[!b0] bdec .s1 start,a4", "callp .s2 start,b3", "callp .s1 start,a3"};
  // Has to be non-zero, because a branch_due of 0 is what the checks below expect when no branch
  // is in flight.
  constexpr uint32_t kDueRel = 3;
  struct Built {
    RigSlot slot;
    translate::ExitBranch branch;
    bool pending;
  };
  std::vector<Built> built;
  cpu::MemoryMap empty;
  for (const char* text : texts) {
    for (const auto& [z, creg] : {std::pair<uint8_t, uint8_t>{2, 0}, {0, 5}}) {  // as assembled, and [a2]
      RigSlot s = slot(text);
      // A text that already has a predicate, such as "[a1] b .s1 start", is built just as
      // assembled; adding [a2] would overwrite the predicate it is there to test.
      if (z != 2 && s.insn.pred_z != 2) continue;
      if (z != 2) s = slot(text, z, creg);
      const auto plan = translate::plan_branch(empty, s.pc, s.insn, translate::TranslateEnv{});
      ASSERT_TRUE(plan.has_value()) << s.text;
      for (bool pending : {false, true}) built.push_back({s, plan->branch, pending});
    }
  }
  TestJit jit;
  ASSERT_EQ(jit.error(), "");
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("exits", *ctx);
  for (std::size_t k = 0; k < built.size(); ++k) {
    llvm::Function* fn =
        llvm::Function::Create(translated_type(*ctx), llvm::Function::ExternalLinkage, "x" + std::to_string(k), *mod);
    llvm::IRBuilder<> b(llvm::BasicBlock::Create(*ctx, "entry", fn));
    translate::Emitter e(*fn, b, {});
    e.define_registers_from_context();
    translate::PlannedSlot ps;
    ps.insn = built[k].slot.insn;
    ps.fetch.pc = built[k].slot.pc;
    // The type stored in exit decides the lowering: a PendingBranch fills the pend_branch
    // variables, while an ExitBranch sets taken, the next pc and the fall-through.
    if (built[k].pending)
      ps.exit = translate::PendingBranch{built[k].branch, kDueRel};
    else
      ps.exit = built[k].branch;
    ASSERT_TRUE(translate::emit_op(e, 0, ps).has_value()) << built[k].slot.text;
    e.land_due_writes(1);
    e.store_registers_to_context();
    // The emitter keeps the branch outcome in local variables of the function. Copying them to the
    // context before the return makes them visible to the test; both kinds of branch store all
    // six, and the checks pick those that apply.
    const auto store = [&](llvm::AllocaInst* var, std::size_t offset) {
      e.store_context_u32(static_cast<uint32_t>(offset), b.CreateLoad(b.getInt32Ty(), var));
    };
    store(e.next_pc(), offsetof(translate::JitContext, pc));
    store(e.exit_fallthrough(), offsetof(translate::JitContext, fallthrough_pc));
    store(e.taken(), offsetof(translate::JitContext, exit_flags));
    store(e.pend_branch_due(), offsetof(translate::JitContext, branch_due));
    store(e.pend_branch_target(), offsetof(translate::JitContext, branch_target));
    store(e.pend_branch_pc(), offsetof(translate::JitContext, branch_pc));
    b.CreateRet(b.getInt32(0));
  }
  ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");

  std::mt19937 rng(5);
  for (std::size_t k = 0; k < built.size(); ++k) {
    const Built& bt = built[k];
    Fn* fn = jit.lookup<Fn>("x" + std::to_string(k));
    ASSERT_NE(fn, nullptr);
    for (unsigned run = 0; run < 32; ++run) {
      cpu::CpuState s;
      for (uint32_t& r : s.regs) r = draw(rng);
      if (run % 4 == 0) s.regs[2] = 0;                  // A2: the added predicate fails
      if (run % 3 == 0) s.regs[1] = s.regs[32] = 0;    // A1 and B0
      // The order of these lines matters when they overlap. On run 15 A1 is first set to 0 and
      // then to -1, while B0 stays 0, so [!b0] holds; on run 3 A1 stays 0 and [a1] fails.
      if (run % 5 == 0) s.regs[1] = 0xFFFFFFFFu;       // a BDEC counter of -1
      translate::JitContext jc{};
      for (unsigned r = 0; r < 32; ++r) {
        jc.a[r] = s.regs[r];
        jc.b[r] = s.regs[32 + r];
      }
      fn(&jc, nullptr, nullptr, 0);

      cpu::MemoryMap mem;
      const bool runs = s.pred_holds({bt.slot.insn.pred_creg, bt.slot.insn.pred_z});
      s.slot_pc = bt.slot.pc;
      if (runs) {
        // The handler is called directly, without the interpreter's stepping. It leaves a taken
        // branch in s.branches, and its delayed register writes wait for the commit at cycle 1.
        ASSERT_TRUE(bt.slot.insn.handler(s, mem, bt.slot.insn).has_value());
      }
      const bool taken = !s.branches.empty();
      const uint32_t target = taken ? s.branches[0].target : 0;
      // The interpreter's stepping writes the CALLP return address itself; here it is the plan's.
      if (runs && s.callp_link) s.regs[*s.callp_link * 32 + 3] = bt.branch.form.ret_pc;
      s.cycle = 1;
      cpu::commit_due_writes(s);

      const std::string what = bt.slot.text + (bt.pending ? " (in flight)" : " (exit)") + " run " + std::to_string(run);
      if (bt.pending) {
        EXPECT_EQ(jc.branch_due, taken ? kDueRel : 0u) << what;
        if (taken) {
          EXPECT_EQ(jc.branch_target, target) << what;
        }
        // The branch's own pc is expected even when it is not taken, unlike the target, which has
        // a meaning just for a taken branch.
        EXPECT_EQ(jc.branch_pc, bt.slot.pc) << what;
      } else {
        EXPECT_EQ(jc.exit_flags, taken ? 1u : 0u) << what;
        EXPECT_EQ(jc.pc, taken ? target : bt.branch.fallthrough_pc) << what;
        EXPECT_EQ(jc.fallthrough_pc, bt.branch.fallthrough_pc) << what;
      }
      for (unsigned r = 0; r < 32; ++r) {
        EXPECT_EQ(jc.a[r], s.regs[r]) << what << ": A" << r;
        EXPECT_EQ(jc.b[r], s.regs[32 + r]) << what << ": B" << r;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// ---- helper calls ----------------------------------------------------------------------------

TEST(LowerEmitter, HelperCallsCountByNameOnlyForTheExactMemoryNames) {
  using translate::HelperCount;
  // The near misses matter most: "xl_load_d" is one letter short of a memory name and
  // "xl_store_dw2" one too long, so matching memory names by prefix would fail. Float helpers do
  // go by prefix, as the bare "xlf_" shows.
  const std::pair<const char*, HelperCount> cases[] = {
      {"xl_load", HelperCount::Memory},       {"xl_store", HelperCount::Memory},
      {"xl_load_dw", HelperCount::Memory},    {"xl_store_dw", HelperCount::Memory},
      {"xl_load_d", HelperCount::Other},      {"xl_loadx", HelperCount::Other},
      {"xl_stor", HelperCount::Other},        {"xlf_mpysp", HelperCount::Float},
      {"xlf_", HelperCount::Float},           {"callback_ctx40", HelperCount::Callback},
      {"callback", HelperCount::Other},       {"xl_store_dw2", HelperCount::Other},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(translate::helper_count_of(name), want) << name;
}

TEST(LowerEmitter, AGuardedHelperRunsOnlyUnderItsConditionAndCountsAsGuarded) {
  TestJit jit(rig_helper_symbols());
  ASSERT_EQ(jit.error(), "");
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("guarded", *ctx);
  llvm::Function* fn = llvm::Function::Create(translated_type(*ctx), llvm::Function::ExternalLinkage, "g", *mod);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(*ctx, "entry", fn));
  translate::Emitter e(*fn, b, rig_helpers(*mod));
  e.define_registers_from_context();
  llvm::Value* cond = e.pred_value(0, 4);  // A1 != 0
  // The explicit category replaces the count by name: xlf_rcpsp would otherwise count as Float.
  // The counts below are thus one Guarded, and one Float from the plain xlf_rsqrsp call.
  llvm::Value* r = e.call_helper_guarded(translate::CallCategory::Guarded, cond, "xlf_rcpsp", {e.read_reg(0, 2)},
                                         b.getInt32Ty());
  e.write_reg(0, 0, 3, 0, r, nullptr);
  // The next plain call counts by its name again.
  e.write_reg(0, 0, 5, 0, e.call_helper("xlf_rsqrsp", {e.read_reg(0, 2)}), nullptr);
  EXPECT_TRUE(e.mem_helper_called());
  e.land_due_writes(1);
  e.store_registers_to_context();
  b.CreateRet(b.getInt32(0));
  const auto& calls = e.helper_calls();
  EXPECT_EQ(calls[static_cast<std::size_t>(translate::HelperCount::Guarded)], 1u);
  EXPECT_EQ(calls[static_cast<std::size_t>(translate::HelperCount::Float)], 1u);
  ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");
  Fn* g = jit.lookup<Fn>("g");
  ASSERT_NE(g, nullptr);
  for (uint32_t a1 : {0u, 7u}) {
    translate::JitContext jc{};
    jc.a[1] = a1;
    jc.a[2] = 0x40800000u;  // 4.0f
    // A marker for the old value. The write to A3 is itself unpredicated, so with A1 = 0 it must
    // store the 0 that a skipped call yields; finding 0xDEAD would mean that the write was skipped
    // too.
    jc.a[3] = 0xDEAD;
    g(&jc, nullptr, nullptr, 0);
    EXPECT_EQ(jc.a[3], a1 ? cpu::units::rcpsp(0x40800000u) : 0u) << "A1 = " << a1;
    // The second call has no guard, so A5 is expected in both runs, including the one where A1 is
    // 0.
    EXPECT_EQ(jc.a[5], cpu::units::rsqrsp(0x40800000u));
  }
}

}  // namespace
}  // namespace quimbo::test
