// The loads and stores through the memory routines against the interpreter, table-driven over
// the rows of insn_ops.def that access memory: every such row the translator lowers must have
// cases among the GNU-assembled words of tests/fixtures/lower/mem_ops.s (the compact stack
// accesses built below as the compact decoder builds them). Each case runs unpredicated and
// under a predicate that holds and one that fails, with its base register inside a mapped window
// (aligned or not) or at its end so that some accesses fault; registers at every cycle, the
// fault, and the window's bytes must agree.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "cpu/isa/addressing.hpp"
#include "cpu/isa/decode.hpp"
#include "lower_rig.hpp"
#include "shared_data.hpp"

namespace quimbo::test {
namespace {

namespace op = cpu::op;
using translate::LowerStatus;

constexpr unsigned kCycles = 8;  // a load due at 5 and two cycles after it
constexpr unsigned kRunsPerVariant = 40;
constexpr uint32_t kWindow = 0x00800000, kWindowSize = 0x8000;

struct Case {
  cpu::Insn insn;
  uint32_t pc = 0;
  std::string text;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  std::ifstream f(repo_fixtures_dir() / "lower" / "mem_ops.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string addr, word, text;
    std::getline(in, addr, '\t');
    std::getline(in, word, '\t');
    std::getline(in, text);
    if (text.empty()) continue;
    const uint32_t pc = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
    const auto insn = cpu::decode_instruction(static_cast<uint32_t>(std::stoul(word, nullptr, 16)), pc, std::nullopt);
    if (!insn) {
      ADD_FAILURE() << text << ": " << insn.error().display();
      continue;
    }
    out.push_back({*insn, pc, text});
  }
  // The compact B15 double-word accesses: offsets count words.
  using cpu::Side;
  const auto add = [&](cpu::InsnOp o, const char* text) { out.push_back({cpu::Insn{o, 2, 0}, 0x200, text}); };
  add(op::DwStack{4, Side::A, 2, 0b0001, true}, "lddw *+b15[2],a5:a4 (compact)");
  add(op::DwStack{6, Side::B, 1, 0b1010, true}, "lddw *b15--[1],b7:b6 (compact)");
  add(op::DwStack{4, Side::A, 3, 0b0001, false}, "stdw a5:a4,*+b15[3] (compact)");
  add(op::DwStack{10, Side::B, 2, 0b1001, false}, "stdw b11:b10,*++b15[2] (compact)");
  return out;
}

bool touches_memory(cpu::OpTag tag) {
  const cpu::OpClass c = cpu::op_class(tag);
  return c == cpu::OpClass::Load || c == cpu::OpClass::Store || c == cpu::OpClass::StackPair;
}

// The base register and, when the mode takes one, the offset register (indices side * 32 + n).
struct Operands {
  unsigned base = 0;
  int offset = -1;
};
Operands operands_of(const cpu::InsnOp& o) {
  return o.visit([](const auto& x) -> Operands {
    using T = std::decay_t<decltype(x)>;
    const auto idx = [](cpu::Side s, unsigned n) { return (static_cast<unsigned>(s) & 1) * 32 + (n & 31); };
    if constexpr (std::is_same_v<T, op::DwStack>) {
      return {idx(cpu::Side::B, cpu::kStackBase), (x.mode & 4) ? static_cast<int>(idx(cpu::Side::B, x.offset)) : -1};
    } else if constexpr (requires { x.r_bit; }) {
      cpu::Side side;
      if constexpr (requires { x.base_side; }) side = x.base_side;
      else side = x.side;
      const bool reg = cpu::offset_is_register(x.mode, x.r_bit);
      return {idx(side, x.base), reg ? static_cast<int>(idx(side, x.offset)) : -1};
    } else if constexpr (requires { x.base_side; x.mode; x.offset; }) {
      return {idx(x.base_side, x.base), (x.mode & 4) ? static_cast<int>(idx(x.base_side, x.offset)) : -1};
    } else {
      return {};
    }
  });
}

TEST(LowerMemCoverage, EveryLoweredMemoryRowHasCases) {
  std::set<std::string> rows;
  for (const Case& c : cases()) rows.insert(c.insn.op.name());
  for (std::size_t t = 0; t < cpu::kOpCount; ++t) {
    const auto tag = static_cast<cpu::OpTag>(t);
    if (!touches_memory(tag) || translate::row_status(tag) != LowerStatus::Lowered) continue;
    EXPECT_TRUE(rows.contains(cpu::name(tag))) << cpu::name(tag) << " is lowered but has no case in mem_ops.s";
  }
}

std::vector<uint8_t> window_bytes(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(kWindowSize);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

cpu::MemoryMap window(const std::vector<uint8_t>& bytes) {
  cpu::MemoryMap m;
  EXPECT_TRUE(m.map_region(kWindow, bytes, true).has_value());
  return m;
}

std::string window_difference(const cpu::MemoryMap& native, const cpu::MemoryMap& interp) {
  for (uint32_t a = kWindow; a < kWindow + kWindowSize; a += 4) {
    const uint32_t x = *native.read_u32(a), y = *interp.read_u32(a);
    if (x == y) continue;
    char t[96];
    std::snprintf(t, sizeof t, "memory at 0x%08x: native 0x%08x, interpreter 0x%08x", a, x, y);
    return t;
  }
  return {};
}

struct PredVariant {
  uint8_t z, creg;
  const char* text;
};
constexpr PredVariant kVariants[] = {{2, 0, ""}, {0, 4, "[a1] "}, {1, 1, "[!b0] "}};

class LowerMemRow : public ::testing::TestWithParam<std::string> {};

TEST_P(LowerMemRow, MatchesTheInterpreterAtEveryCycle) {
  struct Prepared {
    std::vector<RigPacket> packets;
    std::string text;
    Operands ops;
    int pred_reg = -1;
  };
  std::vector<Prepared> seqs;
  for (const Case& c : cases()) {
    if (c.insn.op.name() != GetParam()) continue;
    for (const PredVariant& v : kVariants) {
      Case pc = c;
      std::string text = c.text;
      if (!c.insn.predicated()) {
        pc.insn.z = v.z;
        pc.insn.creg = v.creg;
        text = v.text + text;
      } else if (v.z != 2) {
        continue;
      }
      Prepared p;
      p.packets = {{RigSlot{cpu::resolve_insn(pc.insn, pc.pc, 0), pc.pc, text}}};
      p.text = text;
      p.ops = operands_of(pc.insn.op);
      if (pc.insn.predicated()) p.pred_reg = cpu::kPredRegIndex[pc.insn.creg];
      seqs.push_back(std::move(p));
    }
  }
  ASSERT_FALSE(seqs.empty()) << "no case for " << GetParam();

  TestJit jit(rig_helper_symbols());
  ASSERT_EQ(jit.error(), "");
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("lower_mem", *ctx);
  for (std::size_t k = 0; k < seqs.size(); ++k)
    ASSERT_EQ(build_sequence(*mod, "m" + std::to_string(k), seqs[k].packets, kCycles), "") << seqs[k].text;
  ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");

  const auto bytes = window_bytes(17);
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(GetParam())));
  unsigned faults = 0, runs_done = 0;
  for (std::size_t k = 0; k < seqs.size(); ++k) {
    const Prepared& p = seqs[k];
    auto* fn = jit.lookup<uint32_t(translate::JitContext*, void*, translate::MemFault*, uint64_t)>("m" + std::to_string(k));
    ASSERT_NE(fn, nullptr) << jit.error();
    for (unsigned run = 0; run < kRunsPerVariant; ++run) {
      RigState in;
      for (uint32_t& r : in.regs) r = static_cast<uint32_t>(rng());
      // The base inside the window, at any alignment; every eighth run at its very end.
      in.regs[p.ops.base] = run % 8 == 7 ? kWindow + kWindowSize - 8 + (rng() % 16)
                                         : kWindow + 0x2000 + (rng() % 0x4000);
      if (p.ops.offset >= 0 && static_cast<unsigned>(p.ops.offset) != p.ops.base)
        in.regs[static_cast<unsigned>(p.ops.offset)] = rng() % 64;
      if (p.pred_reg >= 0) {
        uint32_t& pr = in.regs[static_cast<unsigned>(p.pred_reg)];
        if (run % 2 == 0) pr = 0;
        else if (pr == 0) pr = 1;
      }
      cpu::MemoryMap native_mem = window(bytes), interp_mem = window(bytes);
      const RigOutcome native = run_native(fn, in, kCycles, &native_mem);
      const RigOutcome interp = run_interp(p.packets, in, kCycles, &interp_mem);
      std::string diff = first_difference(native, interp);
      if (diff.empty()) diff = window_difference(native_mem, interp_mem);
      if (!diff.empty()) {
        char regs[96];
        std::snprintf(regs, sizeof regs, " (base %s=0x%08x, offset %s=0x%08x)", reg_text(p.ops.base).c_str(),
                      in.regs[p.ops.base], p.ops.offset >= 0 ? reg_text(static_cast<unsigned>(p.ops.offset)).c_str() : "-",
                      p.ops.offset >= 0 ? in.regs[static_cast<unsigned>(p.ops.offset)] : 0);
        ADD_FAILURE() << p.text << regs << ": " << diff;
        break;
      }
      faults += interp.faulted;
      ++runs_done;
    }
  }
  // The window's end makes some accesses fault and most not.
  EXPECT_GT(faults, 0u);
  EXPECT_LT(faults, runs_done / 4);
}

std::vector<std::string> memory_rows() {
  std::set<std::string> rows;
  for (std::size_t t = 0; t < cpu::kOpCount; ++t) {
    const auto tag = static_cast<cpu::OpTag>(t);
    if (touches_memory(tag) && translate::row_status(tag) == LowerStatus::Lowered) rows.insert(cpu::name(tag));
  }
  return {rows.begin(), rows.end()};
}

INSTANTIATE_TEST_SUITE_P(Rows, LowerMemRow, ::testing::ValuesIn(memory_rows()),
                         [](const auto& info) { return info.param; });

// The NaN deopt exit: with a NaN flag, an inline float result that is a NaN sets the flag, and
// the code leaves through the deopt exit before the next store through a routine, so the store
// never happens and the interpreter can redo the packet. A store made before the NaN ends the
// flagging: the NaN then takes the C674x pattern and the code runs on.
TEST(LowerMemNan, ANanLeavesBeforeTheNextStoreAndNotAfterOne) {
  const auto find = [](const char* file, const std::string& text) -> std::optional<RigSlot> {
    std::ifstream f(repo_fixtures_dir() / "lower" / file);
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string addr, word, t;
      std::getline(in, addr, '\t');
      std::getline(in, word, '\t');
      std::getline(in, t);
      if (t != text) continue;
      const uint32_t pc = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
      auto insn = cpu::decode_instruction(static_cast<uint32_t>(std::stoul(word, nullptr, 16)), pc, std::nullopt);
      if (!insn) return std::nullopt;
      return RigSlot{cpu::resolve_insn(*insn, pc, 0), pc, text};
    }
    return std::nullopt;
  };
  const auto add = find("float_ops.txt", "addsp .l1 a1,a2,a3");
  const auto store = find("mem_ops.txt", "stw .d1t1 a5,*+a4[3]");
  ASSERT_TRUE(add && store);
  struct Case {
    const char* what;
    bool store_first;
    uint32_t a1, a2;
    uint32_t exit, a3;  // a3 compared when the exit is 0
    bool stored;
  };
  constexpr uint32_t kDeopt = static_cast<uint32_t>(translate::NativeExit::FloatDeopt);
  const Case cases[] = {
      {"+inf + -inf, then a store", false, 0x7F800000u, 0xFF800000u, kDeopt, 0, false},
      {"1 + 2, then a store", false, 0x3F800000u, 0x40000000u, 0, 0x40400000u, true},
      {"a store, then +inf + -inf", true, 0x7F800000u, 0xFF800000u, 0, 0x7FFFFFFFu, true},
  };
  constexpr unsigned kSteps = 8;
  for (const Case& k : cases) {
    // Packets: the add at cycle 0 and the store at 4 (after the sum has landed), or the store at 0
    // and the add at 1.
    std::vector<RigPacket> packets(kSteps);
    packets[k.store_first ? 1 : 0] = {*add};
    packets[k.store_first ? 0 : 4] = {*store};
    TestJit jit(rig_helper_symbols());
    ASSERT_EQ(jit.error(), "");
    auto ctx = std::make_unique<llvm::LLVMContext>();
    auto mod = std::make_unique<llvm::Module>("nan", *ctx);
    {
      llvm::LLVMContext& c = *ctx;
      llvm::Function* fn = llvm::Function::Create(translated_type(c), llvm::Function::ExternalLinkage, "f", *mod);
      llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
      translate::Emitter e(*fn, b, rig_helpers(*mod));
      e.define_registers_from_context();
      e.fault_block = llvm::BasicBlock::Create(c, "fault", fn);
      llvm::IRBuilder<>(e.fault_block).CreateRet(b.getInt32(static_cast<uint32_t>(translate::NativeExit::MemFault)));
      e.nan_flag = e.new_variable(b.getInt32Ty(), "nan_flag");
      b.CreateStore(b.getInt32(0), e.nan_flag);
      e.nan_exit = llvm::BasicBlock::Create(c, "nan_exit", fn);
      llvm::IRBuilder<>(e.nan_exit).CreateRet(b.getInt32(kDeopt));
      for (unsigned cyc = 0; cyc < kSteps; ++cyc) {
        e.land_due_writes(cyc);
        e.clear_mem_helper_called();
        for (const RigSlot& sl : packets[cyc]) ASSERT_TRUE(translate::emit_insn(e, cyc, sl.insn, sl.pc).has_value());
        if (e.mem_helper_called()) e.check_mem_fault();
      }
      e.test_nan_flag();
      e.store_registers_to_context();
      b.CreateRet(b.getInt32(0));
      EXPECT_EQ(e.nan_checks.size(), k.store_first ? 0u : 1u) << k.what;
    }
    ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");
    auto* fn = jit.lookup<uint32_t(translate::JitContext*, void*, translate::MemFault*, uint64_t)>("f");
    ASSERT_NE(fn, nullptr);
    const auto bytes = window_bytes(5);
    cpu::MemoryMap mem = window(bytes);
    translate::JitContext jc{};
    jc.a[1] = k.a1;
    jc.a[2] = k.a2;
    jc.a[4] = kWindow;
    jc.a[5] = 0x12345678u;
    translate::MemFault fault{};
    EXPECT_EQ(fn(&jc, &mem, &fault, 0), k.exit) << k.what;
    if (k.exit == 0) {
      EXPECT_EQ(jc.a[3], k.a3) << k.what;
    }
    EXPECT_EQ(*mem.read_u32(kWindow + 12) == 0x12345678u, k.stored) << k.what;
  }
}

}  // namespace
}  // namespace quimbo::test
