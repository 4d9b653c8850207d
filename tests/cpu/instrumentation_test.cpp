#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cpu/mem/memory_map.hpp"
#include "cpu/mem/probe_log.hpp"

namespace quimbo::cpu {
namespace {

// A small world: writable data at 0x1000, read-only bytes at 0x2000, the alias target.
MemoryMap world() {
  MemoryMap m;
  EXPECT_TRUE(m.map_zeroed(0x1000, 0x100));
  EXPECT_TRUE(m.map_region(0x2000, std::vector<uint8_t>(0x10, 0x5A), false));
  EXPECT_TRUE(m.map_zeroed(0x20100000, 0x100000));
  EXPECT_TRUE(m.add_fixed_alias());
  return m;
}

TEST(Instrumentation, ProbeMapsStopTakingKeysAtSixtyFour) {
  MemoryMap m;
  m.set_lenient(true);
  for (uint32_t i = 0; i < 64; ++i) (void)m.read_u8(0x100000 + i);
  (void)m.read_u8(0x200000);  // a 65th address: not counted
  (void)m.read_u8(0x100000);  // a known one keeps counting
  (void)m.write_u8(0x100001, 0);  // same address, other flag: a new key, refused
  const ProbeLog& p = *m.probes();
  EXPECT_EQ(p.probe_counts.size(), 64u);
  EXPECT_EQ(p.probe_counts.count({0x200000, false}), 0u);
  EXPECT_EQ(p.probe_counts.count({0x100001, true}), 0u);
  EXPECT_EQ(p.probe_counts.at({0x100000, false}), 2u);
  EXPECT_EQ(p.lenient_reads, 66u);  // the counters themselves are not capped
  EXPECT_EQ(p.lenient_writes, 1u);

  for (uint32_t i = 0; i < 70; ++i) m.note_misaligned(0x3001 + 4 * i, i % 2 == 1);
  m.note_misaligned(0x3001, false);
  EXPECT_EQ(m.probes()->misaligned.size(), 64u);
  EXPECT_EQ(m.probes()->misaligned.at({0x3001, false}), 2u);
  // Keys order by address, then flag.
  const auto first = m.probes()->probe_counts.begin()->first;
  EXPECT_EQ(first, (ProbeKey{0x100000, false}));
}

TEST(Instrumentation, ReadInterceptsAnswerByKind) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    bool wrap;
    std::vector<uint32_t> expected;
  };
  const Case sequences[] = {
      {"no wrap repeats the last value", {1, 2, 3}, false, {1, 2, 3, 3, 3}},
      {"wrap starts over", {1, 2, 3}, true, {1, 2, 3, 1}},
      {"single value", {9}, true, {9, 9}},
  };
  for (const Case& c : sequences) {
    SCOPED_TRACE(c.name);
    MemoryMap m;
    m.add_read_sequence(0x4000, c.values, c.wrap);
    for (uint32_t want : c.expected) EXPECT_EQ(*m.read_u32(0x4000), want);
  }

  MemoryMap m;
  ASSERT_TRUE(m.map_region(0x5000, std::vector<uint8_t>(0x20, 0x33), true));
  m.add_fixed_read(0x5000, 0x5008, 0x12345678);
  m.add_ones_range(0x5010, 0x5014);
  m.add_read_sequence(0x5018, {0xAABBCCDD}, false);
  EXPECT_EQ(*m.read_u8(0x5001), 0x78);        // fixed value as a byte: low 8 bits
  EXPECT_EQ(*m.read_u16(0x5006), 0x5678);
  EXPECT_EQ(*m.read_u32(0x5007), 0x12345678u);  // overlapping the range's last byte
  EXPECT_EQ(*m.read_u32(0x5008), 0x33333333u);  // just past it
  EXPECT_EQ(*m.read_u16(0x5012), 0xFFFF);       // all-ones as a half-word
  EXPECT_EQ(*m.read_u8(0x5013), 0xFF);
  EXPECT_EQ(*m.read_u8(0x501B), 0xDD);          // a sequence word answers any byte of it
  EXPECT_EQ(*m.read_u32(0x5016), 0xAABBCCDDu);  // an access overlapping the word
  EXPECT_EQ(*m.read_fetch_word(0x5000), 0x33333333u);  // fetch is never intercepted
}

