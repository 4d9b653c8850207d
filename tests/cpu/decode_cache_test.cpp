// The decode cache: decoding once per code epoch, the flush after a write to code, code
// marking, uncached packets at the end of a mapping, packets shared by cloned states, the
// execution order of stores, SPMASK sets, unit classes and handler resolution.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/decode.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "shared_data.hpp"

namespace quimbo::cpu {
namespace {

// 32-bit words from the GNU assembler (-march=c674x).
constexpr uint32_t kNop = 0x00000000;
constexpr uint32_t kStwD1 = 0x00900274;     // stw .D1T1 a1,*+a4(0)
constexpr uint32_t kStwD2 = 0x009002f6;     // stw .D2T2 b1,*+b4(0)
constexpr uint32_t kLdwD2 = 0x029002e6;     // ldw .D2T2 *+b4(0),b5
constexpr uint32_t kLdwD1 = 0x02900264;     // ldw .D1T1 *+a4(0),a5
constexpr uint32_t kAddL1 = 0x01882078;     // add .L1 a1,a2,a3
constexpr uint32_t kMpyM2 = 0x01882c82;     // mpy .M2 b1,b2,b3
constexpr uint32_t kStdwD2 = 0x001003c6;    // stdw .D2T2 b1:b0,*+b4(0)
constexpr uint32_t kAddspS1 = 0x01882e18;   // addsp .S1 a1,a2,a3 (a .L-format opcode on .S)
constexpr uint32_t kAddawD2 = 0x118064fe;   // addaw .D2 b15,100,b3 (15-bit constant)
constexpr uint32_t kSubD2 = 0x07bd09c2;     // sub .D2 b15,8,b15
constexpr uint32_t kUndecodable = 0x0000000C | (1u << 28) | (1u << 4);  // 15-bit form, unconditional op 1
// Bit 0 of a word chains the following word into the same execute packet. Wrap every word of a
// packet except its last; a plain last word ends the packet, so {par(a), par(b), c} is one packet
// of three slots.
constexpr uint32_t par(uint32_t w) { return w | 1; }

// Lays the words out low byte first, the order in which the fetch code reads them: 0x01882078
// becomes 78 20 88 01.
std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> b(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i)
    for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
  return b;
}

// A multiple of 32, so the first word of each test image also starts a fetch packet and kCode +
// 0x1C is that packet's last word.
constexpr uint32_t kCode = 0x00100000;

// A memory map with the given words at kCode in a writable mapping, padded to whole packets.
MemoryMap map_with(std::vector<uint32_t> words, bool writable = true) {
  while (words.size() % 8) words.push_back(kNop);
  MemoryMap mem;
  // EXPECT, not ASSERT: the fatal form returns without a value and would not compile in a function
  // that returns a map.
  EXPECT_TRUE(mem.map_region(kCode, bytes_of(words), writable));
  return mem;
}

// A mapping with no marked code pays for one extra decode. The first lookup caches its packet but
// also marks the code range, which moves the epoch; the second sees the moved epoch, flushes and
// decodes again; from then on the epoch is steady and lookups hit.
TEST(DecodeCache, FreshMappingFlushesOnceThenHits) {
  MemoryMap mem = map_with({par(kAddL1), kMpyM2});
  CpuState st;
  // Taken after the mapping is made, so the + 1 below counts only what the first decode does to
  // the epoch.
  const uint64_t epoch0 = mem.code_epoch();

  auto first = decode_packet_cached(st, mem, kCode);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->cached);
  EXPECT_EQ(first->packet->size(), 2u);
  EXPECT_EQ(first->packet->next_pc, kCode + 8);
  EXPECT_EQ(st.decode_misses, 1u);
  EXPECT_EQ(mem.code_epoch(), epoch0 + 1) << "the mapping's first code range moves the epoch";
  ASSERT_TRUE(mem.window());
  EXPECT_EQ(mem.window()->lo, kCode);
  // The marked window covers the whole 32-byte fetch packet, although the execute packet in it is
  // only 8 bytes long.
  EXPECT_EQ(mem.window()->hi, kCode + 0x20);

