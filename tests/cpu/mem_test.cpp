#include "cpu/mem/memory_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace quimbo::cpu {
namespace {

std::vector<uint8_t> counting_bytes(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(start + i);
  return v;
}

// Reads of width w at a, as one value or the fault.
MemResult<uint32_t> read_w(const MemoryMap& m, uint32_t a, int w) {
  switch (w) {
    case 1: {
      auto r = m.read_u8(a);
      if (!r) return std::unexpected(r.error());
      return *r;
    }
    case 2: {
      auto r = m.read_u16(a);
      if (!r) return std::unexpected(r.error());
      return *r;
    }
    default: return m.read_u32(a);
  }
}

MemResult<void> write_w(MemoryMap& m, uint32_t a, uint32_t v, int w) {
  switch (w) {
    case 1: return m.write_u8(a, v);
    case 2: return m.write_u16(a, v);
    default: return m.write_u32(a, v);
  }
}

TEST(MemoryMap, NewMapsTakeDistinctGrowingLayoutIds) {
  MemoryMap a;
  MemoryMap b;
  EXPECT_NE(a.layout_id(), 0u);
  EXPECT_GT(b.layout_id(), a.layout_id());
  EXPECT_EQ(a.code_epoch(), 0u);
  EXPECT_FALSE(a.window().has_value());
  EXPECT_FALSE(a.lenient());
  EXPECT_EQ(a.probes(), nullptr);
  EXPECT_TRUE(a.mappings().empty());
  const uint64_t before = a.layout_id();
  ASSERT_TRUE(a.map_zeroed(0x1000, 16));
  EXPECT_GT(a.layout_id(), before);
  // Writes, aliases and lenient changes keep the layout.
  const uint64_t mapped = a.layout_id();
  ASSERT_TRUE(a.write_u32(0x1000, 1));
  a.set_lenient(true);
  EXPECT_EQ(a.layout_id(), mapped);
}

TEST(MemoryMap, LayoutIdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      MemoryMap base;
      for (int i = 0; i < kEach; ++i) {
        if (i % 2)
          ids[t].push_back(clone_memory(base).layout_id());
        else
          ids[t].push_back(take_layout_id());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<uint64_t> all;
  for (const auto& v : ids) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each taker sees growing ids
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_NE(all.front(), 0u);
}

TEST(MemoryMap, LittleEndianAtEveryWidth) {
  MemoryMap m;
  ASSERT_TRUE(m.map_region(0x8000, {0x11, 0x22, 0x33, 0x44, 0x55}, true));
  EXPECT_EQ(*m.read_u8(0x8001), 0x22);
  EXPECT_EQ(*m.read_u16(0x8001), 0x3322);
  EXPECT_EQ(*m.read_u32(0x8001), 0x55443322u);
  EXPECT_EQ(*m.read_fetch_word(0x8000), 0x44332211u);
  ASSERT_TRUE(m.write_u16(0x8000, 0xABCDEF01));  // only the low half is stored
  EXPECT_EQ(*m.read_u32(0x8000), 0x4433EF01u);
  ASSERT_TRUE(m.write_u8(0x8003, 0x1FF));
  EXPECT_EQ(*m.read_u32(0x8000), 0xFF33EF01u);
}

// Accesses that run past a mapping's end: never served by two mappings, never wrapped.
TEST(MemoryMap, AccessesAcrossMappingEndsAndTheTopOfTheAddressSpace) {
  MemoryMap m;
  ASSERT_TRUE(m.map_region(0x1000, counting_bytes(0x100), true));
  ASSERT_TRUE(m.map_region(0x1100, counting_bytes(0x100), true));  // directly adjacent
  ASSERT_TRUE(m.map_zeroed(0x0, 0x100));                           // something at 0
  ASSERT_TRUE(m.map_region(0xFFFFE000, counting_bytes(0x2000, 7), true));  // ends at 2^32

  struct Case {
    uint32_t addr;
    int width;
    bool ok;
  };
  const Case cases[] = {
      {0x10FC, 4, true},  {0x10FE, 4, false}, {0x10FF, 2, false}, {0x10FF, 1, true},
      {0x10FD, 4, false}, {0x1100, 4, true},  {0x11FE, 2, true},  {0x11FF, 2, false},
      {0xFFFFFFFC, 4, true}, {0xFFFFFFFD, 4, false}, {0xFFFFFFFE, 4, false},
      {0xFFFFFFFF, 4, false}, {0xFFFFFFFE, 2, true}, {0xFFFFFFFF, 2, false},
      {0xFFFFFFFF, 1, true}, {0xFFFFDFFF, 1, false}, {0xFFFFDFFE, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " w" << c.width);
    // Twice each: once through the lookup, once with the last hit warm.
    for (int pass = 0; pass < 2; ++pass) {
      auto r = read_w(m, c.addr, c.width);
      EXPECT_EQ(r.has_value(), c.ok);
      if (!r) {
        EXPECT_EQ(r.error(), CpuFault::mem(c.addr, kUnmappedRead));
      }
      auto w = write_w(m, c.addr, 0, c.width);
      EXPECT_EQ(w.has_value(), c.ok);
      if (!w) {
        EXPECT_EQ(w.error(), CpuFault::mem(c.addr, kUnmappedWrite));
      }
    }
    EXPECT_EQ(m.range_mapped(c.addr, c.width), c.ok);
  }
  // The bytes at 0 were never touched by a wrapped access.
  for (uint32_t a = 0; a < 4; ++a) EXPECT_EQ(*m.read_u8(a), 0);
  EXPECT_TRUE(m.range_mapped(0xFFFFE000, 0x2000));
  EXPECT_FALSE(m.range_mapped(0xFFFFE000, 0x2001));
  EXPECT_FALSE(m.range_mapped(0x1000, 0x101));  // spans the two adjacent mappings
}

TEST(MemoryMap, FetchPastTheEndOfAMappingReadsZeroForThirtyTwoBytes) {
  MemoryMap m;
  ASSERT_TRUE(m.map_region(0x2000, counting_bytes(0x40, 1), false));
  const uint32_t end = 0x2040;
  EXPECT_EQ(*m.read_fetch_word(end - 4), 0x403F3E3Du);
  EXPECT_EQ(*m.read_fetch_word(end), 0u);
  EXPECT_EQ(*m.read_fetch_word(end + 28), 0u);
  EXPECT_EQ(*m.read_fetch_word(end + 31), 0u);
  EXPECT_EQ(m.read_fetch_word(end + 32).error(), CpuFault::mem(end + 32, kUnmappedRead));
  // Data reads have no such slack.
  EXPECT_EQ(m.read_u32(end).error(), CpuFault::mem(end, kUnmappedRead));

  m.set_lenient(true);
  EXPECT_EQ(*m.read_fetch_word(end + 32), 0u);
  const ProbeLog* p = m.probes();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->lenient_reads, 1u);
  EXPECT_EQ(p->last_lenient, std::optional<uint32_t>(end + 32));
  EXPECT_EQ(p->probe_counts.at({end + 32, false}), 1u);
  // A mapping that ends at 2^32 has no slack past the top.
  MemoryMap top;
  ASSERT_TRUE(top.map_zeroed(0xFFFFFF00, 0x100));
  EXPECT_FALSE(top.read_fetch_word(0x10).has_value());
}

TEST(MemoryMap, OverlappingRegionsAreRefusedAndOutOfOrderOnesAreFound) {
  MemoryMap m;
  ASSERT_TRUE(m.map_region(0x5000, counting_bytes(0x100, 0x50), true));
  ASSERT_TRUE(m.map_region(0x3000, counting_bytes(0x100, 0x30), true));
  ASSERT_TRUE(m.map_region(0x9000, counting_bytes(0x100, 0x90), true));
  ASSERT_TRUE(m.map_region(0x4000, counting_bytes(0x100, 0x40), true));
  ASSERT_TRUE(m.map_region(0x4100, counting_bytes(0x10, 0x41), true));  // adjacent is fine

  struct Case {
    uint32_t base;
    size_t size;
  };
  const Case refused[] = {{0x5000, 0x100}, {0x5000, 1}, {0x4FFF, 2}, {0x50FF, 0x10},
                          {0x2000, 0x8000}, {0x5080, 4}};
  const uint64_t layout = m.layout_id();
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base);
    auto r = m.map_region(c.base, std::vector<uint8_t>(c.size), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CpuFault::mem(c.base, kRegionOverlaps));
    EXPECT_STREQ(r.error().reason(), "region overlaps an existing mapping");
  }
  EXPECT_EQ(m.layout_id(), layout);  // a refused mapping changes nothing
  ASSERT_EQ(m.mappings().size(), 5u);
  for (size_t i = 1; i < m.mappings().size(); ++i)
    EXPECT_LT(m.mappings()[i - 1].base, m.mappings()[i].base);
  EXPECT_EQ(*m.read_u8(0x3010), 0x40);
  EXPECT_EQ(*m.read_u8(0x9001), 0x91);
  EXPECT_EQ(*m.read_u8(0x4005), 0x45);
  EXPECT_EQ(*m.read_u8(0x4101), 0x42);
  EXPECT_EQ(*m.read_u8(0x5000), 0x50);
  EXPECT_FALSE(m.read_u8(0x2FFF));
  EXPECT_FALSE(m.read_u8(0x4110));
}

