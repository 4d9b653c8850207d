// The pool cache: an unchanged store reads pool.json and loads no module; every change of the
// key's inputs, a damaged or foreign document, and a blob path outside the store's blobs all
// derive the pool again and replace the document; a document that cannot be written leaves the
// caching problem last.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "import/pool/build.hpp"
#include "import/pool/cache.hpp"
#include "import/pool/document.hpp"
#include "pool_synthetic_store.hpp"

namespace quimbo::import {
namespace {

namespace fs = std::filesystem;
using test::pool::TempDir;

// Binary mode keeps the bytes as they are, so documents can be compared exactly. A file that
// cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The temporary stream closes at the end of the statement, so the text is written out before the
// next load reads it. An existing file is emptied first.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct Loaded {
  Pool pool;
  PoolOrigin origin;
  std::uint64_t modules;  // effect modules loaded by the call
};

// The module count is the difference of a running counter read before and after the call, so 4
// before and 8 after gives 4. A failed call records a test failure and returns an empty pool, and
// the test goes on.
Loaded load(const fs::path& store) {
  const std::uint64_t before = pool_modules_loaded();
  PoolOrigin origin = PoolOrigin::Cache;
  auto pool = load_or_build_pool(ContentStore{store}, &origin);
  EXPECT_TRUE(pool.has_value()) << pool.error().text();
  return {pool.value_or(Pool{}), origin, pool_modules_loaded() - before};
}

class PoolCache : public ::testing::Test {
 protected:
  // Loads a new store once, which must derive the pool from 4 modules. That pool and the document
  // it wrote are the baseline for the tests, so the load has to come before the document is read.
  void SetUp() override {
    QUIMBO_REQUIRE_PATH(test::fixtures_dir());
    s_ = test::pool::make_synthetic_store(dir_.path() / "store");
    const Loaded first = load(s_.store);
    ASSERT_EQ(first.origin, PoolOrigin::Built);
    ASSERT_EQ(first.modules, 4u);
    first_ = first.pool;
    document_ = pool_document_path(s_.store);
    written_ = slurp(document_);
  }

  // The next call derives again (loading the modules) and writes a current document.
  void expect_rebuild(const char* why) {
    // The first load must derive the pool and the second must find it in the document just
    // written. The store is left with a current document, so the helper can run again after the
    // next change.
    const Loaded again = load(s_.store);
    EXPECT_EQ(again.origin, PoolOrigin::Built) << why;
    EXPECT_EQ(again.modules, 4u) << why;
    const Loaded cached = load(s_.store);
    EXPECT_EQ(cached.origin, PoolOrigin::Cache) << why;
    EXPECT_EQ(cached.pool, again.pool) << why;
  }