  auto second = decode_packet_cached(st, mem, kCode);
  ASSERT_TRUE(second);
  EXPECT_EQ(st.decode_flushes, 1u);
  EXPECT_EQ(st.decode_misses, 2u);

  for (int i = 0; i < 3; ++i) {
    auto again = decoded_packet_at(st, mem, kCode);
    ASSERT_TRUE(again);
    // Comparing packets by handle shows that the lookup returned the cached object itself, not an
    // equal one decoded afresh.
    EXPECT_EQ(*again, second->packet);
  }
  EXPECT_EQ(st.decode_flushes, 1u);
  EXPECT_EQ(st.decode_misses, 2u);
}

TEST(DecodeCache, MarkedCodeDecodesOnce) {
  MemoryMap mem = map_with({kAddL1});
  // Marking the range before the first lookup moves the epoch early, so the decode that follows
  // leaves it alone. Without this line the second lookup would flush, as it does for a fresh
  // mapping, and the counts below would be 2 and 1.
  mem.mark_code_range(kCode, kCode + 0x20);
  CpuState st;
  ASSERT_TRUE(decode_packet_cached(st, mem, kCode));
  ASSERT_TRUE(decode_packet_cached(st, mem, kCode));
  EXPECT_EQ(st.decode_misses, 1u);
  EXPECT_EQ(st.decode_flushes, 0u);
}

TEST(DecodeCache, WriteToCodeFlushesAndDecodesTheNewWord) {
  MemoryMap mem = map_with({kAddL1});
  mem.mark_code_range(kCode, kCode + 0x20);
  CpuState st;
  // This handle stays in scope across the write and the flush, so the packet has an owner besides
  // the cache.
  auto before = decoded_packet_at(st, mem, kCode);
  ASSERT_TRUE(before);
  EXPECT_EQ(before.value()->insns[0].op.tag(), OpTag::Alu);

  // The store lands inside the marked range, and that is what makes the next lookup flush. It
  // replaces the ADD by an LDW, so the operation tag tells a stale packet from a fresh one.
  ASSERT_TRUE(mem.write_u32(kCode, kLdwD1));
  auto after = decoded_packet_at(st, mem, kCode);
  ASSERT_TRUE(after);
  EXPECT_EQ(st.decode_flushes, 1u);
  EXPECT_EQ(st.decode_misses, 2u);
  EXPECT_EQ(after.value()->insns[0].op.tag(), OpTag::Load);
  // The packet taken before the write is still alive and unchanged.
  EXPECT_EQ(before.value()->insns[0].op.tag(), OpTag::Alu);
}

TEST(DecodeCache, PacketReachingPastTheMappingIsNotCached) {
  // The last word of the mapping chains into the next fetch packet, which reads as zeros.
  std::vector<uint32_t> w(8, kNop);
  // Word 7 sits at kCode + 0x1C, the last four bytes of the 32-byte mapping. Its chain bit pulls
  // in the word at kCode + 0x20, which gives a packet of two slots with the second outside the
  // mapping.
  w[7] = par(kAddL1);
  MemoryMap mem = map_with(w, false);
  const uint64_t epoch0 = mem.code_epoch();
  CpuState st;
  // Two rounds, because an entry wrongly kept by the first would show up as a cached result in the
  // second.
  for (int i = 0; i < 2; ++i) {
    auto r = decode_packet_cached(st, mem, kCode + 0x1C);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->cached);
    EXPECT_EQ(r->packet->size(), 2u);
  }
  EXPECT_TRUE(st.decode_cache.empty());
  // An uncached decode does not count as a miss, and it neither marks code nor moves the epoch, so
  // running such a packet repeatedly does not flush the packets that are cached.
  EXPECT_EQ(st.decode_misses, 0u);
  EXPECT_EQ(mem.code_epoch(), epoch0);
  EXPECT_FALSE(mem.window());
}