TEST(Instrumentation, InterceptedReadsSkipAliasAndZeroLogButNotWatchesOrTripwires) {
  MemoryMap m = world();
  ASSERT_TRUE(m.write_u32(0x20100040, 0x11111111));
  m.add_fixed_read(0xC0100040, 0xC0100044, 0);
  m.watch_read(0xC0100040);
  m.add_read_tripwire(0xC0100042, 0xC0100050);
  m.set_zero_read_log(true);

  EXPECT_EQ(*m.read_u32(0xC0100040), 0u);  // the intercept, not the aliased target
  const ProbeLog& p = *m.probes();
  EXPECT_TRUE(p.zero_reads.empty());
  EXPECT_EQ(p.read_hits.at(0xC0100040), 1u);
  EXPECT_EQ(p.tripwire_hit, (TripwireHit{0xC0100042, AccessKind::Read}));

  // Without an intercept the same read is aliased, and its target is watched as well.
  m.watch_read(0x20100080);
  EXPECT_EQ(*m.read_u32(0xC0100080), 0u);
  EXPECT_EQ(p.read_hits.at(0x20100080), 1u);
  EXPECT_EQ(p.zero_reads, (std::vector<ZeroRead>{{0xC0100080, 4}}));
}

TEST(Instrumentation, TripwiresRecordTheFirstHitUntilCleared) {
  MemoryMap m = world();
  m.add_read_tripwire(0x1012, 0x1020);
  m.add_write_tripwire(0x1080, 0x1090);
  (void)m.read_u32(0x100C);  // before the range: nothing
  EXPECT_FALSE(m.probes()->tripwire_hit.has_value());
  (void)m.read_u32(0x1010);  // the range starts 2 bytes into this word
  EXPECT_EQ(m.probes()->tripwire_hit, (TripwireHit{0x1012, AccessKind::Read}));
  (void)m.read_u32(0x1018);
  ASSERT_TRUE(m.write_u32(0x1084, 1));
  EXPECT_EQ(m.probes()->tripwire_hit, (TripwireHit{0x1012, AccessKind::Read}));

  m.clear_tripwires();
  EXPECT_FALSE(m.probes()->tripwire_hit.has_value());
  EXPECT_TRUE(m.probes()->read_tripwires.empty());
  m.add_write_tripwire(0x20100010, 0x20100020);
  ASSERT_TRUE(m.write_u16(0xC010000F, 0));  // aliased; the target end of it trips
  EXPECT_EQ(m.probes()->tripwire_hit, (TripwireHit{0x20100010, AccessKind::Write}));
}

TEST(Instrumentation, UndoJournalRestoresNewestFirst) {
  MemoryMap m = world();
  ASSERT_TRUE(m.write_u32(0x1000, 0xAAAAAAAA));
  ASSERT_TRUE(m.write_u32(0x20100000, 0xBBBBBBBB));
  m.mark_code_range(0x1080, 0x1090);
  const uint64_t epoch = m.code_epoch();
  m.arm_journal();
  ASSERT_TRUE(m.write_u32(0x1000, 1));
  ASSERT_TRUE(m.write_u32(0x1000, 2));  // the same word again
  ASSERT_TRUE(m.write_u8(0x1002, 0xFF));
  ASSERT_TRUE(m.write_u32(0xC0100000, 3));  // through the alias
  ASSERT_TRUE(m.write_words(0x1080, std::vector<uint32_t>{4, 5}));
  EXPECT_FALSE(m.write_u32(0x2000, 6));  // read-only: nothing journalled
  EXPECT_FALSE(m.write_u32(0x9000, 7));  // unmapped: nothing journalled
  ASSERT_EQ(m.probes()->journal->entries.size(), 5u);
  EXPECT_EQ(m.probes()->journal->entries[3].addr, 0xC0100000u);  // untranslated

  m.undo_journal();
  EXPECT_EQ(*m.read_u32(0x1000), 0xAAAAAAAAu);
  EXPECT_EQ(*m.read_u32(0x20100000), 0xBBBBBBBBu);
  EXPECT_EQ(*m.read_u32(0x1080), 0u);
  EXPECT_EQ(*m.read_u32(0x2000), 0x5A5A5A5Au);
  EXPECT_FALSE(m.probes()->journal.has_value());  // disarmed
  EXPECT_GT(m.code_epoch(), epoch + 1);  // the block write and its undo both touched code
  ASSERT_TRUE(m.write_u32(0x1000, 8));
  m.undo_journal();  // nothing armed: nothing happens
  EXPECT_EQ(*m.read_u32(0x1000), 8u);
}