  TempDir dir_;
  test::pool::SyntheticStore s_;
  Pool first_;
  fs::path document_;
  std::string written_;
};

TEST_F(PoolCache, UnchangedStoreReadsTheDocument) {
  const Loaded second = load(s_.store);
  EXPECT_EQ(second.origin, PoolOrigin::Cache);
  EXPECT_EQ(second.modules, 0u);
  EXPECT_EQ(second.pool, first_);
  EXPECT_EQ(slurp(document_), written_);  // a current document is not rewritten
  // The document is the pinned snapshot of the derived pool under the computed key.
  const std::string key = compute_pool_key(s_.store, list_stored_packages(s_.store).value());
  EXPECT_EQ(written_, write_snapshot(key, first_).value());
}

TEST_F(PoolCache, ChangedRecordRebuilds) {
  // The same package with one more problem: a difference in the record alone has to make the
  // document stale.
  StoredPackage changed = s_.g1four;
  changed.problems.push_back("one more");
  ASSERT_TRUE(write_stored_package(s_.store, changed).has_value());
  expect_rebuild("changed record");
  const auto problems = load(s_.store).pool.problems;
  EXPECT_NE(std::find(problems.begin(), problems.end(), "G1_FOUR_v1.10.zip: one more"), problems.end());
}

TEST_F(PoolCache, NewImportRebuilds) {
  // This record adds to the key's inputs but brings no module, so the rebuild still counts 4.
  StoredPackage extra;
  extra.schema = "quimbo-store-4";
  extra.source = ContentId::of(test::fw::text_bytes("extra"));
  extra.original_name = "Extra.zip";
  ASSERT_TRUE(write_stored_package(s_.store, extra).has_value());
  expect_rebuild("new import");
}

TEST_F(PoolCache, OtherFolderRebuilds) {
  const fs::path moved = dir_.path() / "elsewhere";
  // The records stay as they were and the folder name is what differs. document_ was worked out
  // from the old folder, so it no longer fits the store after this step.
  fs::rename(s_.store, moved);
  s_.store = moved;
  const Loaded again = load(moved);
  EXPECT_EQ(again.origin, PoolOrigin::Built);
  // Its paths now name the new folder.
  EXPECT_EQ(again.pool.catalog.entries[0].path.rfind(moved.string(), 0), 0u);
}

TEST_F(PoolCache, UnusableDocumentsRebuild) {
  const std::string key = compute_pool_key(s_.store, list_stored_packages(s_.store).value());
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Edits the first match in a fresh copy of written_, so the rows do not build on one another.
  // The searched text must occur, because replace throws std::out_of_range when find gives npos.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = written_;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string entry_path = first_.catalog.entries[0].path;
  const std::string blob_dir = (s_.store / "blobs").string();
  // Each row spoils the good document in one way. "path climbing out" keeps the blobs folder in
  // front and the right file name at the end, so comparing prefixes would not be enough to refuse
  // it.
  const struct {
    const char* what;
    std::string text;
  } documents[] = {
      {"damaged", written_.substr(0, written_.size() / 2)},
      {"foreign schema", replaced("quimbo-pool-2", "quimbo-pool-1")},
      {"upper-case key", replaced(key, upper)},
      {"text after the value", written_ + "x"},
      // Blob paths are checked against the store's own blobs and their name form.
      {"path outside the store", replaced("\"path\":\"" + entry_path, "\"path\":\"/etc/passwd")},
      {"path climbing out", replaced("\"path\":\"" + entry_path, "\"path\":\"" + blob_dir + "/../../x/" +
                                                                     fs::path(entry_path).filename().string())},
      {"upper-case blob name", replaced(entry_path, entry_path.substr(0, entry_path.size() - 1) + "F")},
      {"updater outside", replaced("\"updater\":\"", "\"updater\":\"/tmp")},
  };
  for (const auto& d : documents) {
    spit(document_, d.text);
    expect_rebuild(d.what);
    // The derived document has the same bytes as the first one, which shows that deriving is
    // repeatable and that the next row starts from a good state.
    EXPECT_EQ(slurp(document_), written_) << d.what;
  }
  fs::remove(document_);
  expect_rebuild("missing");
}

TEST_F(PoolCache, ExtraKeysAndArrayFormAreUsed) {
  // The array form: ["quimbo-pool-2", "KEY", {pool}].
  const std::string key = compute_pool_key(s_.store, list_stored_packages(s_.store).value());
  // Cuts out the pool value: 7 characters for the key "pool": in front and 1 for the outer closing
  // brace make the 8. With {"pool":{}} the key is at 1 and the size is 11, so 2 characters from
  // position 8 give {}. This needs the pool to be the last field.
  const std::string pool_text = written_.substr(written_.find("\"pool\":") + 7, written_.size() - written_.find("\"pool\":") - 8);
  spit(document_, "[\"quimbo-pool-2\",\"" + key + "\"," + pool_text + "]");
  EXPECT_EQ(load(s_.store).origin, PoolOrigin::Cache);
  // Drops the opening brace and puts a new one with an unknown key in front, which the reader must
  // skip.
  spit(document_, "{\"x\":1," + written_.substr(1));
  EXPECT_EQ(load(s_.store).origin, PoolOrigin::Cache);
}

TEST_F(PoolCache, UnwritableDocumentLeavesTheProblemLast) {
  fs::remove(document_);
  // A folder can be neither read as a document nor replaced by opening it as a file. The load must
  // still succeed and report the failure as a problem.
  fs::create_directory(document_);  // a folder of that name
  const Loaded a = load(s_.store);
  ASSERT_FALSE(a.pool.problems.empty());
  EXPECT_EQ(a.pool.problems.back().rfind("the effect pool could not be cached, so every start re-derives it: ", 0), 0u)
      << a.pool.problems.back();
  EXPECT_EQ(std::vector<std::string>(a.pool.problems.begin(), a.pool.problems.end() - 1), first_.problems);
  EXPECT_EQ(load(s_.store).origin, PoolOrigin::Built);
}

TEST(PoolCacheKey, StoreFolderThatIsNotUtf8CannotBeCached) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  TempDir dir;
  // The hex escape ends at the letter o, so the folder name holds the single byte 0xFF. Paths in
  // the pool contain it, and encoding them fails.
  const auto s = test::pool::make_synthetic_store(dir.path() / "st\xffore");
  const Loaded a = load(s.store);
  EXPECT_EQ(a.pool.problems.back(),
            "the effect pool could not be cached, so every start re-derives it: encode pool: path contains invalid "
            "UTF-8 characters");
  EXPECT_FALSE(fs::exists(pool_document_path(s.store)));
  EXPECT_EQ(load(s.store).origin, PoolOrigin::Built);
}