TEST(DecodeCache, FetchFaultIsReturnedAndNothingCached) {
  MemoryMap mem = map_with({kNop});
  CpuState st;
  // Here the packet's first word is already unmapped, so the fetch faults with that address. That
  // differs from a packet which starts in mapped memory and only runs on past its end.
  auto r = decode_packet_cached(st, mem, 0x00400000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CpuFault::mem(0x00400000, "unmapped read"));
  EXPECT_TRUE(st.decode_cache.empty());
}

TEST(DecodeCache, CloneSharesPacketsAndOutlivesTheOriginal) {
  MemoryMap mem = map_with({par(kAddL1), kMpyM2});
  mem.mark_code_range(kCode, kCode + 0x20);
  // Held by pointer so that the original state can be destroyed halfway through the test while the
  // clone lives on.
  auto st = std::make_unique<CpuState>();
  ASSERT_TRUE(decode_packet_cached(*st, mem, kCode));
  // A raw pointer on purpose: it adds no reference, so the counts below are those of the caches
  // alone. It stays valid only as long as one of the caches keeps the packet.
  const DecodedPacket* p = st->decode_cache.at(kCode).get();
  EXPECT_EQ(p->refs, 1u);

  CpuState clone = st->clone();
  ASSERT_EQ(clone.decode_cache.size(), 1u);
  EXPECT_EQ(clone.decode_cache.at(kCode).get(), p) << "the clone shares the packet";
  EXPECT_EQ(p->refs, 2u);

  // Destroying the original drops its reference, taking the count from 2 to 1. The clone's share
  // keeps the packet alive, which is why p may still be read.
  st.reset();
  EXPECT_EQ(p->refs, 1u);
  auto again = decode_packet_cached(clone, mem, kCode);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->packet.get(), p);
  EXPECT_EQ(p->next_pc, kCode + 8);
  EXPECT_EQ(p->insns[1].op.tag(), OpTag::Mpy);
  // The single miss is the one the original made before cloning; the counter came along with the
  // state, and the clone's own lookup was a hit.
  EXPECT_EQ(clone.decode_misses, 1u);
}

// A word that does not decode does not fail the packet. Its slot is resolved to a handler that
// returns the decode fault when run, so the fault appears at execution, and the other slots of the
// packet keep their normal class.
TEST(DecodeCache, UndecodableSlotIsCachedAndRaisesItsFault) {
  MemoryMap mem = map_with({par(kAddL1), kUndecodable});
  mem.mark_code_range(kCode, kCode + 0x20);
  CpuState st;
  auto r = decode_packet_cached(st, mem, kCode);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cached);
  const ResolvedInsn& bad = r->packet->insns[1];
  EXPECT_EQ(bad.cls, InsnClass::Unimplemented);
  // The fault names the address of the slot itself, kCode + 4, not the start of the packet.
  const CpuFault expected = CpuFault::decode(kCode + 4, kUndecodable, "opcode not in implemented subset");
  EXPECT_EQ(bad.fault(), expected);
  auto run = bad.handler(st, mem, bad);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), expected);
  EXPECT_EQ(r->packet->insns[0].cls, InsnClass::Ordinary);
}

std::vector<FetchSlot> slots_of(const std::vector<uint32_t>& words) {
  const std::vector<uint8_t> b = bytes_of(words);
  std::vector<uint8_t> padded = b;
  // 64 bytes are two fetch packets, so a chain bit in the last word of the first one still has
  // zero words to run into.
  padded.resize(64, 0);
  auto p = fetch_execute_packet(CodeBytes{kCode, padded}, kCode);
  EXPECT_TRUE(p);
  return {p->slots.begin(), p->slots.end()};
}

