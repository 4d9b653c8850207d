// The memory helpers against the interpreter's load and store handlers (the instructions
// assembled by the GNU tic6x assembler, tests/fixtures/exec) on two copies of one small memory:
// for every kind and a set of addresses (aligned, misaligned, at a mapping's end, unmapped,
// read-only, through the fixed alias) the value, the fault, the memory's bytes and its notes of
// misaligned accesses must be what the interpreter leaves. Then the journal: stores made through
// the helpers during a run are recorded and undone, and a full journal refuses a store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "exec_rig.hpp"
#include "translate/run/helpers.hpp"
#include "translate/run/run.hpp"

namespace quimbo::test {
namespace {

using translate::JitContext;
using translate::JournalEntry;
using translate::MemFault;

// The memory of every case: a writable page at 0x1000 with nothing behind it, a read-only block
// at 0x3000, a writable block at 0x4000 whose end is not a multiple of 8 (so that an aligned
// double store can half fail), and the fixed alias onto the 1 MiB at 0x20100000.
// The alias needs its whole megabyte mapped, so only the cases that use it get it.
cpu::MemoryMap make_memory(bool lenient, bool with_alias = true) {
  cpu::MemoryMap m;
  std::vector<uint8_t> page(0x1000), ro(0x100), odd(0x104);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < ro.size(); ++i) ro[i] = static_cast<uint8_t>(0xF0 ^ i);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i + 0x40);
  EXPECT_TRUE(m.map_region(0x1000, page, true));
  EXPECT_TRUE(m.map_region(0x3000, ro, false));
  EXPECT_TRUE(m.map_region(0x4000, odd, true));
  if (with_alias) {
    std::vector<uint8_t> alias(cpu::kFixedAliasLen);
    for (size_t i = 0; i < 0x1000; ++i) alias[i] = static_cast<uint8_t>(0x80 | i);
    EXPECT_TRUE(m.map_region(0x20100000, std::move(alias), true));
    EXPECT_TRUE(m.add_fixed_alias());
  }
  m.set_lenient(lenient);
  return m;
}

// The bytes the cases can reach: every mapping up to its first 8 KiB.
std::vector<std::vector<uint8_t>> bytes_of(const cpu::MemoryMap& m) {
  std::vector<std::vector<uint8_t>> out;
  for (const cpu::Mapping& x : m.mappings())
    out.emplace_back(x.data.begin(), x.data.begin() + std::min<size_t>(x.data.size(), 0x2000));
  return out;
}

std::map<cpu::ProbeKey, uint64_t> misaligned_of(const cpu::MemoryMap& m) {
  return m.probes() ? m.probes()->misaligned : std::map<cpu::ProbeKey, uint64_t>{};
}
std::map<cpu::ProbeKey, uint64_t> lenient_of(const cpu::MemoryMap& m) {
  return m.probes() ? m.probes()->probe_counts : std::map<cpu::ProbeKey, uint64_t>{};
}

struct Access {
  const char* insn;  // the interpreter's instruction (base A1, data A3 or A5:A4)
  uint32_t kind;     // the helper's kind, or for double words the aligned flag
  bool dw;
  bool store;
};

const Access kAccesses[] = {
    {"ldb .d1t1 *a1,a3", 0, false, false},     {"ldbu .d1t1 *a1,a3", 1, false, false},
    {"ldh .d1t1 *a1,a3", 2, false, false},     {"ldhu .d1t1 *a1,a3", 3, false, false},
    {"ldw .d1t1 *a1,a3", 4, false, false},     {"ldnw .d1t1 *a1,a3", 12, false, false},
    {"stb .d1t1 a3,*a1", 5, false, true},      {"sth .d1t1 a3,*a1", 6, false, true},
    {"stw .d1t1 a3,*a1", 7, false, true},      {"stnw .d1t1 a3,*a1", 13, false, true},
    {"lddw .d1t1 *a1,a5:a4", 1, true, false},  {"ldndw .d1t1 *a1,a5:a4", 0, true, false},
    {"stdw .d1t1 a5:a4,*a1", 1, true, true},   {"stndw .d1t1 a5:a4,*a1", 0, true, true},
};