TEST(PoolCacheKey, CoversPathAndRecords) {
  const fs::path store = "/data/store";
  StoredPackage p;
  p.schema = "quimbo-store-4";
  p.original_name = "A.zip";
  // The key is formed from the path and the records passed in; the test does not create this
  // folder.
  const std::string empty = compute_pool_key(store, {});
  EXPECT_EQ(empty.size(), 64u);
  EXPECT_EQ(empty.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(compute_pool_key("/data/other", {}), empty);
  EXPECT_NE(compute_pool_key(store, {p}), empty);
  StoredPackage q = p;
  q.problems = {"x"};
  EXPECT_NE(compute_pool_key(store, {q}), compute_pool_key(store, {p}));
  EXPECT_EQ(compute_pool_key(store, {p}), compute_pool_key(store, {p}));
  // A path that is not UTF-8 still forms a key.
  EXPECT_EQ(compute_pool_key("/data/\xff", {}).size(), 64u);
}

TEST(PoolCacheKey, FailedListingIsTheResult) {
  TempDir dir;
  // Without a listing there is nothing to derive from, so the error is passed on instead of an
  // empty pool. The origin argument may be left out.
  auto pool = load_or_build_pool(ContentStore{dir.path() / "nowhere"});
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().text().rfind("read ", 0), 0u) << pool.error().text();
}

TEST(PoolCacheKey, OverlongListsAreNotTaken) {
  Pool p;
  // One entry over the limit is refused, while a pool with no paths passes.
  p.catalog.entries.resize(kMaxPoolPositions + 1);
  EXPECT_FALSE(pool_paths_inside_store(p, "/s"));
  EXPECT_TRUE(pool_paths_inside_store(Pool{}, "/s"));
}

#ifdef QUIMBO_FXINSPECT
// Runs fxinspect with ARGS and gives what it printed on standard output and its exit status.
std::pair<std::string, int> run_fxinspect(std::vector<std::string> args) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the child drops the read
  // end it does not use.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  args.insert(args.begin(), QUIMBO_FXINSPECT);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, QUIMBO_FXINSPECT, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its own write end, or the read loop below would wait forever for the
  // end of the output.
  close(out[1]);
  std::string text;
  char buf[4096];
  // Reading to the end comes before waitpid, because a child with a full pipe would block and not
  // exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(PoolTool, ListsTheCatalogueAndTheProblems) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  TempDir dir;
  const auto s = test::pool::make_synthetic_store(store_folder(dir.path()));
  const Pool pool = load_or_build_pool(ContentStore{s.store}).value();
  const auto [text, status] = run_fxinspect({"pool", "--data", dir.path().string()});
  ASSERT_EQ(status, 0);
  std::istringstream lines(text);
  std::string line;
  // The tool prints one line for each catalogue entry in order, then one line with the problems,
  // and nothing after it.
  for (const CatalogEntry& e : pool.catalog.entries) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, catalog_entry_json(e).value());
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, problems_json(pool.problems));
  EXPECT_FALSE(std::getline(lines, line));
  // Status 1 stands for a data folder that cannot be used, 2 for a missing --data argument.
  EXPECT_EQ(run_fxinspect({"pool", "--data", (dir.path() / "none").string()}).second, 1);
  EXPECT_EQ(run_fxinspect({"pool"}).second, 2);
}
#endif

}  // namespace
}  // namespace quimbo::import