// Other slots come first in program order, then the .D1 store, then the .D2 store, so a load in
// the packet reads memory as it was before the packet's stores. For STDW .D2, ADD, STW .D1 the ADD
// in slot 1 leads, slot 2 follows as the .D1 store, and slot 0 ends: {1, 2, 0}. When the result
// equals program order, no order is returned.
TEST(DecodeCache, StoresRunLastD1BeforeD2) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    std::vector<uint8_t> order;  // empty: program order
  };
  const Case cases[] = {
      {"STW .D1, LDW .D2, ADD .L1", {par(kStwD1), par(kLdwD2), kAddL1}, {1, 2, 0}},
      {"STW .D2, STW .D1", {par(kStwD2), kStwD1}, {1, 0}},
      {"STDW .D2, ADD, STW .D1", {par(kStdwD2), par(kAddL1), kStwD1}, {1, 2, 0}},
      {"stores already last", {par(kAddL1), par(kStwD1), kStwD2}, {}},
      {"no stores", {par(kAddL1), par(kLdwD1), kMpyM2}, {}},
      {"an undecodable word keeps its place", {par(kStwD1), kUndecodable}, {1, 0}},
  };
  for (const Case& c : cases) {
    const auto order = packet_exec_order(slots_of(c.words));
    if (c.order.empty()) {
      EXPECT_FALSE(order) << c.what;
      continue;
    }
    ASSERT_TRUE(order) << c.what;
    // Only as many entries as the packet has slots are compared; whatever the returned order holds
    // beyond them is ignored.
    EXPECT_EQ(std::vector<uint8_t>(order->begin(), order->begin() + c.order.size()), c.order) << c.what;
  }
  EXPECT_FALSE(packet_exec_order({}));
}

TEST(DecodeCache, CompactStackStoreRunsWithTheStores) {
  // Header packet: stdw .D2T1 a5:a4,*b15--(8) || ldw .D2T1 *+b15(4) ... the load reads the
  // stack as it was before the store.
  const uint32_t header = 0xE0000000 | (0x01u << 21) | 0x1;  // word 0 compact; p-bit 0
  const uint32_t word0 = 0x8277u | (0xDC8Du << 16);          // stdw b15-- ; ldw .D2T2 *+b15(4),b0 (B15 form)
  // The header has to be the eighth word of the fetch packet, hence the six NOPs between it and
  // the compact word.
  const auto order = packet_exec_order(slots_of({word0, kNop, kNop, kNop, kNop, kNop, kNop, header}));
  ASSERT_TRUE(order);
  // The low halfword of word 0 is slot 0 and the high one slot 1, so the load in slot 1 goes ahead
  // of the store in slot 0.
  EXPECT_EQ((*order)[0], 1);
  EXPECT_EQ((*order)[1], 0);
}

TEST(DecodeCache, SpmaskMarksTheSlotsOfItsUnits) {
  // SPMASK D1, M2 || ADD .L1 || LDW .D1 || MPY .M2 || STW .D2
  const uint32_t spmask = 0x00030000 | ((0x10u | 0x80u) << 18);
  MemoryMap mem = map_with({par(spmask), par(kAddL1), par(kLdwD1), par(kMpyM2), kStwD2});
  CpuState st;
  auto r = decode_packet_cached(st, mem, kCode);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packet->insns[0].op.tag(), OpTag::SpMask);
  // The result is a set of slot numbers, not of units. The mask bits 0x10 and 0x80 name D1 and M2,
  // which are the LDW in slot 2 and the MPY in slot 3; the ADD on L1 and the STW on D2 stay
  // unmarked.
  EXPECT_EQ(r->packet->masked, (1u << 2) | (1u << 3));
}

