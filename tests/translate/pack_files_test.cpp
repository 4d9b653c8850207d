// Pack and index files: the writer's layout, the index loader's limits, the listing's names, a
// failed append undone, and pairs cut at every byte or with any byte flipped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cache_fixture.hpp"
#include "translate/cache/pack_files.hpp"

namespace {

using namespace quimbo::test;

std::vector<uint8_t> entry_bytes(uint32_t n, std::size_t code_len = 64) {
  return *qt::serialise_native_entry(key_of(n), sample_entry(n, code_len));
}

std::vector<uint8_t> index_bytes(std::vector<qt::PackIndexEntry> recs, uint8_t gen = 2, uint32_t version = 2) {
  std::vector<uint8_t> b = {'Z', 'D', 'L', 'P', 'I', 'D', 'X', gen};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(version >> (8 * i)));
  for (const auto& r : recs) {
    b.insert(b.end(), r.key.begin(), r.key.end());
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(r.offset >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(r.length >> (8 * i)));
  }
  return b;
}

TEST(PackFiles, ANewPairHoldsItsHeadersAndAppendsBackToBack) {
  ScratchRoot s;
  auto w = qt::create_pack_files(s.pack_dir());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(fs::file_size(w->pack_path), 12u);
  EXPECT_EQ(fs::file_size(w->idx_path), 12u);
  EXPECT_EQ(w->end, 12u);
  std::vector<uint8_t> a(200, 1), b(300, 2);
  ASSERT_TRUE(qt::append_native_entry(*w, key_of(2), a));
  ASSERT_TRUE(qt::append_native_entry(*w, key_of(1), b));
  EXPECT_EQ(w->end, 512u);
  EXPECT_EQ(fs::file_size(w->idx_path), 100u);
  EXPECT_EQ(w->index.at(key_of(2)), std::make_pair(uint64_t(12), uint32_t(200)));
  EXPECT_EQ(w->index.at(key_of(1)), std::make_pair(uint64_t(212), uint32_t(300)));
  auto lp = qt::load_pack_index(w->pack_path, w->idx_path);
  ASSERT_TRUE(lp);
  ASSERT_EQ(lp->records.size(), 2u);
  EXPECT_EQ(lp->records[0].key, key_of(1)) << "sorted by key";
  EXPECT_EQ(lp->records[0].offset, 212u);
  // Both files were created exclusively: a second pair of the same stem cannot take them over.
  EXPECT_NE(w->idx_path.filename().string().find(std::to_string(::getpid()) + "-"), std::string::npos);
}

TEST(PackFiles, TheIndexLoaderChecksItsHeaderAndDropsRecordsOutsideThePack) {
  ScratchRoot s;
  fs::create_directories(s.pack_dir());
  const fs::path pack = s.pack_dir() / "p.pack", idx = s.pack_dir() / "p.idx";
  write_file(pack, std::vector<uint8_t>(12 + 400, 0));
  auto tail10 = index_bytes({{key_of(1), 12, 160}});
  auto short11 = index_bytes({});
  short11.pop_back();
  tail10.resize(tail10.size() + 10, 0xEE);
  struct Case {
    const char* what;
    std::vector<uint8_t> idx;
    int records;  // -1: does not load
  } cases[] = {
      {"header only", index_bytes({}), 0},
      {"one record and 10 trailing bytes", tail10, 1},
      {"11 bytes", short11, -1},
      {"generation byte 1", index_bytes({}, 1), -1},
      {"version 1", index_bytes({}, 2, 1), -1},
      {"records outside the pack are dropped",
       index_bytes({{key_of(1), 12, 160},
                    {key_of(2), 12, 0},                        // empty
                    {key_of(3), 12, 159},                      // shorter than any entry
                    {key_of(4), 300, 160},                     // runs past the end
                    {key_of(5), 4, 200},                       // inside the header
                    {key_of(6), UINT64_MAX - 10, 0xFFFFFFFF},  // wraps
                    {key_of(7), 252, 160}}),                   // ends exactly at the end
       2},
  };
  for (const auto& c : cases) {
    write_file(idx, c.idx);
    auto lp = qt::load_pack_index(pack, idx);
    if (c.records < 0) {
      EXPECT_FALSE(lp) << c.what;
    } else {
      ASSERT_TRUE(lp) << c.what;
      EXPECT_EQ(lp->records.size(), std::size_t(c.records)) << c.what;
    }
  }
  // A record inside a large sparse pack that claims more than the largest entry is dropped, so a
  // lookup never allocates what it says.
  fs::resize_file(pack, 12 + qt::kMaxNativeEntrySize + 4096);
  write_file(idx, index_bytes({{key_of(1), 12, uint32_t(qt::kMaxNativeEntrySize)},
                               {key_of(2), 12, uint32_t(qt::kMaxNativeEntrySize + 1)}}));
  auto big = qt::load_pack_index(pack, idx);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->records.size(), 1u);
  EXPECT_EQ(big->records[0].key, key_of(1));

  write_file(idx, index_bytes({}));
  fs::remove(pack);
  EXPECT_FALSE(qt::load_pack_index(pack, idx)) << "no pack beside the index";
}