TEST(Instrumentation, StoreLogKeepsSucceededStoresAsPassed) {
  MemoryMap m = world();
  ASSERT_TRUE(m.write_u32(0x1000, 1));  // warm the write cache before arming
  m.arm_store_log();
  ASSERT_TRUE(m.write_u32(0x1000, 0x11223344));
  ASSERT_TRUE(m.write_u16(0x1004, 0xFFFF1234));
  ASSERT_TRUE(m.write_u8(0xC0100001, 0x1FF));
  ASSERT_TRUE(m.write_words(0x1010, std::vector<uint32_t>{7, 8}));
  EXPECT_FALSE(m.write_u32(0x2000, 1));
  auto log = m.take_store_log();
  ASSERT_TRUE(log.has_value());
  const std::vector<StoreRecord> want = {{0x1000, 0x11223344, 4}, {0x1004, 0x1234, 2},
                                         {0xC0100001, 0xFF, 1},   {0x1010, 7, 4},
                                         {0x1014, 8, 4}};
  EXPECT_EQ(*log, want);
  EXPECT_FALSE(m.probes()->store_log.has_value());
  ASSERT_TRUE(m.write_u32(0x1000, 2));  // after taking: not logged anywhere
  EXPECT_FALSE(m.take_store_log().has_value());
}

TEST(Instrumentation, WatchReportAndCounts) {
  MemoryMap m = world();
  EXPECT_TRUE(m.watch_report().empty());  // no probe log yet
  (void)m.read_u32(0x1000);                // warm both caches before watching
  ASSERT_TRUE(m.write_u32(0x1000, 0));
  m.watch_read(0x1000);
  m.watch_read(0x1008);
  m.watch_write(0x1000);
  (void)m.read_u8(0x1003);
  const std::vector<WatchCount> base = m.watch_report();
  EXPECT_EQ(base, (std::vector<WatchCount>{{0x1000, 1, 0}, {0x1008, 0, 0}}));

  (void)m.read_u16(0x1002);
  ASSERT_TRUE(m.write_u32(0x0FFE + 4, 0));  // 0x1002..0x1006 touches word 0x1000
  ASSERT_TRUE(m.write_u32(0x1004, 0));      // not word 0x1000
  const std::vector<WatchDelta> d = m.watch_counts(base);
  EXPECT_EQ(d, (std::vector<WatchDelta>{{0x1000, 1, 1}}));  // 0x1008 did not grow
}

TEST(Instrumentation, ZeroReadLogWhileArmed) {
  MemoryMap m = world();
  ASSERT_TRUE(m.write_u32(0x1004, 5));
  (void)m.read_u32(0x1000);  // warm the cache first
  m.set_lenient(true);
  m.set_zero_read_log(true);
  (void)m.read_u32(0x1000);
  (void)m.read_u32(0x1004);      // not zero
  (void)m.read_u8(0x9000);       // a lenient zero
  (void)m.read_fetch_word(0x1000);  // fetches never log
  EXPECT_EQ(m.probes()->zero_reads, (std::vector<ZeroRead>{{0x1000, 4}, {0x9000, 1}}));
  m.set_zero_read_log(false);
  EXPECT_TRUE(m.probes()->zero_reads.empty());
  (void)m.read_u32(0x1000);
  EXPECT_TRUE(m.probes()->zero_reads.empty());
}