TEST(DecodeCache, CompactSpmaskInTheFixture) {
  const auto path = test::repo_fixtures_dir() / "compact" / "packets.bin";
  QUIMBO_REQUIRE_PATH(path);
  const std::vector<unsigned char> bin = test::read_file(path);
  // 0x8E: spmask D1 || lddw .D1T1 *+a5(24),a7:a6 || nop 1
  auto p = decode_packet(CodeBytes{0, bin}, 0x8E);
  ASSERT_TRUE(p);
  // The packet starts at a halfword address and its slots are counted from there, so bit 1 below
  // is the LDDW whatever its place in the fetch packet.
  ASSERT_EQ(p.value()->size(), 3u);
  EXPECT_EQ(p.value()->masked, 1u << 1);
  EXPECT_EQ(p.value()->insns[1].op.tag(), OpTag::LdDw);
  EXPECT_EQ(p.value()->insns[1].cls, InsnClass::Load);
}

// The unit and side come from the raw encoding, without a decoded instruction. Side 0 is unit 1
// and side 1 is unit 2; for memory accesses it is the side of the base register, not of the data.
// Words that occupy no unit, such as NOP and the loop-buffer instructions, give no value.
TEST(DecodeCache, SlotOrderClassFromTheEncoding) {
  struct Case {
    uint32_t word;
    bool compact;
    std::optional<UnitSide> expected;
    const char* what;
  };
  const Case cases[] = {
      {kAddL1, false, UnitSide{FuncUnit::L, 0}, "add .L1"},
      {kMpyM2, false, UnitSide{FuncUnit::M, 1}, "mpy .M2"},
      {kLdwD2, false, UnitSide{FuncUnit::D, 1}, "ldw .D2T2"},
      {0x00900276, false, UnitSide{FuncUnit::D, 0}, "stw .D1T2: the base's side"},
      {kAddspS1, false, UnitSide{FuncUnit::S, 0}, "addsp .S1 in the .L encoding"},
      {kAddawD2, false, UnitSide{FuncUnit::D, 1}, "addaw .D2 b15 15-bit"},
      {kSubD2, false, UnitSide{FuncUnit::D, 1}, "sub .D2"},
      {0x00034000, false, std::nullopt, "spkernel"},
      {0x0003E000, false, std::nullopt, "sploop"},
      {0x00004000, false, std::nullopt, "nop 3"},
      {0x01bc54f6, false, UnitSide{FuncUnit::D, 1}, "stw b15--"},
      {0x2130, true, UnitSide{FuncUnit::L, 0}, "compact add .L1"},
      {0x31F7, true, UnitSide{FuncUnit::D, 1}, "compact stw .D2 b15--"},
      {0xDC0C, true, UnitSide{FuncUnit::D, 1}, "compact ldw *+b15, bit 0 clear"},
      {0x60EC, true, UnitSide{FuncUnit::D, 0}, "compact ldw .D1 pointer"},
      {0x2A06, true, UnitSide{FuncUnit::L, 0}, "compact mv .L1"},
      {0x0016, true, UnitSide{FuncUnit::D, 0}, "compact mv .D1"},
      {0x000E, true, UnitSide{FuncUnit::S, 0}, "compact mv .S1"},
      {0x293E, true, UnitSide{FuncUnit::M, 0}, "compact mpyh .M1"},
      {0xA1EF, true, UnitSide{FuncUnit::S, 1}, "compact bnop .S2 b3"},
      {0x0C6E, true, std::nullopt, "compact nop"},
      {0x0CE6, true, std::nullopt, "compact sploop"},
      {0x1C66, true, std::nullopt, "compact spkernel"},
      {0x6C66, true, std::nullopt, "compact spmask"},
  };
  for (const Case& c : cases) {
    // Having header bits at all is what marks a slot as compact, even when every field in them is
    // zero; a 32-bit word passes no value.
    const auto bits = c.compact ? std::optional<CompactBits>(CompactBits{}) : std::nullopt;
    EXPECT_EQ(slot_order_class(c.word, bits), c.expected) << c.what;
  }
}

