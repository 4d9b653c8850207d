// The loads and stores through the memory routines against the interpreter, table-driven over
// the rows of insn_ops.def that access memory: every such row the translator lowers must have
// cases among the GNU-assembled words of tests/fixtures/lower/mem_ops.s (the compact stack
// accesses built below as the compact decoder builds them). Each case runs unpredicated and
// under a predicate that holds and one that fails, with its base register inside a mapped window
// (aligned or not) or at its end so that some accesses fault; registers at every cycle, the
// fault, and the window's bytes must agree.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "cpu/isa/addressing.hpp"
#include "cpu/isa/decode.hpp"
#include "lower_rig.hpp"
#include "shared_data.hpp"
#include "translate/run/memraw.hpp"
#include "translate/run/run.hpp"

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

// Direct host memory against the routines and the interpreter, over the same rows: a writable
// window (owning its page's entry), a read-only window in the same 64 KiB page (found through the
// spill entries) and a read-only window in the next page. The base lands inside each, at their
// ends (accesses that cross the end miss and fault) and at any alignment (a misaligned word or
// half is noted by the map, so it misses too); the predicate holds or fails. Each sequence is
// built twice: a miss calls the routine (journal mode 2), or a miss leaves through the deopt exit
// (mode 3). Some runs have a journal with no room or room for one entry. A finished run must give
// the interpreter's registers at every cycle, its fault, its bytes and its misaligned notes; a
// run that left through the deopt exit must, once its journal is undone, leave memory as it was.
// The read-only windows end one byte short of a word, so that a word may start in the last three
// bytes and cross the end, and the one in the next page starts two bytes past a word, so that an
// address's alignment is not its offset's there.
constexpr uint32_t kReadOnly = kWindow + 0x9000, kReadOnlyNext = kWindow + 0x100002, kReadOnlySize = 0xfff;

cpu::MemoryMap direct_memory(const std::vector<uint8_t>& bytes) {
  cpu::MemoryMap m = window(bytes);
  EXPECT_TRUE(m.map_region(kReadOnly, std::vector<uint8_t>(bytes.begin(), bytes.begin() + kReadOnlySize), false));
  EXPECT_TRUE(
      m.map_region(kReadOnlyNext, std::vector<uint8_t>(bytes.end() - kReadOnlySize, bytes.end()), false));
  return m;
}

std::string mapped_difference(const cpu::MemoryMap& native, const cpu::MemoryMap& interp) {
  for (std::size_t i = 0; i < native.mappings().size(); ++i) {
    const auto& x = native.mappings()[i].data;
    const auto& y = interp.mappings()[i].data;
    for (std::size_t k = 0; k < x.size(); ++k) {
      if (x[k] == y[k]) continue;
      char t[96];
      std::snprintf(t, sizeof t, "byte at 0x%08x: native 0x%02x, interpreter 0x%02x",
                    static_cast<unsigned>(native.mappings()[i].base + k), x[k], y[k]);
      return t;
    }
  }
  const auto notes = [](const cpu::MemoryMap& m) {
    return m.probes() ? m.probes()->misaligned : std::map<cpu::ProbeKey, uint64_t>{};
  };
  if (notes(native) != notes(interp)) return "the misaligned notes differ";
  return {};
}

struct DirectRun {
  uint32_t exit = 0;
  RigOutcome outcome;
  uint32_t journal_used = 0;
  std::unique_ptr<translate::JitContext> ctx;  // for the undo of its journal
  std::vector<translate::JournalEntry> journal;
  // The page table the run used: a predicated-off store journals the table's store sink, which
  // the undo writes back.
  std::shared_ptr<const translate::MemrawPages> pages;
};