const uint32_t kAddresses[] = {
    0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1006, 0x100C,  // aligned and misaligned
    0x1FF8, 0x1FFC, 0x1FFD, 0x1FFE, 0x1FFF,                  // at the page's end
    0x2000, 0x0FFE,                                          // unmapped, and just before the page
    0x3000, 0x3003, 0x30FC,                                  // read-only
    0x4100, 0x4102,                                          // the block ending at 0x4104
    0xC0100006, 0xC0100FFC,                                  // through the alias
};

constexpr uint32_t kLow = 0xA1B2C3D4, kHigh = 0x15263748;

// What one access left: the loaded value, the fault (address, is_store), the bytes and notes.
struct Outcome {
  uint64_t value = 0;
  std::optional<std::pair<uint32_t, bool>> fault;
  std::vector<std::vector<uint8_t>> bytes;
  std::map<cpu::ProbeKey, uint64_t> misaligned;
  std::map<cpu::ProbeKey, uint64_t> let_through;  // accesses lenient mode let through
};

Outcome run_interpreter(const Access& a, uint32_t address, bool lenient) {
  ExecRig rig;
  rig.mem = make_memory(lenient, address >= cpu::kFixedAliasFrom);
  rig.set(A(1), address);
  rig.set(A(3), kLow);
  rig.set(A(4), kLow);
  rig.set(A(5), kHigh);
  Outcome o;
  const auto& words = assembled_words();
  const auto it = words.find(a.insn);
  EXPECT_NE(it, words.end()) << a.insn;
  if (it == words.end()) return o;
  const auto insn = cpu::decode_instruction(it->second, 0, std::nullopt);
  const cpu::ResolvedInsn r = cpu::resolve_insn(*insn, 0, it->second);
  const auto res = r.handler(rig.s, rig.mem, r);
  if (!res) o.fault = std::pair{res.error().addr, a.store};
  uint32_t lo = 0, hi = 0;
  for (const cpu::PendingWrite& w : rig.s.pending) {
    if (w.side == 0 && w.reg == (a.dw ? 4 : 3)) lo = w.value;
    if (w.side == 0 && a.dw && w.reg == 5) hi = w.value;
  }
  o.value = a.store ? 0 : (uint64_t{hi} << 32 | lo);
  o.bytes = bytes_of(rig.mem);
  o.misaligned = misaligned_of(rig.mem);
  o.let_through = lenient_of(rig.mem);
  return o;
}

Outcome run_helper(const Access& a, uint32_t address, bool lenient) {
  cpu::MemoryMap mem = make_memory(lenient, address >= cpu::kFixedAliasFrom);
  MemFault f{};
  Outcome o;
  if (a.dw && a.store) translate::xl_store_dw(&mem, &f, a.kind, address, kLow, kHigh);
  else if (a.dw) o.value = translate::xl_load_dw(&mem, &f, a.kind, address);
  else if (a.store) translate::xl_store(&mem, &f, a.kind, address, kLow);
  else o.value = translate::xl_load(&mem, &f, a.kind, address);
  if (f.faulted != 0) {
    EXPECT_EQ(f.faulted, 1u);
    o.fault = std::pair{f.address, f.is_store != 0};
  }
  o.bytes = bytes_of(mem);
  o.misaligned = misaligned_of(mem);
  o.let_through = lenient_of(mem);
  return o;
}

TEST(MemoryHelpers, LeaveWhatTheInterpreterLeaves) {
  for (const bool lenient : {false, true}) {
    for (const Access& a : kAccesses) {
      for (const uint32_t address : kAddresses) {
        SCOPED_TRACE(std::string(a.insn) + " at " + std::to_string(address) + (lenient ? " (lenient)" : ""));
        const Outcome want = run_interpreter(a, address, lenient);
        const Outcome got = run_helper(a, address, lenient);
        EXPECT_EQ(got.value, want.value);
        EXPECT_EQ(got.fault, want.fault);
        EXPECT_TRUE(got.bytes == want.bytes) << "memory differs";
        EXPECT_EQ(got.misaligned, want.misaligned);
        EXPECT_EQ(got.let_through, want.let_through);
      }
    }
  }
}