TEST(Instrumentation, ProbesQuietOnlyWithoutWatchesTripwiresAndArmedLogs) {
  EXPECT_TRUE(probes_quiet(nullptr));
  struct Case {
    const char* name;
    void (*arm)(MemoryMap&);
  };
  const Case cases[] = {
      {"read watch", [](MemoryMap& m) { m.watch_read(0x1000); }},
      {"write watch", [](MemoryMap& m) { m.watch_write(0x1000); }},
      {"read tripwire", [](MemoryMap& m) { m.add_read_tripwire(0, 4); }},
      {"write tripwire", [](MemoryMap& m) { m.add_write_tripwire(0, 4); }},
      {"zero-read log", [](MemoryMap& m) { m.set_zero_read_log(true); }},
      {"store log", [](MemoryMap& m) { m.arm_store_log(); }},
      {"journal", [](MemoryMap& m) { m.arm_journal(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMap m;
    m.set_lenient(true);  // a probe log with counts only is quiet
    m.note_misaligned(1, false);
    EXPECT_TRUE(probes_quiet(m.probes()));
    c.arm(m);
    EXPECT_FALSE(probes_quiet(m.probes()));
  }
}

// Instrumentation armed after the fast path has a cached mapping must still see every access,
// also when it is armed by editing the probe log directly.
TEST(Instrumentation, ArmingAfterWarmAccessesTakesEffect) {
  MemoryMap m = world();
  (void)m.read_u32(0x1000);
  ASSERT_TRUE(m.write_u32(0x1000, 0));
  ProbeLog& p = m.probe_log();
  p.read_watch.push_back(0x1000);
  p.write_watch.push_back(0x1000);
  p.store_log.emplace();
  (void)m.read_u32(0x1000);
  ASSERT_TRUE(m.write_u32(0x1000, 3));
  EXPECT_EQ(m.probes()->read_hits.at(0x1000), 1u);
  EXPECT_EQ(m.probes()->write_hits.at(0x1000), 1u);
  EXPECT_EQ(m.probes()->store_log->size(), 1u);
  m.instrumentation_changed();  // recomputing keeps them live
  (void)m.read_u32(0x1000);
  ASSERT_TRUE(m.write_u32(0x1000, 4));
  EXPECT_EQ(m.probes()->read_hits.at(0x1000), 2u);
  EXPECT_EQ(m.probes()->store_log->size(), 2u);
  // Intercepts added after a warm read win over the cached mapping.
  m.add_fixed_read(0x1000, 0x1004, 0x99);
  EXPECT_EQ(*m.read_u32(0x1000), 0x99u);
}

// The same for mappings that are cached but were not the latest one used.
TEST(Instrumentation, ArmingReachesEveryRecentlyUsedMapping) {
  MemoryMap m;
  const uint32_t bases[] = {0x1000, 0x2000, 0x3000, 0x4000};
  for (uint32_t b : bases) ASSERT_TRUE(m.map_zeroed(b, 0x100));
  for (uint32_t b : bases) {
    (void)m.read_u32(b);
    ASSERT_TRUE(m.write_u32(b, 1));
  }
  for (uint32_t b : bases) m.watch_read(b);
  m.arm_store_log();
  for (uint32_t b : bases) {
    (void)m.read_u32(b);
    ASSERT_TRUE(m.write_u32(b, 2));
  }
  for (uint32_t b : bases) EXPECT_EQ(m.probes()->read_hits.at(b), 1u) << std::hex << b;
  EXPECT_EQ(m.take_store_log()->size(), 4u);
}

TEST(Instrumentation, LenientWriteToReadOnlyIsDroppedAndCounted) {
  MemoryMap m = world();
  m.set_lenient(true);
  ASSERT_TRUE(m.write_u8(0x2003, 0));
  EXPECT_EQ(*m.read_u8(0x2003), 0x5A);
  EXPECT_EQ(m.probes()->lenient_writes, 1u);
  EXPECT_EQ(m.probes()->probe_counts.at({0x2003, true}), 1u);
  EXPECT_EQ(m.probes()->lenient_reads, 0u);
}

}  // namespace
}  // namespace quimbo::cpu