DirectRun run_direct(translate::NativeEntryFn fn, const RigState& in, unsigned cycles, cpu::MemoryMap& mem,
                     uint32_t journal_capacity) {
  auto ctx = std::make_unique<translate::JitContext>();
  for (unsigned r = 0; r < 32; ++r) {
    ctx->a[r] = in.regs[r];
    ctx->b[r] = in.regs[32 + r];
  }
  std::vector<translate::JournalEntry> journal(journal_capacity + 1);
  ctx->journal = reinterpret_cast<uint64_t>(journal.data());
  ctx->journal_capacity = journal_capacity;
  DirectRun out;
  out.outcome.cycles.resize(cycles);
  const std::optional<translate::MemrawBake> bake = translate::bake_memraw(mem, nullptr);
  RigArgs args{reinterpret_cast<uint64_t>(out.outcome.cycles.data()), bake ? bake->pages->address() : 0};
  translate::Translation t;
  t.entry = fn;
  t.entry_arg = reinterpret_cast<uint64_t>(&args);
  translate::MemFault fault{};
  out.exit = translate::run_translation(t, *ctx, &mem, fault);
  out.outcome.faulted = out.exit == static_cast<uint32_t>(translate::NativeExit::MemFault);
  out.outcome.ilc = ctx->ilc;
  out.outcome.rilc = ctx->rilc;
  out.journal_used = ctx->journal_used;
  out.ctx = std::move(ctx);
  out.journal = std::move(journal);
  if (bake) out.pages = bake->pages;
  return out;
}

class LowerMemDirect : public ::testing::TestWithParam<std::string> {};

TEST_P(LowerMemDirect, DirectMemoryMatchesTheRoutinesAndTheInterpreter) {
  struct Prepared {
    std::vector<RigPacket> packets;
    std::string text;
    Operands ops;
    int pred_reg = -1;
    uint8_t mode = 2;
  };
  const auto bytes = window_bytes(23);
  const cpu::MemoryMap layout = direct_memory(bytes);
  const std::optional<translate::MemrawBake> bake = translate::bake_memraw(layout, nullptr);
  ASSERT_TRUE(bake.has_value());
  ASSERT_EQ(bake->spill.size(), 1u) << "the read-only window beside the writable one is a spill entry";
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
      for (uint8_t mode : {2, 3}) {
        Prepared p;
        p.packets = {{RigSlot{cpu::resolve_insn(pc.insn, pc.pc, 0), pc.pc, text}}};
        p.text = text + (mode == 2 ? " (a miss calls the routine)" : " (a miss leaves)");
        p.ops = operands_of(pc.insn.op);
        if (pc.insn.predicated()) p.pred_reg = cpu::kPredRegIndex[pc.insn.creg];
        p.mode = mode;
        seqs.push_back(std::move(p));
      }
    }
  }
  ASSERT_FALSE(seqs.empty()) << "no case for " << GetParam();

  TestJit jit(rig_helper_symbols());
  ASSERT_EQ(jit.error(), "");
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("lower_mem_direct", *ctx);
  for (std::size_t k = 0; k < seqs.size(); ++k) {
    const RigDirect direct{&*bake, seqs[k].mode, {}};
    ASSERT_EQ(build_sequence(*mod, "d" + std::to_string(k), seqs[k].packets, kCycles, true, &direct), "")
        << seqs[k].text;
  }
  ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");

  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(GetParam())) ^ 0x5a5a5a5au);
  unsigned finished = 0, left = 0, full = 0, faults = 0, marked_full = 0;
  for (std::size_t k = 0; k < seqs.size(); ++k) {
    const Prepared& p = seqs[k];
    auto* fn = jit.lookup<uint32_t(translate::JitContext*, void*, translate::MemFault*, uint64_t)>("d" + std::to_string(k));
    ASSERT_NE(fn, nullptr) << jit.error();
    for (unsigned run = 0; run < kRunsPerVariant; ++run) {
      RigState in;
      for (uint32_t& r : in.regs) r = static_cast<uint32_t>(rng());
      uint32_t& base = in.regs[p.ops.base];
      switch (run % 8) {
        case 4: base = kReadOnly + kReadOnlySize - 8 + (rng() % 12); break;
        case 5: base = kReadOnly + (rng() % kReadOnlySize); break;
        case 6: base = kReadOnlyNext + kReadOnlySize - 8 + (rng() % 12); break;
        case 7: base = kWindow + kWindowSize - 8 + (rng() % 16); break;
        default: base = kWindow + 0x2000 + (rng() % 0x4000); break;
      }
      if (p.ops.offset >= 0 && static_cast<unsigned>(p.ops.offset) != p.ops.base)
        in.regs[static_cast<unsigned>(p.ops.offset)] = rng() % 64;
      if (p.pred_reg >= 0) {
        uint32_t& pr = in.regs[static_cast<unsigned>(p.pred_reg)];
        if (run % 2 == 0) pr = 0;
        else if (pr == 0) pr = 1;
      }
      const uint32_t capacity = run % 5 == 4 ? run % 2 : 64;
      cpu::MemoryMap native_mem = direct_memory(bytes), interp_mem = direct_memory(bytes);
      DirectRun native = run_direct(fn, in, kCycles, native_mem, capacity);
      const RigOutcome interp = run_interp(p.packets, in, kCycles, &interp_mem);
      const bool journal_full = native.journal_used >= capacity;
      // A routine's store that finds no room in the journal is refused as a fault; the hook then
      // undoes the run and the interpreter makes the access.
      const bool refused = native.exit == static_cast<uint32_t>(translate::NativeExit::MemFault) && journal_full;
      std::string diff;
      if (native.exit == static_cast<uint32_t>(translate::NativeExit::DirectMiss) || refused) {
        // Left to the interpreter: once the journal is undone nothing of the run may stay.
        translate::undo_store_journal(*native.ctx);
        const cpu::MemoryMap untouched = direct_memory(bytes);
        diff = mapped_difference(native_mem, untouched);
        if (diff == "the misaligned notes differ") diff.clear();  // the interpreter makes the access again
        ++left;
        full += journal_full;
        if (p.mode == 2 && !journal_full) diff = "a miss left although it calls the routine";
        // A miss names its access; a full journal leaves the words 0, so that the hook does not
        // count it as a fault of the store.
        if (native.exit == static_cast<uint32_t>(translate::NativeExit::DirectMiss)) {
          const bool marked = native.ctx->access == 0 && native.ctx->fault_pc == 0;
          marked_full += marked;
          if (marked && !journal_full) diff = "a miss left without its access word";
          if (!marked && native.ctx->access == 0) diff = "a miss named its pc but not its access";
        }
      } else {
        diff = first_difference(native.outcome, interp);
        if (diff.empty()) diff = mapped_difference(native_mem, interp_mem);
        ++finished;
        faults += interp.faulted;
      }
      if (!diff.empty()) {
        char regs[96];
        std::snprintf(regs, sizeof regs, " (base %s=0x%08x, journal %u, exit %u)", reg_text(p.ops.base).c_str(),
                      in.regs[p.ops.base], capacity, native.exit);
        ADD_FAILURE() << p.text << regs << ": " << diff;
        break;
      }
    }
  }
  EXPECT_GT(finished, 0u);
  EXPECT_GT(left, 0u);
  if (GetParam().rfind("St", 0) == 0 || GetParam() == "DwStack") {
    EXPECT_GT(full, 0u) << "no store met a full journal";
    EXPECT_GT(marked_full, 0u) << "no full journal left without the miss words";
  }
  std::printf("%s: %u finished (%u faulted), %u left to the interpreter (%u with a journal of 0 or 1 entries)\n",
              GetParam().c_str(), finished, faults, left, full);
}