// The cases above must include what the rules are about: a double store that writes its low word
// and faults on its high word, a misaligned double load noted once, faults on read-only memory.
TEST(MemoryHelpers, HalfWrittenDoubleStoresAndNotedAlignment) {
  cpu::MemoryMap mem = make_memory(false);
  MemFault f{};
  translate::xl_store_dw(&mem, &f, 1, 0x4100, kLow, kHigh);  // high word at 0x4104: past the end
  EXPECT_EQ(f.faulted, 1u);
  EXPECT_EQ(f.address, 0x4104u);
  EXPECT_EQ(f.is_store, 1u);
  EXPECT_EQ(*mem.read_u32(0x4100), kLow);  // the low word stays written, as the interpreter leaves it

  f = {};
  const uint64_t v = translate::xl_load_dw(&mem, &f, 1, 0x1004);
  EXPECT_EQ(f.faulted, 0u);
  EXPECT_EQ(v, (uint64_t{*mem.read_u32(0x1004)} << 32) | *mem.read_u32(0x1000));
  const auto notes = misaligned_of(mem);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes.begin()->first, (cpu::ProbeKey{0x1004, false}));

  f = {};
  translate::xl_store(&mem, &f, 7, 0x3001, 5);  // STW aligns to 0x3000, which is read-only
  EXPECT_EQ(f.faulted, 1u);
  EXPECT_EQ(f.address, 0x3000u);
  EXPECT_EQ(*mem.read_u32(0x3000), 0xF3F2F1F0u);
}

// ---- the journal ------------------------------------------------------------------------------------

// A run of hand-written "generated code": the entry makes the stores that `body` names through
// the helpers, with the run's journal of `capacity` entries.
struct JournalRun {
  cpu::MemoryMap mem = make_memory(false);
  std::vector<JournalEntry> journal;
  JitContext ctx{};
  MemFault fault{};
  translate::Translation t;

  explicit JournalRun(uint32_t capacity) : journal(capacity + 4) {
    ctx.journal = reinterpret_cast<uint64_t>(journal.data());
    ctx.journal_capacity = capacity;
  }
  uint32_t run(translate::NativeEntryFn body) {
    t.entry = body;
    return translate::run_translation(t, ctx, &mem, fault);
  }
};

uint32_t mixed_stores(JitContext*, void* memory, MemFault* fault, uint64_t) {
  translate::xl_store(memory, fault, 5, 0x1001, 0x11);            // STB
  translate::xl_store(memory, fault, 6, 0x1003, 0x2222);          // STH, aligned to 0x1002
  translate::xl_store(memory, fault, 7, 0x1000, 0x33333333);      // STW over both
  translate::xl_store(memory, fault, 13, 0x1FFD, 0x44444444);     // STNW past the end: faults
  translate::xl_store(memory, fault, 13, 0xC0100005, 0x55555555); // through the alias
  translate::xl_store_dw(memory, fault, 1, 0x4100, 1, 2);         // low word written, high faults
  return fault->faulted ? 1 : 0;
}

TEST(MemoryHelpers, StoresDuringARunAreJournalledAndUndone) {
  JournalRun r(16);
  const auto before = bytes_of(r.mem);
  EXPECT_EQ(r.run(&mixed_stores), 1u);
  // STB, STH, STW, the alias STNW and the low word of the STDW; not the two faulting words.
  ASSERT_EQ(r.ctx.journal_used, 5u);
  EXPECT_EQ(r.journal[0].width, 1u);
  EXPECT_EQ(r.journal[1].width, 2u);
  EXPECT_EQ(r.journal[2].width, 4u);
  EXPECT_EQ(r.journal[3].host_address, reinterpret_cast<uint64_t>(r.mem.mappings()[3].data.data() + 5));
  EXPECT_NE(bytes_of(r.mem), before);
  translate::undo_store_journal(r.ctx);
  EXPECT_EQ(r.ctx.journal_used, 0u);
  EXPECT_TRUE(bytes_of(r.mem) == before) << "the undo leaves memory as before the run";
}

uint32_t three_words(JitContext*, void* memory, MemFault* fault, uint64_t) {
  for (uint32_t a : {0x1010u, 0x1014u, 0x1018u}) translate::xl_store(memory, fault, 7, a, 0xFFFFFFFF);
  return fault->faulted ? 1 : 0;
}

