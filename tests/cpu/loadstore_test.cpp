// Loads, stores and address generation: offset scaling, pre / post modification with the base
// write-back, circular addressing through AMR, access widths and extension, misalignment (recorded
// and aligned down, except for the non-aligned forms), the double-word forms, the compact stack
// forms, latencies and faults. Each instruction runs through the handler that resolution gives it.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/isa/insn.hpp"
#include "cpu/interp/handlers/handlers.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"

namespace quimbo::cpu {
namespace {

constexpr uint32_t kMem = 0x1000;
// The kind numbers the load and store functions take. The scale of the offset and the width of the
// access both follow from them.
constexpr uint8_t kLdb = 0, kLdbu = 1, kLdh = 2, kLdhu = 3, kLdw = 4, kStb = 5, kSth = 6, kStw = 7,
                  kLdnw = 12, kStnw = 13;
// Addressing modes: bit 0 add, bit 1 post, bit 2 register offset, bit 3 write-back.
constexpr uint8_t kPlusCst = 0b0001, kMinusCst = 0b0000, kPlusReg = 0b0101, kPreInc = 0b1001,
                  kPreDec = 0b1000, kPostInc = 0b1011, kPostDec = 0b1010, kPostIncReg = 0b1111;

// 64 bytes at kMem holding 0x80, 0x81, ... 0xbf, and 64 read-only bytes after them.
MemoryMap memory() {
  MemoryMap mem;
  std::vector<uint8_t> bytes(64);
  // Each byte encodes its own offset, so a loaded value shows which address it came from: the
  // little-endian word at kMem + 4 is 0x87868584. The top bit is set in every byte, so sign and
  // zero extension give different results.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x80 + i);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(mem.map_region(kMem, bytes, true));
  EXPECT_TRUE(mem.map_region(kMem + 64, std::vector<uint8_t>(64, 0x5a), false));
  return mem;
}

// Resolves one instruction and calls its handler directly. No cycle is stepped here, so results
// with a latency are looked up in s.pending and not in the register file.
ExecResult exec(CpuState& s, MemoryMap& mem, const InsnOp& op) {
  const ResolvedInsn in = resolve_insn(Insn{op, Pred::kAbsentZ, 0}, 0x100000, 0);
  // The handler runs with slot_pc equal to the address of its own instruction.
  s.slot_pc = in.pc;
  return in.handler(s, mem, in);
}

// Finds the first queued write to a register, or nullopt if there is none. The entry is returned
// by value, so later changes to the queue do not affect it.
std::optional<PendingWrite> pending_to(const CpuState& s, unsigned side, unsigned reg) {
  for (const PendingWrite& w : s.pending)
    if (w.slot() == reg_index(side, reg)) return w;
  return std::nullopt;
}

// Number of misaligned accesses recorded for this address and direction. The key is the address as
// the program gave it, before aligning down; without probes the count is 0.
uint64_t misaligned(const MemoryMap& mem, uint32_t addr, bool store) {
  if (!mem.probes()) return 0;
  auto it = mem.probes()->misaligned.find({addr, store});
  return it == mem.probes()->misaligned.end() ? 0 : it->second;
}

// ---- address generation -------------------------------------------------------------------------

struct AddrCase {
  const char* name;
  uint8_t kind;
  uint8_t mode;
  bool r_bit;
  unsigned side, base;
  uint32_t base_value;
  uint32_t offset;  // the constant, or the offset register's number
  uint32_t amr;
  uint32_t address;                    // the access address
  std::optional<uint32_t> write_back;  // the base written one cycle later
};

TEST(AddressGen, ModesScalesAndCircularBlocks) {
  // A circular block holds 2^(BK + 1) bytes, so BK0 = 3 gives 16. The lowest two AMR bits select
  // the mode of A4, and BK0 starts at bit 16.
  const uint32_t bk0_a4 = (3u << 16) | 0x1;            // A4 in BK0 mode, BK0 = 3: 16 bytes
  // BK1 starts at bit 21, and the mode field of B5 at bit 10; the value 2 there selects BK1.
  const uint32_t bk1_b5 = (4u << 21) | (0x2u << 10);   // B5 in BK1 mode, BK1 = 4: 32 bytes
  // In the circular rows only the bits inside the block change. 0x100C + 8 = 0x1014 keeps its low
  // four bits and becomes 0x1004; 0x2000 - 4 = 0x1FFC keeps its low five bits, 0x1C, and becomes
  // 0x201C. The linear rows differ in one condition each and must carry into the upper bits,
  // giving 0x1010.
  const AddrCase cases[] = {
      {"+cst words", kLdw, kPlusCst, false, 0, 8, 0x1000, 3, 0, 0x100C, {}},
      {"-cst words", kLdw, kMinusCst, false, 0, 8, 0x1000, 3, 0, 0x0FF4, {}},
      {"+cst bytes", kLdb, kPlusCst, false, 0, 8, 0x1000, 3, 0, 0x1003, {}},
      {"+cst half-words", kSth, kPlusCst, false, 1, 8, 0x1000, 3, 0, 0x1006, {}},
      {"+cst double words", 8, kPlusCst, false, 1, 8, 0x1000, 3, 0, 0x1018, {}},
      {"unscaled LDNDW", 0, kPlusCst, false, 1, 8, 0x1000, 3, 0, 0x1003, {}},
      {"LDNW scales by 4", kLdnw, kPlusCst, false, 0, 8, 0x1000, 3, 0, 0x100C, {}},
      {"no-op kinds scale by 1", 10, kPlusCst, false, 0, 8, 0x1000, 3, 0, 0x1003, {}},
      {"+register", kLdh, kPlusReg, false, 0, 8, 0x1000, 2, 0, 0x100A, {}},     // A2 = 5
      {"r_bit makes the offset a register", kLdw, kPlusCst, true, 0, 8, 0x1000, 2, 0, 0x1014, {}},
      {"pre-increment", kLdw, kPreInc, false, 0, 8, 0x1000, 2, 0, 0x1008, 0x1008},
      {"pre-decrement", kLdw, kPreDec, false, 0, 8, 0x1000, 2, 0, 0x0FF8, 0x0FF8},
      {"post-increment", kLdw, kPostInc, false, 0, 8, 0x1000, 2, 0, 0x1000, 0x1008},
      {"post-decrement", kLdw, kPostDec, false, 0, 8, 0x1000, 2, 0, 0x1000, 0x0FF8},
      {"post-increment by register", kLdb, kPostIncReg, false, 0, 8, 0x1000, 2, 0, 0x1000, 0x1005},
      {"wraps at 2^32", kLdw, kMinusCst, false, 0, 8, 0x4, 2, 0, 0xFFFFFFFC, {}},
      {"circular post-increment", kLdw, kPostInc, false, 0, 4, 0x100C, 1, bk0_a4, 0x100C, 0x1000},
      {"circular +cst", kLdw, kPlusCst, false, 0, 4, 0x100C, 2, bk0_a4, 0x1004, {}},
      {"circular pre-decrement", kStw, kPreDec, false, 1, 5, 0x2000, 1, bk1_b5, 0x201C, 0x201C},
      {"circular on another register's field: linear", kLdw, kPostInc, false, 0, 5, 0x100C, 1,
       bk0_a4, 0x100C, 0x1010},
      {"circular needs A4-A7 / B4-B7", kLdw, kPostInc, false, 0, 8, 0x100C, 1, 0xFFFFFFFF, 0x100C, 0x1010},
      {"AMR mode 3 is linear", kLdw, kPostInc, false, 0, 4, 0x100C, 1, (3u << 16) | 0x3, 0x100C, 0x1010},
      {"BK 31 is linear", kLdw, kPostInc, false, 0, 4, 0x100C, 1, (31u << 16) | 0x1, 0x100C, 0x1010},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(c.name);
    CpuState s;
    s.cycle = 40;
    s.amr = c.amr;
    s.regs[reg_index(c.side, c.base)] = c.base_value;
    // Register 2 on the base's side is the offset register. Rows in a register mode therefore add
    // 5 units and not 2: with word scaling 0x1000 + 5 * 4 = 0x1014.
    s.regs[reg_index(c.side, 2)] = 5;
    // The call returns the access address and, in the write-back modes, also queues the new base
    // as a side effect.
    EXPECT_EQ(address_gen(s, c.side, c.base, c.offset, c.r_bit, c.mode, c.kind), c.address);
    EXPECT_EQ(s.read_reg(c.side, c.base), c.base_value);  // only queued
    const auto wb = pending_to(s, c.side, c.base);
    // Checked in both directions: a mode without write-back must leave nothing queued for the
    // base.
    ASSERT_EQ(wb.has_value(), c.write_back.has_value());
    if (wb) {
      EXPECT_EQ(wb->value, *c.write_back);
      EXPECT_EQ(wb->due, 41u);
      EXPECT_EQ(wb->issued, 40u);
    }
  }
}

// ---- widths, extension, misalignment ------------------------------------------------------------

struct LoadCase {
  const char* name;
  uint8_t kind;
  uint32_t addr;
  uint32_t value;
  bool recorded;  // reported as misaligned
};

// Misaligned half-word and word loads clear the low address bits: LDH at kMem + 3 reads bytes 0x82
// and 0x83. LDNW at kMem + 2 reads four bytes from exactly there. The last row has an unmapped
// address and must still succeed with 0, since that kind touches no memory.
TEST(Load, WidthsExtensionAndMisalignment) {
  const LoadCase cases[] = {
      {"LDB sign-extends", kLdb, kMem + 1, 0xFFFFFF81, false},
      {"LDBU zero-extends", kLdbu, kMem + 1, 0x81, false},
      {"LDB of a positive byte", kLdb, kMem + 63, 0xFFFFFFBF, false},
      {"LDH sign-extends", kLdh, kMem + 2, 0xFFFF8382, false},
      {"LDHU zero-extends", kLdhu, kMem + 2, 0x8382, false},
      {"LDH misaligned: the half-word below", kLdh, kMem + 3, 0xFFFF8382, true},
      {"LDW", kLdw, kMem + 4, 0x87868584, false},
      {"LDW misaligned: the word below", kLdw, kMem + 2, 0x83828180, true},
      {"LDNW uses the address as it is", kLdnw, kMem + 2, 0x85848382, false},
      {"kinds without an access read nothing", 9, 0xDEAD0000, 0, false},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New memory for each case, so the misalignment count can only come from this one access.
    MemoryMap mem = memory();
    const auto v = load_value(mem, c.kind, c.addr);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(misaligned(mem, c.addr, false), c.recorded ? 1u : 0u);
  }
}

struct StoreCase {
  const char* name;
  uint8_t kind;
  uint32_t addr;
  uint32_t word_addr;  // the word that changes
  uint32_t word;       // its new value (the memory held 0x80 + offset in each byte)
  bool recorded;
};

// The stored value has four different bytes, which shows which of them land where: STB puts 0xD4
// into byte 5, turning 0x87868584 into 0x8786D484. The misaligned STH and STW rows must produce
// the same words as their aligned neighbours.
TEST(Store, WidthsAndMisalignment) {
  const StoreCase cases[] = {
      {"STB", kStb, kMem + 5, kMem + 4, 0x8786D484, false},
      {"STH", kSth, kMem + 6, kMem + 4, 0xC3D48584, false},
      {"STH misaligned: the half-word below", kSth, kMem + 7, kMem + 4, 0xC3D48584, true},
      {"STW", kStw, kMem + 4, kMem + 4, 0xA1B2C3D4, false},
      {"STW misaligned: the word below", kStw, kMem + 6, kMem + 4, 0xA1B2C3D4, true},
      {"STNW uses the address as it is", kStnw, kMem + 6, kMem + 4, 0xC3D48584, false},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMap mem = memory();
    ASSERT_TRUE(store_value(mem, c.kind, c.addr, 0xA1B2C3D4));
    EXPECT_EQ(*mem.read_u32(c.word_addr), c.word);
    EXPECT_EQ(misaligned(mem, c.addr, true), c.recorded ? 1u : 0u);
  }
  // STNW at kMem + 6 spans two words. The table checks the lower one; this part checks the upper
  // one.
  MemoryMap mem = memory();
  EXPECT_EQ(*mem.read_u32(kMem + 8), 0x8b8a8988u);
  ASSERT_TRUE(store_value(mem, kStnw, kMem + 6, 0xA1B2C3D4));
  // Bytes 8 and 9 receive 0xB2 and 0xA1, while bytes 10 and 11 keep 0x8a and 0x8b.
  EXPECT_EQ(*mem.read_u32(kMem + 8), 0x8b8aA1B2u);  // the two high bytes of STNW
  // A kind without an access succeeds even at an unmapped address.
  ASSERT_TRUE(store_value(mem, 11, 0xDEAD0000, 1));  // no access at all
}

// ---- the handlers -----------------------------------------------------------------------------

TEST(LoadHandler, PostAndPreIncrementWithLatencies) {
  // Both forms write back kMem + 8 and differ only in the address used: post-increment reads the
  // old base, pre-increment the new one.
  for (const bool post : {true, false}) {
    SCOPED_TRACE(post ? "*A5++[2]" : "*++A5[2]");
    MemoryMap mem = memory();
    CpuState s;
    s.cycle = 7;
    s.regs[reg_index(0, 5)] = kMem;
    ASSERT_TRUE(exec(s, mem, op::Load{kLdw, 5, 2, post ? kPostInc : kPreInc, false, 6, Side::A}));
    const auto wb = pending_to(s, 0, 5), data = pending_to(s, 0, 6);
    ASSERT_TRUE(wb && data);
    EXPECT_EQ(wb->value, kMem + 8);
    // The base is due one cycle after issue at cycle 7, well before the loaded data.
    EXPECT_EQ(wb->due, 8u);
    EXPECT_EQ(data->value, post ? 0x83828180u : 0x8b8a8988u);
    EXPECT_EQ(data->due, 12u);  // five cycles
  }
}

TEST(LoadHandler, LoadXTakesTheBaseFromItsOwnSide) {
  MemoryMap mem = memory();
  CpuState s;
  // Only B4 holds a mapped base. A4 stays 0, so taking the base from the destination's side would
  // access address 4 and fault.
  s.regs[reg_index(1, 4)] = kMem;
  ASSERT_TRUE(exec(s, mem, op::LoadX{kLdw, 4, 1, kPlusCst, false, 9, Side::B, Side::A}));
  const auto data = pending_to(s, 0, 9);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->value, 0x87868584u);
}

TEST(LoadHandler, CircularPostIncrementWrapsTheWriteBack) {
  MemoryMap mem = memory();
  CpuState s;
  s.amr = (3u << 16) | 1;  // A4: BK0 = 3, 16-byte blocks
  s.regs[reg_index(0, 4)] = kMem + 0xC;
  ASSERT_TRUE(exec(s, mem, op::Load{kLdw, 4, 1, kPostInc, false, 5, Side::A}));
  // The base advances from kMem + 0xC to kMem + 0x10, which wraps to the start of the block, while
  // the load itself uses the old base.
  EXPECT_EQ(pending_to(s, 0, 4)->value, kMem);
  EXPECT_EQ(pending_to(s, 0, 5)->value, 0x8f8e8d8cu);  // from kMem + 0xC
}

TEST(DoubleLoad, AlignmentPairsAndWrap) {
  MemoryMap mem = memory();
  CpuState s;
  s.regs[reg_index(0, 4)] = kMem + 12;  // 4 mod 8
  // The address kMem + 12 is rounded down to kMem + 8 for the access, but the misalignment is
  // recorded under kMem + 12.
  ASSERT_TRUE(exec(s, mem, op::LdDw{4, 0, kPlusCst, 31, Side::A, Side::A}));
  ASSERT_TRUE(pending_to(s, 0, 31) && pending_to(s, 0, 0));
  EXPECT_EQ(pending_to(s, 0, 31)->value, 0x8b8a8988u);  // the aligned double word below
  EXPECT_EQ(pending_to(s, 0, 0)->value, 0x8f8e8d8cu);   // the pair of A31 wraps to A0
  EXPECT_EQ(pending_to(s, 0, 0)->due, 5u);
  EXPECT_EQ(misaligned(mem, kMem + 12, false), 1u);

  CpuState n;
  n.regs[reg_index(1, 4)] = kMem;
  // With the scale flag false the offset counts bytes, so 3 gives kMem + 3, and no alignment is
  // applied.
  ASSERT_TRUE(exec(n, mem, op::LdNdw{4, 3, kPlusCst, false, 6, Side::B, Side::A}));
  EXPECT_EQ(pending_to(n, 0, 6)->value, 0x86858483u);  // bytes kMem+3 .. kMem+6
  EXPECT_EQ(pending_to(n, 0, 7)->value, 0x8a898887u);
  CpuState sc;
  sc.regs[reg_index(1, 4)] = kMem;
  // With the scale flag true the offset counts double words: 1 * 8.
  ASSERT_TRUE(exec(sc, mem, op::LdNdw{4, 1, kPlusCst, true, 6, Side::B, Side::A}));
  EXPECT_EQ(pending_to(sc, 0, 6)->value, 0x8b8a8988u);  // scaled: kMem + 8
}

TEST(DoubleStore, EvenRegisterAtTheLowerAddress) {
  MemoryMap mem = memory();
  CpuState s;
  s.regs[reg_index(1, 4)] = kMem + 4;
  s.regs[reg_index(0, 8)] = 0x11111111;
  s.regs[reg_index(0, 9)] = 0x22222222;
  ASSERT_TRUE(exec(s, mem, op::StDw{4, 0, kPlusCst, 8, Side::B, Side::A}));
  EXPECT_EQ(*mem.read_u32(kMem), 0x11111111u);  // aligned down to 8
  EXPECT_EQ(*mem.read_u32(kMem + 4), 0x22222222u);
  EXPECT_EQ(misaligned(mem, kMem + 4, true), 1u);
  // The base is still kMem + 4, so the unscaled offset 5 gives kMem + 9, and the eight bytes go to
  // offsets 9..16.
  ASSERT_TRUE(exec(s, mem, op::StNdw{4, 5, kPlusCst, false, 8, Side::B, Side::A}));
  // Byte 8 lies below the store and keeps its 0x88, which is the lowest byte of the little-endian
  // word.
  EXPECT_EQ(*mem.read_u32(kMem + 8), 0x11111188u);  // A8 from byte 9 on
  // Byte 12 is the last byte of A8; bytes 13 to 15 are the first three of A9.
  EXPECT_EQ(*mem.read_u32(kMem + 12), 0x22222211u);
}

TEST(StoreHandler, StoresTheSourceFromBeforeItsOwnWriteBack) {
  MemoryMap mem = memory();
  CpuState s;
  s.regs[reg_index(0, 5)] = kMem + 16;
  // A5 is both base and source. Memory must receive the old pointer kMem + 16, not the incremented
  // kMem + 20.
  ASSERT_TRUE(exec(s, mem, op::Store{kStw, 5, 1, kPostInc, false, 5, Side::A}));
  EXPECT_EQ(*mem.read_u32(kMem + 16), kMem + 16);
  EXPECT_EQ(pending_to(s, 0, 5)->value, kMem + 20);
  // A value still in flight is not seen either.
  s.queue_write(0, 6, 0x777, 1);
  s.regs[reg_index(1, 10)] = kMem;
  ASSERT_TRUE(exec(s, mem, op::StoreX{kStw, 10, 0, kPlusCst, false, 6, Side::B, Side::A}));
  // A6 itself still holds 0 while 0x777 is queued. The word was 0x83828180 before, so reading 0
  // also proves that the store took place.
  EXPECT_EQ(*mem.read_u32(kMem), 0u);
}

TEST(Faults, AccessesOutsideTheMapAndReadOnlyWrites) {
  MemoryMap mem = memory();
  CpuState s;
  s.regs[reg_index(0, 4)] = 0x9000;
  auto r = exec(s, mem, op::Load{kLdw, 4, 1, kPostInc, false, 5, Side::A});
  ASSERT_FALSE(r);
  // The fault carries the address of the access along with its reason.
  EXPECT_EQ(r.error(), CpuFault::mem(0x9000, kUnmappedRead));
  EXPECT_TRUE(pending_to(s, 0, 4).has_value());  // the write-back stays queued
  EXPECT_FALSE(pending_to(s, 0, 5).has_value());

  // This region is mapped but not writable, so the reason must be kWriteReadOnly and not an
  // unmapped address.
  s.regs[reg_index(0, 4)] = kMem + 64;
  r = exec(s, mem, op::Store{kStw, 4, 0, kPlusCst, false, 5, Side::A});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CpuFault::mem(kMem + 64, kWriteReadOnly));