// The lookup caches point into mapping buffers: a new mapping that shifts indices, a moved map
// and a clone must never serve stale or foreign bytes.
TEST(MemoryMap, CachedMappingsSurviveLayoutChangesMovesAndClones) {
  MemoryMap m;
  ASSERT_TRUE(m.map_region(0x9000, counting_bytes(0x100, 0x90), true));
  EXPECT_EQ(*m.read_u32(0x9000), 0x93929190u);  // warms the read cache
  ASSERT_TRUE(m.write_u32(0x9004, 0xAABBCCDD));  // warms the write cache
  ASSERT_TRUE(m.map_region(0x1000, counting_bytes(0x100, 0x10), true));  // lands at index 0
  EXPECT_EQ(*m.read_u32(0x9004), 0xAABBCCDDu);
  EXPECT_EQ(*m.read_u8(0x1001), 0x11);
  ASSERT_TRUE(m.write_u32(0x1000, 7));
  EXPECT_EQ(*m.read_u32(0x9000), 0x93929190u);

  MemoryMap moved(std::move(m));
  EXPECT_EQ(*moved.read_u32(0x1000), 7u);
  ASSERT_TRUE(moved.write_u32(0x9000, 1));

  MemoryMap copy = clone_memory(moved);
  ASSERT_TRUE(copy.write_u32(0x9000, 2));  // hits the clone's own cached mapping
  EXPECT_EQ(*moved.read_u32(0x9000), 1u);
  {
    MemoryMap gone = std::move(moved);
  }
  EXPECT_EQ(*copy.read_u32(0x9000), 2u);
  EXPECT_EQ(*copy.read_u32(0x1000), 7u);
}