// Both files are created exclusively and never through a link: a taken name (a file, or a link
// to one outside) is left as it was and the pair takes a fresh stem; a pack made before its
// index name turned out taken is removed again.
TEST(PackFiles, TakenNamesAreNeverOpenedAndThePairMovesToAFreshStem) {
  ScratchRoot s, outside;
  const fs::path d = s.pack_dir();
  fs::create_directories(d);
  write_file(outside.root / "target", {7, 7});
  write_file(d / "1-aaaaaaaa.pack", {1, 2, 3});
  fs::create_symlink(outside.root / "target", d / "2-bbbbbbbb.pack");
  write_file(d / "3-cccccccc.idx", {4, 5});
  for (const char* stem : {"1-aaaaaaaa", "2-bbbbbbbb", "3-cccccccc"}) {
    auto w = qt::create_pack_files(d, stem);
    ASSERT_TRUE(w) << stem << ": " << w.error().message();
    EXPECT_NE(w->idx_path.stem().string(), stem);
    EXPECT_TRUE(qt::append_native_entry(*w, key_of(1), entry_bytes(1)));
  }
  EXPECT_EQ(read_file(d / "1-aaaaaaaa.pack"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(read_file(outside.root / "target"), (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(read_file(d / "3-cccccccc.idx"), (std::vector<uint8_t>{4, 5}));
  EXPECT_FALSE(fs::exists(d / "3-cccccccc.pack")) << "the half-made pair is removed";
  EXPECT_FALSE(fs::exists(d / "1-aaaaaaaa.idx"));
}

// An index is read only up to its cap: a sparse index of 4 GiB loads the records before the cap
// (without reading the rest) and none after it.
TEST(PackFiles, AnIndexIsReadOnlyUpToItsCap) {
  ScratchRoot s;
  auto w = qt::create_pack_files(s.pack_dir());
  ASSERT_TRUE(w);
  ASSERT_TRUE(qt::append_native_entry(*w, key_of(1), entry_bytes(1)));
  const auto idx = read_file(w->idx_path);
  const std::vector<uint8_t> rec(idx.begin() + 12, idx.end());
  ASSERT_EQ(rec.size(), qt::kIndexRecordSize);
  // The same record again just inside the cap and just past it, under other keys.
  auto put = [&](uint64_t at, uint32_t key) {
    std::vector<uint8_t> r = rec;
    const auto k = key_of(key);
    std::copy(k.begin(), k.end(), r.begin());
    ASSERT_EQ(::pwrite(w->idx_file.get(), r.data(), r.size(), static_cast<off_t>(at)), ssize_t(r.size()));
  };
  put(qt::kMaxIndexBytes - qt::kIndexRecordSize, 2);
  put(qt::kMaxIndexBytes, 3);
  ASSERT_EQ(::ftruncate(w->idx_file.get(), off_t(4) << 30), 0);
  auto lp = qt::load_pack_index(w->pack_path, w->idx_path);
  ASSERT_TRUE(lp);
  std::vector<qt::RecipeKey> keys;
  for (const auto& r : lp->records) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<qt::RecipeKey>{key_of(1), key_of(2)}));
}

// The writer stops at the cap the reader reads up to: the last record that fits is written and
// read back, the next append writes nothing to either file.
TEST(PackFiles, AWriterStopsAtTheIndexCap) {
  ScratchRoot s;
  auto w = qt::create_pack_files(s.pack_dir());
  ASSERT_TRUE(w);
  // An index that already holds all but its last record (sparse: those records read as empty).
  w->idx_end = qt::kMaxIndexBytes - qt::kIndexRecordSize;
  ASSERT_EQ(::ftruncate(w->idx_file.get(), static_cast<off_t>(w->idx_end)), 0);
  EXPECT_FALSE(w->full());
  ASSERT_TRUE(qt::append_native_entry(*w, key_of(1), entry_bytes(1)));
  EXPECT_TRUE(w->full());
  const uint64_t pack_end = w->end;
  EXPECT_FALSE(qt::append_native_entry(*w, key_of(2), entry_bytes(2)));
  EXPECT_EQ(w->end, pack_end);
  EXPECT_EQ(fs::file_size(w->pack_path), pack_end);
  EXPECT_EQ(fs::file_size(w->idx_path), qt::kMaxIndexBytes);
  auto lp = qt::load_pack_index(w->pack_path, w->idx_path);
  ASSERT_TRUE(lp);
  ASSERT_EQ(lp->records.size(), 1u);
  EXPECT_EQ(lp->records[0].key, key_of(1));
}

// Stems made from one clock reading, or from the same point of two seconds, still differ.
TEST(PackFiles, StemsOfOneClockReadingDiffer) {
  const std::string pid = std::to_string(::getpid());
  const std::string a = qt::pack_stem_at(timespec{100, 0x7b});
  const std::string b = qt::pack_stem_at(timespec{100, 0x7b});
  const std::string c = qt::pack_stem_at(timespec{101, 0x7b});
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  for (const auto& stem : {a, b, c}) EXPECT_TRUE(stem.starts_with(pid + "-0000007b-")) << stem;
}

TEST(PackFiles, OnlyNamesEndingInDotIdxAreListed) {
  ScratchRoot s;
  const fs::path d = s.pack_dir();
  fs::create_directories(d / "dir.idx");
  for (const char* n : {"b.idx", "a.idx", "c.IDX", ".idx", "d.idx.bak", "e.pack", "fidx"}) write_file(d / n, {});
  std::vector<std::string> names;
  for (const auto& p : qt::list_pack_indexes(d)) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.idx", "b.idx", "dir.idx"}));
  EXPECT_FALSE(qt::load_pack_index(d / "dir.pack", d / "dir.idx")) << "a folder is listed, then fails to load";
  EXPECT_TRUE(qt::list_pack_indexes(s.root / "missing").empty());
}

// A write that fails half way (the file-size limit cuts it) is truncated back, so the entries
// appended later sit where the index says and the pair stays readable.
TEST(PackFiles, AFailedAppendIsUndoneAndLaterEntriesStayAligned) {
  ScratchRoot s;
  auto w = qt::create_pack_files(s.pack_dir());
  ASSERT_TRUE(w);
  const auto first = entry_bytes(1), big = entry_bytes(2, 4000), last = entry_bytes(3);
  ASSERT_TRUE(qt::append_native_entry(*w, key_of(1), first));
  const uint64_t end = w->end;

  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit cut = saved;
  cut.rlim_cur = end + 1000;  // inside the big entry
  ::setrlimit(RLIMIT_FSIZE, &cut);
  const bool appended = qt::append_native_entry(*w, key_of(2), big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(appended);
  EXPECT_FALSE(w->broken);
  EXPECT_EQ(w->end, end);
  EXPECT_EQ(fs::file_size(w->pack_path), end) << "the partial entry is cut off again";
  ASSERT_TRUE(qt::append_native_entry(*w, key_of(3), last));
  auto lp = qt::load_pack_index(w->pack_path, w->idx_path);
  ASSERT_TRUE(lp);
  ASSERT_EQ(lp->records.size(), 2u);
  for (const auto& r : lp->records) {
    std::vector<uint8_t> b;
    ASSERT_TRUE(qt::read_exact(lp->pack_file.get(), r.offset, r.length, b));
    EXPECT_TRUE(qt::parse_native_entry(r.key, b));
  }
}

// A pair of five entries, damaged every possible way: the entries before the damage are found,
// the damaged one is a miss, and nothing crashes.
class DamagedPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = qt::create_pack_files(src.pack_dir());
    ASSERT_TRUE(w);
    for (uint32_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(qt::append_native_entry(*w, key_of(i), entry_bytes(i, 40 + 30 * i)));
      ends.push_back(w->end);
    }
    pack = read_file(w->pack_path);
    idx = read_file(w->idx_path);
  }
  // Which of the five keys a fresh cache over (pack, idx) finds.
  std::vector<bool> found(const std::vector<uint8_t>& p, const std::vector<uint8_t>& x) {
    fs::create_directories(dst.pack_dir());
    write_file(dst.pack_dir() / "1-00000000.pack", p);
    write_file(dst.pack_dir() / "1-00000000.idx", x);
    auto cache = cache_over(dst.root);
    std::vector<bool> out;
    for (uint32_t i = 0; i < 5; ++i) {
      auto e = cache->lookup(key_of(i));
      if (e) {
        EXPECT_EQ(*e, sample_entry(i, 40 + 30 * i));
      }
      out.push_back(e.has_value());
    }
    return out;
  }
  ScratchRoot src, dst;
  std::vector<uint8_t> pack, idx;
  std::vector<uint64_t> ends;
};

TEST_F(DamagedPair, CutAtEveryByteKeepsTheWholeEntries) {
  for (std::size_t n = 0; n <= pack.size(); ++n) {
    auto f = found(std::vector<uint8_t>(pack.begin(), pack.begin() + n), idx);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(f[i], n >= ends[i]) << "pack cut at " << n << ", entry " << i;
  }
  for (std::size_t n = 0; n <= idx.size(); ++n) {
    auto f = found(pack, std::vector<uint8_t>(idx.begin(), idx.begin() + n));
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(f[i], n >= 12 + 44 * (i + 1)) << "index cut at " << n << ", record " << i;
  }
}

TEST_F(DamagedPair, AnyFlippedByteLosesOnlyTheEntryItFalls) {
  for (std::size_t at = 12; at < pack.size(); ++at) {
    auto p = pack;
    p[at] ^= 0x40;
    auto f = found(p, idx);
    for (uint32_t i = 0; i < 5; ++i) {
      const bool inside = at < ends[i] && (i == 0 ? at >= 12 : at >= ends[i - 1]);
      ASSERT_EQ(f[i], !inside) << "pack byte " << at << ", entry " << i;
    }
  }
  for (std::size_t at = 0; at < idx.size(); ++at) {
    auto x = idx;
    x[at] ^= 0x40;
    auto f = found(pack, x);
    for (uint32_t i = 0; i < 5; ++i) {
      const bool header = at < 12, inside = at >= 12 + 44 * i && at < 12 + 44 * (i + 1);
      ASSERT_EQ(f[i], !header && !inside) << "index byte " << at << ", record " << i;
    }
  }
}

}  // namespace