// Resolution may give a slot a handler fixed to its operands in place of its family's: run on
// the same state and memory, the two leave the same registers, writes in flight and memory.
void expect_family_effect(const ResolvedInsn& r, Handler family, const char* what) {
  constexpr uint32_t kData = 0x00200000;
  struct Run {
    CpuState st;
    MemoryMap mem;
    bool ok = false;
  };
  // Each run gets a state and memory of its own with identical contents, and both handlers receive
  // the same resolved instruction, so any difference afterwards comes from the handler.
  const auto run = [&](Handler h) {
    auto out = std::make_unique<Run>();
    EXPECT_TRUE(out->mem.map_region(kData, std::vector<uint8_t>(0x1000, 0x5A), true));
    // Every register holds a distinct address, aligned to 8, inside the data mapping: register 0
    // gets kData + 0x100 and register 63 gets kData + 0x2F8. Any of them can therefore serve as a
    // base, for double words too.
    for (unsigned i = 0; i < 64; ++i) out->st.regs[i] = kData + 0x100 + 8 * i;
    out->st.cycle = 10;
    out->ok = h(out->st, out->mem, r).has_value();
    return out;
  };
  const auto chosen = run(r.handler), general = run(family);
  // Success is compared, not required. In stw a1,*-a4[a2] the index register holds a whole
  // address, so the access may well fail; the two handlers then have to fail alike.
  EXPECT_EQ(chosen->ok, general->ok) << what;
  EXPECT_EQ(chosen->st.regs, general->st.regs) << what;
  EXPECT_EQ(chosen->st.pending.view(), general->st.pending.view()) << what;
  for (uint32_t a = kData; a < kData + 0x1000; a += 4)
    ASSERT_EQ(*chosen->mem.read_u32(a), *general->mem.read_u32(a)) << what << " at " << a;
}