// Code that cycles through more mappings than are cached: every value lands where it belongs.
TEST(MemoryMap, CyclingThroughManyMappingsKeepsEveryValueInPlace) {
  MemoryMap m;
  constexpr uint32_t kMaps = 6;
  for (uint32_t i = 0; i < kMaps; ++i) ASSERT_TRUE(m.map_zeroed(0x10000 * (i + 1), 0x100));
  std::map<uint32_t, uint32_t> model;
  for (uint32_t round = 0; round < 3; ++round) {
    for (uint32_t step = 0; step < 4 * kMaps; ++step) {
      const uint32_t i = (step * 5 + round) % kMaps;  // irregular order
      const uint32_t a = 0x10000 * (i + 1) + 4 * (step % 8);
      ASSERT_TRUE(m.write_u32(a, a ^ round));
      model[a] = a ^ round;
      EXPECT_EQ(*m.read_u32(a), a ^ round);
      EXPECT_EQ(*m.read_u16(a + 2), (a ^ round) >> 16);
    }
  }
  for (auto [a, v] : model) {
    EXPECT_EQ(*m.read_u32(a), v);
    EXPECT_EQ(*m.read_fetch_word(a), v);
  }
}

TEST(MemoryMap, FixedAliasReadsAndWritesItsTarget) {
  MemoryMap m;
  ASSERT_TRUE(m.map_zeroed(0x20000000, 0x200000));  // covers the whole alias target
  ASSERT_TRUE(m.write_u32(0x20100010, 0xCAFEF00D));
  ASSERT_TRUE(m.add_fixed_alias());
  ASSERT_EQ(m.aliases().size(), 1u);
  EXPECT_EQ(m.aliases()[0], (MemAlias{0x100000, 0xC0100000, 0x20100000}));

  EXPECT_EQ(*m.read_u32(0xC0100010), 0xCAFEF00Du);
  EXPECT_EQ(*m.read_u16(0xC0100012), 0xCAFE);
  ASSERT_TRUE(m.write_u32(0xC01FFFFC, 0x12345678));
  EXPECT_EQ(*m.read_u32(0x201FFFFC), 0x12345678u);
  ASSERT_TRUE(m.write_words(0xC0100100, std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(*m.read_u32(0x20100104), 2u);
  // Fetch does not see the alias; the fault names the address that was passed.
  EXPECT_EQ(m.read_fetch_word(0xC0100010).error(), CpuFault::mem(0xC0100010, kUnmappedRead));
  // An access only partly inside the alias source is not translated.
  EXPECT_EQ(m.read_u32(0xC01FFFFE).error(), CpuFault::mem(0xC01FFFFE, kUnmappedRead));
  EXPECT_EQ(m.write_u16(0xC01FFFFF, 0).error(), CpuFault::mem(0xC01FFFFF, kUnmappedWrite));
  EXPECT_FALSE(m.range_mapped(0xC0100000, 4));
}

// A mapping added later across the alias source is shadowed there, also once it is cached.
TEST(MemoryMap, FixedAliasWinsOverAMappingUnderItsSource) {
  MemoryMap m;
  ASSERT_TRUE(m.map_zeroed(0x20100000, 0x100000));
  ASSERT_TRUE(m.write_u32(0x20100000, 0x7A7A7A7A));
  ASSERT_TRUE(m.add_fixed_alias());
  ASSERT_TRUE(m.map_region(0xC00FFF00, std::vector<uint8_t>(0x200, 0x11), true));
  EXPECT_EQ(*m.read_u32(0xC00FFF00), 0x11111111u);  // outside the source: this mapping
  ASSERT_TRUE(m.write_u32(0xC00FFF04, 0x22222222));
  EXPECT_EQ(*m.read_u32(0xC0100000), 0x7A7A7A7Au);  // inside: the alias target
  ASSERT_TRUE(m.write_u32(0xC0100000, 0x33333333));
  EXPECT_EQ(*m.read_u32(0x20100000), 0x33333333u);
}

// Once an aliased access has been served, the lookup caches serve the alias source straight from
// the target's bytes: what they do must still be what translating does, for code, watches and
// read-only targets.
TEST(MemoryMap, CachedAliasAccessesKeepCodeEpochWatchesAndReadOnly) {
  MemoryMap m;
  ASSERT_TRUE(m.map_zeroed(0x20100000, 0x100000));
  ASSERT_TRUE(m.add_fixed_alias());
  for (int i = 0; i < 3; ++i) {  // warm the read and write caches on the alias
    ASSERT_TRUE(m.write_u32(0xC0100200 + 4 * i, 0x100 + i));
    EXPECT_EQ(*m.read_u32(0xC0100200 + 4 * i), 0x100u + i);
  }
  EXPECT_EQ(*m.read_u32(0x20100204), 0x101u);
  EXPECT_EQ(*m.read_u16(0xC01FFFFE), 0u);  // the last half-word of the source
  EXPECT_EQ(m.read_u32(0xC01FFFFE).error(), CpuFault::mem(0xC01FFFFE, kUnmappedRead));  // runs past it

  // Code in the target: a store through the alias over it moves the epoch, one beside it not.
  m.mark_code_range(0x20100100, 0x20100120);
  const uint64_t epoch = m.code_epoch();
  ASSERT_TRUE(m.write_u32(0xC0100200, 1));
  EXPECT_EQ(m.code_epoch(), epoch);
  ASSERT_TRUE(m.write_u32(0xC0100104, 2));
  EXPECT_EQ(m.code_epoch(), epoch + 1);
  ASSERT_TRUE(m.write_u8(0xC010011F, 3));
  EXPECT_EQ(m.code_epoch(), epoch + 2);
  ASSERT_TRUE(m.write_u8(0xC0100120, 3));
  EXPECT_EQ(m.code_epoch(), epoch + 2);
  EXPECT_EQ(*m.read_u32(0x20100104), 2u);

  // A watch on the target word counts the reads made through the alias.
  m.watch_read(0x20100208);
  const std::vector<WatchCount> base = m.watch_report();
  (void)m.read_u32(0xC0100208);
  (void)m.read_u32(0xC0100208);
  const std::vector<WatchDelta> d = m.watch_counts(base);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].addr, 0x20100208u);
  EXPECT_EQ(d[0].reads, 2u);

  // A read-only target refuses the store also after aliased reads were cached.
  MemoryMap ro;
  ASSERT_TRUE(ro.map_region(0x20100000, std::vector<uint8_t>(0x100000, 0x5A), false));
  ASSERT_TRUE(ro.add_fixed_alias());
  EXPECT_EQ(*ro.read_u32(0xC0100010), 0x5A5A5A5Au);
  EXPECT_EQ(*ro.read_u32(0xC0100014), 0x5A5A5A5Au);
  EXPECT_EQ(ro.write_u32(0xC0100010, 1).error(), CpuFault::mem(0xC0100010, kWriteReadOnly));
  EXPECT_EQ(*ro.read_u32(0xC0100010), 0x5A5A5A5Au);
}