  // LDDW whose high word is unmapped: no data write at all.
  MemoryMap edge;
  ASSERT_TRUE(edge.map_zeroed(kMem, 8));
  CpuState d;
  // With 8 bytes mapped from kMem, the double word at kMem + 4 has its low word inside the region
  // and its high word at kMem + 8, just past the end.
  d.regs[reg_index(0, 4)] = kMem + 4;
  r = exec(d, edge, op::LdNdw{4, 0, kPlusCst, false, 6, Side::A, Side::A});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CpuFault::mem(kMem + 8, kUnmappedRead));
  // The low word was readable, yet nothing is queued for it: a double load delivers both registers
  // or neither.
  EXPECT_TRUE(d.pending.empty());
  // STNDW whose second word is unmapped: the first word is written.
  d.regs[reg_index(0, 6)] = 0x12345678;
  r = exec(d, edge, op::StNdw{4, 0, kPlusCst, false, 6, Side::A, Side::A});
  ASSERT_FALSE(r);
  // Stores are not rolled back. The fault on the second word leaves the first one in memory, so a
  // caller cannot take a faulted double store as having had no effect.
  EXPECT_EQ(*edge.read_u32(kMem + 4), 0x12345678u);
}

// In lenient mode an unmapped load succeeds and queues a 0 for the destination. A5 starts at 7,
// and the write must really be queued, not skipped.
TEST(Faults, LenientModeLoadsZero) {
  MemoryMap mem = memory();
  mem.set_lenient(true);
  CpuState s;
  s.regs[reg_index(0, 4)] = 0x9000;
  s.regs[reg_index(0, 5)] = 7;
  ASSERT_TRUE(exec(s, mem, op::Load{kLdw, 4, 0, kPlusCst, false, 5, Side::A}));
  EXPECT_EQ(pending_to(s, 0, 5)->value, 0u);
}