TEST(DecodeCache, ResolutionChoosesHandlerClassAndOperands) {
  struct Case {
    uint32_t word;
    HandlerId handler;
    InsnClass cls;
    const char* what;
  };
  const Case cases[] = {
      {kAddL1, HandlerId::LUnit, InsnClass::Ordinary, "add .L1"},
      {kAddspS1, HandlerId::SUnit, InsnClass::Ordinary, "addsp .S1"},
      {kMpyM2, HandlerId::MUnit, InsnClass::Ordinary, "mpy .M2"},
      {kLdwD1, HandlerId::Load, InsnClass::Load, "ldw"},
      {kStwD1, HandlerId::Store, InsnClass::Ordinary, "stw"},
      {kStdwD2, HandlerId::DoubleStore, InsnClass::Ordinary, "stdw"},
      {kSubD2, HandlerId::DUnit, InsnClass::Ordinary, "sub .D2"},
      {kAddawD2, HandlerId::DUnit, InsnClass::Ordinary, "addaw"},
      {0x00004000, HandlerId::Nop, InsnClass::Ordinary, "nop 3"},
      {0x0003E000, HandlerId::SpLoop, InsnClass::Ordinary, "sploop"},
      // Forms with write-back, register offsets, half-words and pairs, and float binaries.
      {0x02903664, HandlerId::Load, InsnClass::Load, "ldw *a4++[1],a5"},
      {0x00904874, HandlerId::Store, InsnClass::Ordinary, "stw a1,*-a4[a2]"},
      {0x029054c6, HandlerId::Load, InsnClass::Load, "ldh *b4--[2],b5"},
      {0x03103764, HandlerId::DoubleLoad, InsnClass::Load, "lddw *a4++[1],a7:a6"},
      {0x01883e00, HandlerId::MpySp, InsnClass::Ordinary, "mpysp .M1X a1,b2,a3"},
      {0x01882238, HandlerId::LUnit, InsnClass::Ordinary, "subsp .L1 a1,a2,a3"},
  };
  for (const Case& c : cases) {
    auto insn = decode_instruction(c.word, 0x40, std::nullopt);
    ASSERT_TRUE(insn) << c.what;
    const ResolvedInsn r = resolve_insn(*insn, 0x40, c.word);
    // The id names the handler family, while r.handler is the function that will run and may be a
    // narrower one. That is why the effect of the two is compared as well.
    EXPECT_EQ(r.handler_id, c.handler) << c.what;
    EXPECT_EQ(r.cls, c.cls) << c.what;
    expect_family_effect(r, handler_of(c.handler), c.what);
  }
  // The operand layout of the hot families.
  auto nop = resolve_insn(*decode_instruction(0x00004000, 0, std::nullopt));
  // NOP 3 takes three cycles, one of which is the packet's own, leaving two idle.
  EXPECT_EQ(nop.layout.idle, 2);
  EXPECT_STREQ(nop.text, "NOP");
  auto ld = resolve_insn(*decode_instruction(0x02904264, 0, std::nullopt));  // ldw *+a4(8),a5
  EXPECT_EQ(ld.layout.kind, 4);
  EXPECT_EQ(ld.layout.base, 4);
  EXPECT_EQ(ld.layout.reg, 5);
  // The offset is kept in elements, not bytes: 8 bytes are 2 words.
  EXPECT_EQ(ld.layout.offset, 2u);
  EXPECT_EQ(ld.layout.mode, 1);
  auto ldndw = resolve_insn(*decode_instruction(0x2D9C, 0, CompactBits{0, 0, 0, 0, 4}));
  // The unaligned LDNDW shares its handler with LDDW; the aligned flag in the layout is what tells
  // them apart.
  EXPECT_EQ(ldndw.handler_id, HandlerId::DoubleLoad);
  EXPECT_EQ(ldndw.layout.kind, 8) << "the pointer steps by double words";
  EXPECT_FALSE(ldndw.layout.aligned);
  // The unit decides for the integer and float families; MPYSP has its own handler.
  Insn alu_m{op::Alu{AluKind::Add, Rrr{1, 2, 3, Side::A, false, FuncUnit::M}}};
  // An ADD on .M is built by hand here to reach the fallback: a unit that does not carry the
  // operation resolves to the handler without effect, not to a null one.
  EXPECT_EQ(resolve_insn(alu_m).handler_id, HandlerId::NoEffect);
  Insn cvt_d{op::FloatCvt{FloatCvtKind::IntSp, 1, 0, 2, Side::A, false, FuncUnit::D}};
  EXPECT_EQ(resolve_insn(cvt_d).handler_id, HandlerId::NoEffect);
  Insn mpysp{op::FloatBin{FloatBinKind::MpySp, 1, 2, 3, Side::B, true, FuncUnit::M}};
  const ResolvedInsn m = resolve_insn(mpysp);
  EXPECT_EQ(m.handler_id, HandlerId::MpySp);
  EXPECT_EQ(m.layout.src1, 1);
  EXPECT_EQ(m.layout.src2, 2);
  EXPECT_EQ(m.layout.reg, 3);
  EXPECT_TRUE(m.layout.cross);
  Insn pred{op::Mvk{3, 7, Side::B}, 1, 4};
  const ResolvedInsn p = resolve_insn(pred);
  EXPECT_EQ(p.pred_z, 1);
  EXPECT_EQ(p.pred_creg, 4);
  EXPECT_EQ(p.layout.cst, 7);
}

TEST(DecodeCache, EveryOperationHasAHandler) {
  for (size_t t = 0; t < kOpCount; ++t) {
    const HandlerRule& rule = handler_rule(static_cast<OpTag>(t));
    // Only rules of the fixed kind name their handler directly. The others choose among handlers
    // by operand, and the loop over the ids below checks that each handler exists.
    if (rule.kind == HandlerRule::Kind::Fixed) {
      EXPECT_NE(handler_of(rule.fixed), nullptr) << kOpNames[t];
    }
  }
  for (size_t id = 0; id < kHandlerCount; ++id) {
    EXPECT_NE(handler_of(static_cast<HandlerId>(id)), nullptr) << handler_name(static_cast<HandlerId>(id));
  }
  EXPECT_STREQ(handler_name(HandlerId::Load), "load handler");
}

}  // namespace
}  // namespace quimbo::cpu