// Block reads and block writes take the cache only where single accesses would: inside one
// cached mapping that nothing watches, writable for a write; through the alias as through its
// target, moving the code epoch over code.
TEST(MemoryMap, BlockAccessesTakeTheCacheOnlyWhereSingleAccessesWould) {
  MemoryMap m;
  ASSERT_TRUE(m.map_zeroed(0x20100000, 0x100000));
  ASSERT_TRUE(m.map_region(0x20200000, std::vector<uint8_t>(0x100, 0x5A), false));
  ASSERT_TRUE(m.add_fixed_alias());
  std::vector<uint32_t> out(4, 7);
  EXPECT_FALSE(m.read_cached_words(0x20100000, out));  // nothing cached yet
  EXPECT_EQ(out, std::vector<uint32_t>(4, 7));

  // Warm both caches on the alias, then write and read a block through it.
  ASSERT_TRUE(m.write_u32(0xC0100000, 1));
  EXPECT_EQ(*m.read_u32(0xC0100000), 1u);
  m.mark_code_range(0x20100108, 0x2010010C);
  const uint64_t epoch = m.code_epoch();
  ASSERT_TRUE(m.write_words(0xC0100100, std::vector<uint32_t>{10, 11, 12, 13}));
  EXPECT_EQ(m.code_epoch(), epoch + 1);
  ASSERT_TRUE(m.write_words(0xC0100110, std::vector<uint32_t>{14}));
  EXPECT_EQ(m.code_epoch(), epoch + 1);
  ASSERT_TRUE(m.read_cached_words(0xC0100100, out));
  EXPECT_EQ(out, (std::vector<uint32_t>{10, 11, 12, 13}));
  EXPECT_EQ(*m.read_u32(0x20100104), 11u);
  EXPECT_FALSE(m.read_cached_words(0xC01FFFF8, out));  // runs past the alias source

  // A read-only mapping: its reads are served, a block write into it is refused.
  EXPECT_EQ(*m.read_u32(0x20200000), 0x5A5A5A5Au);
  ASSERT_TRUE(m.read_cached_words(0x20200010, out));
  EXPECT_EQ(out, std::vector<uint32_t>(4, 0x5A5A5A5Au));
  EXPECT_EQ(m.write_words(0x20200010, std::vector<uint32_t>{1, 2}).error(), CpuFault::mem(0x20200010, kWriteReadOnly));

  // A watched word leaves the block read to the word-by-word path, which counts it.
  m.watch_read(0x20100104);
  EXPECT_FALSE(m.read_cached_words(0x20100100, out));
  const std::vector<WatchCount> base = m.watch_report();
  EXPECT_EQ(*m.read_u32(0x20100104), 11u);
  EXPECT_EQ(m.watch_counts(base).size(), 1u);
}