TEST(MemoryHelpers, AFullJournalRefusesTheStore) {
  JournalRun r(2);
  const uint32_t third = *r.mem.read_u32(0x1018);
  EXPECT_EQ(r.run(&three_words), 1u);
  EXPECT_EQ(r.fault.faulted, 1u);
  EXPECT_EQ(r.fault.address, 0x1018u);
  EXPECT_EQ(r.fault.is_store, 1u);
  EXPECT_EQ(*r.mem.read_u32(0x1018), third) << "the store that found no room was not made";
  EXPECT_EQ(r.ctx.journal_used, 2u);

  // A run without a journal can undo nothing, so it stores nothing.
  JournalRun none(4);
  none.ctx.journal = 0;
  const auto before = bytes_of(none.mem);
  EXPECT_EQ(none.run(&three_words), 1u);
  EXPECT_TRUE(bytes_of(none.mem) == before);
}

TEST(MemoryHelpers, StoresOutsideARunAreNotJournalled) {
  cpu::MemoryMap mem = make_memory(false);
  MemFault f{};
  EXPECT_EQ(translate::running_context(), nullptr);
  translate::xl_store(&mem, &f, 7, 0x1010, 0x01020304);
  EXPECT_EQ(f.faulted, 0u);
  EXPECT_EQ(*mem.read_u32(0x1010), 0x01020304u);
}

// ---- the helper table -------------------------------------------------------------------------------

TEST(HelperTable, NamesEveryRoutineInItsFixedOrderWithItsSignature) {
  using translate::IrType;
  constexpr IrType I32 = IrType::I32, I64 = IrType::I64;
  struct Row {
    const char* name;
    std::vector<IrType> params;
    std::optional<IrType> ret;
  };
  const Row want[] = {
      {"xl_load", {I64, I64, I32, I32}, I32},
      {"xl_store", {I64, I64, I32, I32, I32}, std::nullopt},
      {"xl_load_dw", {I64, I64, I32, I32}, I64},
      {"xl_store_dw", {I64, I64, I32, I32, I32, I32}, std::nullopt},
      {"xlf_addsp", {I32, I32}, I32},       {"xlf_subsp", {I32, I32}, I32},
      {"xlf_mpysp", {I32, I32}, I32},       {"xlf_intsp", {I32}, I32},
      {"xlf_intspu", {I32}, I32},           {"xlf_spint", {I32}, I32},
      {"xlf_sptrunc", {I32}, I32},          {"xlf_dpsp", {I32, I32}, I32},
      {"xlf_spdp", {I32}, I64},             {"xlf_mpyspdp", {I32, I32, I32}, I64},
      {"xlf_adddp", {I32, I32, I32, I32}, I64}, {"xlf_mpydp", {I32, I32, I32, I32}, I64},
      {"xlf_subdp", {I32, I32, I32, I32}, I64}, {"xlf_cmpdp", {I32, I32, I32, I32, I32}, I32},
      {"xlf_cmpgtsp", {I32, I32}, I32},     {"xlf_cmpeqsp", {I32, I32}, I32},
      {"xlf_cmpltsp", {I32, I32}, I32},     {"xlf_rcpsp", {I32}, I32},
      {"xlf_rsqrsp", {I32}, I32},           {"xlf_rcpdp", {I32, I32}, I64},
      {"xlf_rsqrdp", {I32, I32}, I64},      {"xlf_intdp", {I32}, I64},
      {"xlf_intdpu", {I32}, I64},           {"xlf_dpint", {I32, I32}, I32},
      {"xlf_dptrunc", {I32, I32}, I32},
  };
  const std::vector<translate::HelperShim> table = translate::build_helper_table();
  ASSERT_EQ(table.size(), std::size(want));
  std::set<const void*> distinct;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, want[i].name) << "row " << i;
    EXPECT_EQ(table[i].params, want[i].params) << want[i].name;
    EXPECT_EQ(table[i].ret, want[i].ret) << want[i].name;
    EXPECT_NE(table[i].host_function, nullptr) << want[i].name;
    distinct.insert(table[i].host_function);
  }
  EXPECT_EQ(distinct.size(), table.size()) << "every row has its own routine";
  EXPECT_EQ(table[0].host_function, reinterpret_cast<const void*>(&translate::xl_load));
}

}  // namespace
}  // namespace quimbo::test