TEST(DwStack, OffsetsWriteBackAndAlignment) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint32_t offset;
    uint32_t access;                     // the address of the low word
    std::optional<uint32_t> write_back;  // B15 one cycle later
  };
  // The stack pointer is a multiple of 8, so an even word offset gives an aligned double word and
  // an odd one does not.
  const uint32_t sp = kMem + 32;
  // Offsets count words although the access is 8 bytes wide: 2 gives sp + 8, and the register B2 =
  // 4 gives sp + 16. Offset 1 gives sp + 4, which is aligned down to sp.
  const Case cases[] = {
      {"+words", kPlusCst, 2, sp + 8, {}},
      {"-words", kMinusCst, 2, sp - 8, {}},
      {"post-decrement", kPostDec, 2, sp, sp - 8},
      {"pre-increment", kPreInc, 2, sp + 8, sp + 8},
      {"register offset (B2 = 4)", kPlusReg, 2, sp + 16, {}},
      {"misaligned: aligned down", kPlusCst, 1, sp, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMap mem = memory();
    CpuState s;
    s.regs[reg_index(1, 15)] = sp;
    s.regs[reg_index(1, 2)] = 4;
    ASSERT_TRUE(exec(s, mem, op::DwStack{6, Side::A, c.offset, c.mode, true}));
    // The expected data is read from the same memory at the address in the table, so the cases
    // list addresses and not values.
    EXPECT_EQ(pending_to(s, 0, 6)->value, *mem.read_u32(c.access));
    EXPECT_EQ(pending_to(s, 0, 7)->value, *mem.read_u32(c.access + 4));
    EXPECT_EQ(pending_to(s, 0, 6)->due, 5u);
    const auto wb = pending_to(s, 1, 15);
    ASSERT_EQ(wb.has_value(), c.write_back.has_value());
    if (wb) {
      EXPECT_EQ(wb->value, *c.write_back);
    }
  }
  MemoryMap mem = memory();
  CpuState s;
  s.regs[reg_index(1, 15)] = sp;
  s.regs[reg_index(1, 10)] = 0xAAAA;
  s.regs[reg_index(1, 11)] = 0xBBBB;
  // The last argument false selects the store form; B10 goes to the lower word and B11 to the
  // upper one.
  ASSERT_TRUE(exec(s, mem, op::DwStack{10, Side::B, 1, kPostDec, false}));
  EXPECT_EQ(*mem.read_u32(sp), 0xAAAAu);
  EXPECT_EQ(*mem.read_u32(sp + 4), 0xBBBBu);
  // The write-back is sp - 4 exactly. Alignment to 8 applies to the access address, not to the
  // value put into B15.
  EXPECT_EQ(pending_to(s, 1, 15)->value, sp - 4);
  // Post-decrement accesses sp itself, which is aligned, so nothing is recorded even though the
  // new B15 is not a multiple of 8.
  EXPECT_EQ(misaligned(mem, sp, true), 0u);
}

}  // namespace
}  // namespace quimbo::cpu