TEST(MemoryMap, FixedAliasWriteFaultNamesTheAliasAddress) {
  MemoryMap m;
  ASSERT_TRUE(m.map_region(0x20100000, std::vector<uint8_t>(0x100000), false));
  ASSERT_TRUE(m.add_fixed_alias());
  EXPECT_EQ(m.write_u32(0xC0100010, 1).error(), CpuFault::mem(0xC0100010, kWriteReadOnly));
  EXPECT_EQ(*m.read_u32(0xC0100010), 0u);
}

TEST(MemoryMap, FixedAliasRefusals) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> regions;
    int adds_before;
    CpuFault expected;
  };
  const Case cases[] = {
      {"target unmapped", {}, 0, CpuFault::mem(0x20100000, kAliasTargetUnmapped)},
      {"target too short", {{0x20100000, 0xFFFFF}}, 0,
       CpuFault::mem(0x20100000, kAliasTargetUnmapped)},
      {"target starts later", {{0x20100004, 0x100000}}, 0,
       CpuFault::mem(0x20100000, kAliasTargetUnmapped)},
      {"source mapped", {{0x20100000, 0x100000}, {0xC01FFFF0, 0x100}}, 0,
       CpuFault::mem(0xC0100000, kAliasOverlapsMapping)},
      {"added twice", {{0x20100000, 0x100000}}, 1,
       CpuFault::mem(0xC0100000, kAliasOverlapsAlias)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMap m;
    for (auto [base, size] : c.regions) ASSERT_TRUE(m.map_zeroed(base, size));
    for (int i = 0; i < c.adds_before; ++i) ASSERT_TRUE(m.add_fixed_alias());
    auto r = m.add_fixed_alias();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  // A target covered by two adjacent mappings is not inside one mapping.
  MemoryMap m;
  ASSERT_TRUE(m.map_zeroed(0x20100000, 0x80000));
  ASSERT_TRUE(m.map_zeroed(0x20180000, 0x80000));
  EXPECT_EQ(m.add_fixed_alias().error(), CpuFault::mem(0x20100000, kAliasTargetUnmapped));
}

TEST(MemoryMap, CodeEpochGrowsOnWritesOverCodeAndNewRegionsInTheWindow) {
  MemoryMap m;
  ASSERT_TRUE(m.map_region(0x1000, std::vector<uint8_t>(0x1000), true));  // code and data
  ASSERT_TRUE(m.map_region(0x8000, std::vector<uint8_t>(0x100), false));  // read-only code
  EXPECT_EQ(m.code_epoch(), 0u);

  m.mark_code_range(0x1000, 0x1040);
  EXPECT_EQ(m.code_epoch(), 1u);  // the mapping's first code range
  m.mark_code_range(0x1040, 0x1080);
  EXPECT_EQ(m.code_epoch(), 1u);  // widening does not bump
  EXPECT_EQ(m.mappings()[0].code_lo, 0x1000u);
  EXPECT_EQ(m.mappings()[0].code_hi, 0x1080u);
  EXPECT_EQ(m.window(), (CodeWindow{0x1000, 0x1080}));

  struct Step {
    uint32_t addr;
    int width;
    uint64_t epoch_after;
  };
  // Warm the write cache on the data part first so the fast path is what is tested.
  ASSERT_TRUE(m.write_u32(0x1800, 0));
  const Step steps[] = {{0x1800, 4, 1}, {0x1080, 4, 1}, {0x107E, 2, 2}, {0x107F, 1, 3},
                        {0x0FFF + 0x81, 1, 3}, {0x1000, 4, 4}, {0x1900, 1, 4}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << std::hex << s.addr);
    ASSERT_TRUE(write_w(m, s.addr, 0xFF, s.width));
    EXPECT_EQ(m.code_epoch(), s.epoch_after);
  }
  ASSERT_TRUE(m.write_words(0x1070, std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));  // once per block
  EXPECT_EQ(m.code_epoch(), 5u);

  // A refused write into read-only code still bumps the epoch.
  m.mark_code_range(0x8000, 0x8020);
  EXPECT_EQ(m.code_epoch(), 6u);
  auto r = m.write_u32(0x8004, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CpuFault::mem(0x8004, kWriteReadOnly));
  EXPECT_EQ(m.code_epoch(), 7u);
  EXPECT_EQ(m.write_u32(0x8040, 1).error(), CpuFault::mem(0x8040, kWriteReadOnly));
  EXPECT_EQ(m.code_epoch(), 7u);

  // The window is the union of every marked range, also across mappings and gaps.
  EXPECT_EQ(m.window(), (CodeWindow{0x1000, 0x8020}));
  ASSERT_TRUE(m.map_zeroed(0x7000, 0x10));  // inside the window
  EXPECT_EQ(m.code_epoch(), 8u);
  ASSERT_TRUE(m.map_zeroed(0x9000, 0x10));  // outside it
  EXPECT_EQ(m.code_epoch(), 8u);
}