INSTANTIATE_TEST_SUITE_P(Rows, LowerMemDirect, ::testing::ValuesIn(memory_rows()),
                         [](const auto& info) { return info.param; });

// The NaN deopt exit: with a NaN flag, an inline float result that is a NaN sets the flag, and
// the code leaves through the deopt exit before the next store through a routine, so the store
// never happens and the interpreter can redo the packet. A store made before the NaN ends the
// flagging: the NaN then takes the C674x pattern and the code runs on. A direct store that misses
// and calls its routine is such a store too.
// Direct stores and a store through the routine share one journal: the routine journals after
// the direct store before it, and the direct store after it journals after the routine. The run
// then faults on a load outside every window; undoing its journal must give every byte back.
TEST(LowerMemDirect, RoutineAndDirectStoresShareTheJournal) {
  const auto bytes = window_bytes(7);
  const auto slot = [](uint32_t word, uint32_t pc, const char* text) {
    const auto insn = cpu::decode_instruction(word, pc, std::nullopt);
    EXPECT_TRUE(insn.has_value()) << text;
    return RigSlot{cpu::resolve_insn(*insn, pc, 0), pc, text};
  };
  constexpr uint32_t kStoreA5 = 0x02905674, kLoadB5 = 0x029062e6;  // from mem_ops.txt
  const std::vector<RigPacket> packets = {{slot(kStoreA5, 0x100, "stw .d1t1 a5,*a4++[2]")},
                                          {slot(kStoreA5, 0x104, "stw .d1t1 a5,*a4++[2] (the routine)")},
                                          {slot(kStoreA5, 0x108, "stw .d1t1 a5,*a4++[2]")},
                                          {slot(kLoadB5, 0x10c, "ldw .d2t2 *+b4[3],b5")}};
  cpu::MemoryMap mem = direct_memory(bytes);
  const std::optional<translate::MemrawBake> bake = translate::bake_memraw(mem, nullptr);
  ASSERT_TRUE(bake.has_value());
  TestJit jit(rig_helper_symbols());
  ASSERT_EQ(jit.error(), "");
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("shared_journal", *ctx);
  const RigDirect direct{&*bake, 3, {0x104}};
  ASSERT_EQ(build_sequence(*mod, "f", packets, kCycles, true, &direct), "");
  ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");
  auto* fn = jit.lookup<uint32_t(translate::JitContext*, void*, translate::MemFault*, uint64_t)>("f");
  ASSERT_NE(fn, nullptr) << jit.error();

  RigState in{};
  in.regs[4] = kWindow + 0x100;
  in.regs[5] = 0xdeadbeefu;
  in.regs[32 + 4] = 0x40000000u;  // outside every window
  DirectRun run = run_direct(fn, in, kCycles, mem, 64);
  EXPECT_NE(run.exit, static_cast<uint32_t>(translate::NativeExit::Finished));
  ASSERT_EQ(run.journal_used, 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(run.journal[k].host_address, reinterpret_cast<uint64_t>(mem.mappings()[0].data.data()) + 0x100 + 8 * k)
        << "entry " << k;
    EXPECT_EQ(*mem.read_u32(kWindow + 0x100 + 8 * k), 0xdeadbeefu) << "store " << k;
  }
  translate::undo_store_journal(*run.ctx);
  EXPECT_EQ(mapped_difference(mem, direct_memory(bytes)), "");
}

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
    bool direct = false;  // with direct memory, the store's address misaligned: its miss calls the routine
  };
  constexpr uint32_t kDeopt = static_cast<uint32_t>(translate::NativeExit::FloatDeopt);
  const Case cases[] = {
      {"+inf + -inf, then a store", false, 0x7F800000u, 0xFF800000u, kDeopt, 0, false},
      {"1 + 2, then a store", false, 0x3F800000u, 0x40000000u, 0, 0x40400000u, true},
      {"a store, then +inf + -inf", true, 0x7F800000u, 0xFF800000u, 0, 0x7FFFFFFFu, true},
      {"+inf + -inf, then a direct store that misses", false, 0x7F800000u, 0xFF800000u, kDeopt, 0, false, true},
      {"1 + 2, then a direct store that misses", false, 0x3F800000u, 0x40000000u, 0, 0x40400000u, true, true},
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
    const auto bytes = window_bytes(5);
    cpu::MemoryMap mem = window(bytes);
    const std::optional<translate::MemrawBake> bake = translate::bake_memraw(mem, nullptr);
    ASSERT_TRUE(bake.has_value());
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
      if (k.direct) {
        e.memraw = &*bake;
        e.memraw_table = b.getInt64(bake->pages->address());
        e.journal_mode = 2;
        e.deopt_exit = llvm::BasicBlock::Create(c, "deopt", fn);
        llvm::IRBuilder<>(e.deopt_exit).CreateRet(b.getInt32(static_cast<uint32_t>(translate::NativeExit::DirectMiss)));
      }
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
    translate::JitContext jc{};
    jc.a[1] = k.a1;
    jc.a[2] = k.a2;
    jc.a[4] = k.direct ? kWindow + 1 : kWindow;
    jc.a[5] = 0x12345678u;
    translate::MemFault fault{};
    EXPECT_EQ(fn(&jc, &mem, &fault, 0), k.exit) << k.what;
    if (k.exit == 0) {
      EXPECT_EQ(jc.a[3], k.a3) << k.what;
    }
    EXPECT_EQ(*mem.read_u32(kWindow + 12) == 0x12345678u, k.stored) << k.what;
  }
}