TEST(MemoryMap, CodeRangeEndingAtTheTopOfTheAddressSpace) {
  MemoryMap m;
  ASSERT_TRUE(m.map_zeroed(0xFFFFFF00, 0x100));
  m.mark_code_range(0xFFFFFFE0, uint64_t(1) << 32);
  EXPECT_EQ(m.code_epoch(), 1u);
  EXPECT_EQ(m.mappings()[0].code_hi, uint64_t(1) << 32);
  ASSERT_TRUE(m.write_u32(0xFFFFFFFC, 1));
  EXPECT_EQ(m.code_epoch(), 2u);
  ASSERT_TRUE(m.write_u32(0xFFFFFF00, 1));
  EXPECT_EQ(m.code_epoch(), 2u);
}

TEST(MemoryMap, WriteWordsStopsAtTheFirstFault) {
  struct Case {
    const char* name;
    uint32_t addr;
    size_t words;
    size_t written;
    CpuFault fault;
  };
  // Mapping [0x1000, 0x1010) writable, then read-only [0x1010, 0x1020); top [0xFFFFFFF0, 2^32).
  const Case cases[] = {
      {"third word crosses the end", 0x1006, 3, 2, CpuFault::mem(0x100E, kUnmappedWrite)},
      {"third word read-only", 0x1008, 3, 2, CpuFault::mem(0x1010, kWriteReadOnly)},
      {"first word unmapped", 0x0FFC, 2, 0, CpuFault::mem(0x0FFC, kUnmappedWrite)},
      {"runs past 2^32", 0xFFFFFFF8, 3, 2, CpuFault::mem(0x00000000, kUnmappedWrite)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMap m;
    ASSERT_TRUE(m.map_zeroed(0x0, 0x10));
    ASSERT_TRUE(m.map_zeroed(0x1000, 0x10));
    ASSERT_TRUE(m.map_region(0x1010, std::vector<uint8_t>(0x10), false));
    ASSERT_TRUE(m.map_zeroed(0xFFFFFFF0, 0x10));
    std::vector<uint32_t> words;
    for (size_t i = 0; i < c.words; ++i) words.push_back(0x01010101u * uint32_t(i + 1));
    auto r = m.write_words(c.addr, words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.fault);
    for (size_t i = 0; i < c.words; ++i) {
      auto v = m.read_u32(c.addr + uint32_t(4 * i));
      const uint32_t expect = i < c.written ? words[i] : 0;
      if (v) {
        EXPECT_EQ(*v, expect) << "word " << i;
      }
    }
    EXPECT_EQ(*m.read_u32(0), 0u);  // nothing wrapped around to 0
  }
}

TEST(MemoryMap, CloneIsIndependentWithALargerLayoutIdAndTheSameEpoch) {
  MemoryMap m;
  ASSERT_TRUE(m.map_zeroed(0x20000000, 0x200000));
  ASSERT_TRUE(m.add_fixed_alias());
  m.mark_code_range(0x20000000, 0x20000020);
  ASSERT_TRUE(m.write_u32(0x20000000, 5));
  m.set_lenient(true);
  m.watch_read(0x20000100);
  (void)m.read_u32(0x20000100);
  m.add_fixed_read(0x30000000, 0x30000004, 0x77);

  MemoryMap c = clone_memory(m);
  EXPECT_GT(c.layout_id(), m.layout_id());
  EXPECT_EQ(c.code_epoch(), m.code_epoch());
  EXPECT_EQ(c.window(), m.window());
  EXPECT_TRUE(c.lenient());
  EXPECT_EQ(c.aliases().size(), 1u);
  EXPECT_EQ(*c.read_u32(0x30000000), 0x77u);
  EXPECT_EQ(c.mappings()[0].has_code, 1u);
  ASSERT_NE(c.probes(), nullptr);
  EXPECT_EQ(c.probes()->read_hits.at(0x20000100), 1u);

  ASSERT_TRUE(c.write_u32(0xC0100000, 9));
  (void)c.read_u32(0x20000100);
  EXPECT_EQ(*m.read_u32(0x20100000), 0u);
  EXPECT_EQ(*c.read_u32(0x20100000), 9u);
  EXPECT_EQ(m.probes()->read_hits.at(0x20000100), 1u);
  EXPECT_EQ(c.probes()->read_hits.at(0x20000100), 2u);

  const auto snaps = m.snapshot_mappings();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].base, 0x20000000u);
  EXPECT_TRUE(snaps[0].writable);
  EXPECT_EQ(snaps[0].bytes.size(), 0x200000u);
  EXPECT_EQ(snaps[0].bytes[0], 5);
}

TEST(MemoryMap, LenientModeTurnsAccessFaultsIntoProbes) {
  MemoryMap m;
  ASSERT_TRUE(m.map_region(0x4000, std::vector<uint8_t>(0x10, 0xAA), false));
  m.set_lenient(true);
  m.arm_store_log();
  EXPECT_EQ(*m.read_u32(0x9000), 0u);
  EXPECT_EQ(*m.read_u8(0x9001), 0u);
  EXPECT_TRUE(m.write_u32(0x4000, 1));  // read-only: dropped
  EXPECT_TRUE(m.write_u16(0x9000, 1));  // unmapped: dropped
  EXPECT_TRUE(m.write_words(0x400C, std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(*m.read_u32(0x4000), 0xAAAAAAAAu);

  const ProbeLog& p = *m.probes();
  EXPECT_EQ(p.lenient_reads, 2u);
  EXPECT_EQ(p.last_lenient, std::optional<uint32_t>(0x9001));
  EXPECT_EQ(p.lenient_writes, 4u);
  EXPECT_EQ(p.probe_counts.at({0x4000, true}), 1u);
  EXPECT_EQ(p.probe_counts.at({0x9000, true}), 1u);
  EXPECT_EQ(p.probe_counts.at({0x9000, false}), 1u);
  EXPECT_EQ(p.probe_counts.at({0x400C, true}), 1u);
  EXPECT_EQ(p.probe_counts.at({0x4010, true}), 1u);
  EXPECT_TRUE(p.store_log->empty());  // dropped writes are not stores

  m.set_lenient(false);
  EXPECT_EQ(m.read_u32(0x9000).error(), CpuFault::mem(0x9000, kUnmappedRead));
  EXPECT_EQ(m.write_u32(0x4000, 1).error(), CpuFault::mem(0x4000, kWriteReadOnly));
}

TEST(MemoryMap, OverlaysShadowDataReadsOnly) {
  MemoryMap m;
  ASSERT_TRUE(m.map_region(0x1000, std::vector<uint8_t>(0x10, 0x11), true));
  EXPECT_EQ(*m.read_u32(0x1000), 0x11111111u);  // warm the cache before the overlay
  m.add_overlay(0x1004, {1, 2, 3, 4});
  EXPECT_EQ(*m.read_u32(0x1004), 0x04030201u);
  EXPECT_EQ(*m.read_u16(0x1006), 0x0403);
  EXPECT_EQ(*m.read_u32(0x1002), 0x11111111u);  // not wholly inside the overlay
  EXPECT_EQ(*m.read_fetch_word(0x1004), 0x11111111u);
  ASSERT_TRUE(m.write_u32(0x1004, 0));
  EXPECT_EQ(*m.read_u32(0x1004), 0x04030201u);
  m.add_overlay(0x2000, {9, 9, 9, 9});  // an overlay answers even where nothing is mapped
  EXPECT_EQ(*m.read_u8(0x2003), 9);
}

}  // namespace
}  // namespace quimbo::cpu