// The direct-memory counters the emitter reports beside its helper calls, for a load, a store, a
// double-word load and a double-word store: the accesses given a direct path, the stores among
// them, and the misses whose cold path calls the routine. Without a bake everything calls the
// routines; journal mode 2 stores through the routines and calls them on a load's miss; mode 3
// leaves at every miss until a store went through a routine (here the denied STW), after which
// the misses call the routines.
TEST(LowerMemDirect, CallCountsNumberTheDirectAccessesStoresAndMissRoutineCalls) {
  std::map<std::string, Case> by_text;
  for (const Case& c : cases()) by_text.emplace(c.text, c);
  const char* program[] = {"ldw .d1t1 *a4,a5", "stw .d1t1 a5,*+a4[3]", "lddw .d1t1 *+a4[1],a7:a6",
                           "stdw .d1t1 a7:a6,*+a4[1]"};
  std::vector<RigSlot> slots;
  for (const char* text : program) {
    const auto it = by_text.find(text);
    ASSERT_NE(it, by_text.end()) << text;
    slots.push_back({cpu::resolve_insn(it->second.insn, it->second.pc, 0), it->second.pc, text});
  }
  using translate::CallCount;
  using translate::HelperCount;
  struct Row {
    const char* what;
    bool direct;
    uint8_t journal_mode;
    bool deny_store;
    uint32_t memory_calls, accesses, stores, miss_calls;
  };
  const Row rows[] = {
      {"no bake", false, 3, false, 4, 0, 0, 0},
      {"journal mode 2", true, 2, false, 4, 2, 0, 2},
      {"journal mode 3", true, 3, false, 0, 4, 2, 0},
      {"journal mode 3, the STW denied", true, 3, true, 3, 3, 1, 2},
  };
  const auto bytes = window_bytes(9);
  cpu::MemoryMap mem = window(bytes);
  const std::optional<translate::MemrawBake> bake = translate::bake_memraw(mem, nullptr);
  ASSERT_TRUE(bake.has_value());
  for (const Row& row : rows) {
    TestJit jit(rig_helper_symbols());
    ASSERT_EQ(jit.error(), "");
    auto ctx = std::make_unique<llvm::LLVMContext>();
    auto mod = std::make_unique<llvm::Module>("counts", *ctx);
    std::array<uint32_t, translate::kCallCounts> n{};
    std::array<uint32_t, 5> helper_calls{};
    {
      llvm::LLVMContext& c = *ctx;
      llvm::Function* fn = llvm::Function::Create(translated_type(c), llvm::Function::ExternalLinkage, "f", *mod);
      llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
      translate::Emitter e(*fn, b, rig_helpers(*mod));
      e.define_registers_from_context();
      e.fault_block = llvm::BasicBlock::Create(c, "fault", fn);
      llvm::IRBuilder<>(e.fault_block).CreateRet(b.getInt32(static_cast<uint32_t>(translate::NativeExit::MemFault)));
      if (row.direct) {
        e.memraw = &*bake;
        e.memraw_table = b.getInt64(bake->pages->address());
        e.journal_mode = row.journal_mode;
        e.deopt_exit = llvm::BasicBlock::Create(c, "deopt", fn);
        llvm::IRBuilder<>(e.deopt_exit).CreateRet(b.getInt32(static_cast<uint32_t>(translate::NativeExit::DirectMiss)));
      }
      if (row.deny_store) e.denied_pcs.push_back(slots[1].pc);
      // One access per packet, each five cycles after the one before (the loads have landed).
      for (std::size_t k = 0; k < slots.size(); ++k) {
        const uint64_t cycle = 5 * k;
        e.land_due_writes(cycle);
        e.clear_mem_helper_called();
        const auto r = translate::emit_insn(e, cycle, slots[k].insn, slots[k].pc);
        ASSERT_TRUE(r.has_value()) << slots[k].text << ": " << r.error();
        if (e.mem_helper_called()) e.check_mem_fault();
      }
      e.land_due_writes(5 * slots.size() + 5);
      e.store_registers_to_context();
      b.CreateRet(b.getInt32(0));
      n = e.call_counts();
      helper_calls = e.helper_calls();
    }
    EXPECT_EQ(n[static_cast<std::size_t>(HelperCount::Memory)], row.memory_calls) << row.what;
    EXPECT_EQ(n[static_cast<std::size_t>(CallCount::DirectAccesses)], row.accesses) << row.what;
    EXPECT_EQ(n[static_cast<std::size_t>(CallCount::DirectStores)], row.stores) << row.what;
    EXPECT_EQ(n[static_cast<std::size_t>(CallCount::MissRoutineCalls)], row.miss_calls) << row.what;
    for (std::size_t i = 0; i < helper_calls.size(); ++i) EXPECT_EQ(n[i], helper_calls[i]) << row.what;
    // The function counted is whole: it compiles.
    EXPECT_EQ(jit.add(std::move(ctx), std::move(mod)), "") << row.what;
  }
}

}  // namespace
}  // namespace quimbo::test
