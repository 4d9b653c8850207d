// The content store: identities, atomic writes, the index, blobs and package records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "formats/bytes.hpp"
#include "import/json/writer.hpp"
#include "import/store/atomic_write.hpp"
#include "import/store/content_store.hpp"
#include "import/store/stored_package.hpp"
#include "shared_data.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quimbo::import;

using Bytes = std::vector<std::uint8_t>;

// The range form copies char by char into unsigned bytes. The view is built from a literal, so it
// ends before the terminating zero: "abc" gives three bytes.
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty text and no error, so an expected text that is not empty also shows that the file
// exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held and bypasses the store's own writer, which is how the tests
// plant damaged or foreign files. The parent folder must already exist.
void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Every file below DIR with its content, to show that an operation changed nothing.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // Keys are relative to the folder, so a snapshot can be compared with one taken after the folder
  // was renamed. Folders are entered as "<dir>", which makes an added or removed empty folder
  // count as a change too.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
  }
  return out;
}

// Gives each test its own scratch folder. The aliases AtomicWrite and Store below let the suites
// carry separate names while sharing this set-up.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes that run at the same time apart, and the test name
    // separates the tests inside one process.
    root_ = fs::temp_directory_path() / ("quimbo-store-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process numbers are reused, so a folder left by a run that died may have the same name; a
    // test must start from an empty one.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // Removing entries needs write permission on the folder, so the owner's rights are put back
    // first. The error code keeps both calls from throwing out of the tear-down.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

constexpr char kEmptyHex[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ContentId, DigestsAndParsing) {
  // The digest of no bytes at all is a valid identity, not an error. The tests below rely on it
  // for empty blobs and for a record without a source.
  EXPECT_EQ(sha256_hex({}), kEmptyHex);
  EXPECT_EQ(ContentId::of({}).text(), std::string("sha256:") + kEmptyHex);
  // 71 characters: 7 for the prefix "sha256:" and 64 for the hex digits.
  EXPECT_EQ(ContentId::of(bytes_of("abc")).text().size(), 71u);

  // Upper-case digits are accepted here and kept as given, not folded to lower case. The same text
  // is refused by from_stored further down.
  const std::string upper = "sha256:" + std::string(64, 'A');
  ASSERT_TRUE(parse_package_id(upper));
  EXPECT_EQ(parse_package_id(upper)->text(), upper);
  struct Case {
    std::string text;
    std::string message;
  };
  // The prefix is compared exactly and before the digits are looked at: "SHA256:" with 64 good
  // digits is reported as a wrong prefix. The last text is shorter than the prefix itself, so the
  // check must not read past its end.
  const Case cases[] = {
      {"sha256:" + std::string(63, 'a'), ": not 64 hex digits"},
      {"sha256:" + std::string(65, 'a'), ": not 64 hex digits"},
      {"sha256:" + std::string(63, 'a') + "g", ": not 64 hex digits"},
      {"SHA256:" + std::string(64, 'a'), ": not a sha256: identity"},
      {"sha25", ": not a sha256: identity"},
  };
  for (const Case& c : cases) {
    const auto r = parse_package_id(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text + c.message);
  }
  // Identities from disk become paths: only the lower-case form this system writes passes.
  EXPECT_TRUE(ContentId::from_stored(std::string("sha256:") + kEmptyHex));
  // The two texts with slashes have exactly 64 characters after the prefix (22 + 42 and 62 + 2),
  // so a length check alone would let them through and the characters must be tested. The last one
  // has 65 good digits and fails on length.
  for (const std::string& bad : {upper, "sha256:../../../../etc/passwd" + std::string(42, 'a'),
                                "sha256:" + std::string(62, 'a') + "/a", std::string("sha256:") + kEmptyHex + "0"}) {
    EXPECT_FALSE(ContentId::from_stored(bad)) << bad;
  }
}

TEST(ContentId, PathsUseTheDigits) {
  const ContentId id = ContentId::of(bytes_of("abc"));
  const std::string hex(id.hex());
  // The first two digits name a folder and the other 62 the file in it, so the blobs are spread
  // over at most 256 folders. Package records are not split: their 64 digits and ".json" lie
  // directly in one folder.
  EXPECT_EQ(blob_path("/s", id), fs::path("/s/blobs") / hex.substr(0, 2) / hex.substr(2));
  EXPECT_EQ(package_path("/s", id), fs::path("/s/packages") / (hex + ".json"));
}

using AtomicWrite = TempDir;

// Writes a longer and then an empty content over the same target. Neither may leave bytes of the
// content before it, and an empty write must still leave a file.
TEST_F(AtomicWrite, ReplacesWholeFilesAndLeavesNoSideFiles) {
  const fs::path target = root_ / "index.json";
  ASSERT_TRUE(write_file_atomically(target, bytes_of("first")));
  ASSERT_TRUE(write_file_atomically(target, bytes_of("second, longer")));
  EXPECT_EQ(slurp(target), "second, longer");
  ASSERT_TRUE(write_file_atomically(target, {}));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(tree(root_).size(), 1u);  // no .tmp or .old left
  // The side file is a hidden sibling of the target. Being in the same folder puts it on the same
  // file system, which a rename needs, and the process number keeps two writers from sharing one.
  EXPECT_EQ(atomic_side_path(target, "tmp"), root_ / (".index.json." + std::to_string(::getpid()) + ".tmp"));
  // A file name that is not valid UTF-8 is replaced by "blob" in the side name.
  EXPECT_EQ(atomic_side_path(root_ / "\xff\xfe", "old").filename().string(),
            ".blob." + std::to_string(::getpid()) + ".old");
}

TEST_F(AtomicWrite, Failures) {
  // The writer does not create missing parent folders. The message names the side file, because
  // opening that is the step that fails.
  const auto missing = write_file_atomically(root_ / "no" / "file", bytes_of("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "write " + atomic_side_path(root_ / "no" / "file", "tmp").string() +
                                        ": No such file or directory");

  // Here the side file can be written, but it cannot take the place of a folder. The failure
  // therefore comes at the last step, and the side file must be gone afterwards.
  fs::create_directory(root_ / "taken");
  const auto folder = write_file_atomically(root_ / "taken", bytes_of("x"));
  ASSERT_FALSE(folder);
  // rfind with position 0 is a prefix test. The system's own reason after the colon is left open.
  EXPECT_EQ(folder.error().text().rfind("could not finish writing " + (root_ / "taken").string() + ": ", 0), 0u);
  EXPECT_FALSE(fs::exists(atomic_side_path(root_ / "taken", "tmp")));

  // Both paths lack a file name to write to. For "/" std::filesystem gives "/" itself as the
  // parent, so testing for an empty parent would not catch it.
  EXPECT_EQ(write_file_atomically("", bytes_of("x")).error().text(), " has no parent directory");
  EXPECT_EQ(write_file_atomically("/", bytes_of("x")).error().text(), "/ has no parent directory");
}

using Store = TempDir;

TEST_F(Store, OpenWritesTheIndexOnceAndAdoptsExistingContent) {
  const fs::path store = root_ / "store";
  ASSERT_TRUE(open_store(store));
  // The exact bytes matter, including the missing newline at the end.
  EXPECT_EQ(slurp(store / "index.json"),
            "{\n  \"schema\": \"quimbo-store-4\",\n  \"normalization\": 1,\n  \"getstr_abi\": 2\n}");
  EXPECT_TRUE(fs::is_directory(store / "blobs"));
  EXPECT_TRUE(fs::is_directory(store / "packages"));

  // Without an index, the folders' content stays and the index is written.
  fs::remove(store / "index.json");
  spit(store / "packages" / "x.json", "{}");
  ASSERT_TRUE(open_store(store));
  EXPECT_EQ(slurp(store / "packages" / "x.json"), "{}");

  // Extra keys, any order, the array form: accepted; an existing index is never rewritten.
  for (const char* ok : {R"({"getstr_abi": 2, "extra": [1, {"a": null}], "schema": "quimbo-store-4", "normalization": 1})",
                         R"( ["quimbo-store-4", 1, 2] )"}) {
    // The index is compared afterwards with this very text, so even a harmless reformatting by
    // open_store would fail the test.
    spit(store / "index.json", ok);
    EXPECT_TRUE(open_store(store)) << ok;
    EXPECT_EQ(slurp(store / "index.json"), ok);
  }
}

TEST_F(Store, OpenRefusesBadIndexesAndChangesNothing) {
  const fs::path store = root_ / "store";
  const std::string index = (store / "index.json").string();
  struct Case {
    const char* text;
    std::string message_start;
  };
  // Start of the message for an index that parses but carries other values. The cases that begin
  // with the index's path instead are those that cannot be read as an index.
  const std::string generation = "the store at " + store.string() + " was written by a different build (";
  // The number 1.0 is refused although it equals 1, since the field must be written as an integer.
  // In the schema-3 case all three values differ and the message names the schema, so that is
  // compared first; the last two cases change one value each.
  const Case cases[] = {
      {R"({"schema": "quimbo-store-4", "normalization": 1.0, "getstr_abi": 2})", index + ": "},
      {R"({"schema": "quimbo-store-4", "normalization": -1, "getstr_abi": 2})", index + ": "},
      {R"({"schema": "quimbo-store-4", "normalization": 1})", index + ": missing field `getstr_abi`"},
      {R"({"schema": "quimbo-store-4", "schema": "quimbo-store-4", "normalization": 1, "getstr_abi": 2})",
       index + ": duplicate field `schema`"},
      {R"({"schema": "quimbo-store-4", "normalization": 1, "getstr_abi": 2} x)", index + ": "},
      {R"({"schema": "quimbo-store-3", "normalization": 7, "getstr_abi": 9})",
       generation + "schema quimbo-store-3 is not quimbo-store-4); reset it to re-import"},
      {R"({"schema": "quimbo-store-4", "normalization": 2, "getstr_abi": 2})",
       generation + "normalization 2 is not 1); reset it to re-import"},
      {R"({"schema": "quimbo-store-4", "normalization": 1, "getstr_abi": 3})",
       generation + "getstr-abi 3 is not 2); reset it to re-import"},
  };
  ASSERT_TRUE(open_store(store));
  for (const Case& c : cases) {
    spit(store / "index.json", c.text);
    // Taken after the bad index is in place, so the comparison also proves that the refused index
    // was neither repaired nor removed.
    const auto before = tree(store);
    const auto r = open_store(store);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text().rfind(c.message_start, 0), 0u) << r.error().text();
    EXPECT_EQ(tree(store), before);
  }
}

// A plain file stands where the store's parent folder should be. Start-up reports the failure to
// create "blobs" and does not treat it as a broken store to be moved aside.
TEST_F(Store, OpenReportsFoldersItCannotMake) {
  spit(root_ / "file", "x");
  const auto r = open_or_recover_store(root_ / "file" / "store");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "create " + (root_ / "file" / "store" / "blobs").string() + ": Not a directory");
  EXPECT_EQ(slurp(root_ / "file"), "x");
}

TEST_F(Store, StartUpMovesABrokenStoreAsideAndNeverDeletes) {
  const fs::path store = root_ / "store";
  ASSERT_TRUE(open_store(store));
  // A sound blob next to the damaged index shows whether recovery loses content that was still
  // good.
  const auto blob = put_blob(store, bytes_of("kept"));
  ASSERT_TRUE(blob);
  spit(store / "index.json", "{\"schema\": ");  // half-written
  const auto before = tree(store);

  const auto opened = open_or_recover_store(store);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_FALSE(opened->moved_aside.empty());
  // The store is moved to a sibling folder within the same parent. The rest of the name after
  // "store.broken-" is not checked.
  EXPECT_EQ(opened->moved_aside.parent_path(), root_);
  EXPECT_EQ(opened->moved_aside.filename().string().rfind("store.broken-", 0), 0u);
  EXPECT_EQ(tree(opened->moved_aside), before);  // everything kept, byte for byte
  EXPECT_EQ(slurp(store / "index.json"), store_index_json());
  // The new store starts empty: blobs from the old one are not carried over and stay in the folder
  // that was moved aside.
  EXPECT_FALSE(fs::exists(blob_path(store, *blob)));

  // A sound store opens as it is.
  const auto again = open_or_recover_store(store);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->moved_aside.empty());
}

TEST_F(Store, StartUpLeavesTheStoreAloneWhenTheSystemRefuses) {
  // An index that the system cannot open (here a link that points at itself, which binds even
  // when the tests run with every permission) says nothing about the store's content.
  const fs::path store = root_ / "store";
  ASSERT_TRUE(open_store(store));
  ASSERT_TRUE(put_blob(store, bytes_of("kept")));
  fs::remove(store / "index.json");
  // The target is relative to the link's own folder, so the link resolves to itself and opening it
  // fails with the "too many levels" error.
  fs::create_symlink("index.json", store / "index.json");
  // Only the blobs are recorded, because tree() follows links when it asks for a file's type and
  // would throw on the looping index.
  const auto before = tree(store / "blobs");
  const auto r = open_or_recover_store(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + (store / "index.json").string() + ": Too many levels of symbolic links");
  // The root holds one entry, the store itself; a folder moved aside would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);  // nothing moved
  EXPECT_TRUE(fs::is_symlink(store / "index.json"));
  EXPECT_EQ(tree(store / "blobs"), before);
}

TEST_F(Store, BlobsAreWrittenOnceAndRewrittenWhenCutShort) {
  const fs::path store = root_ / "store";
  ASSERT_TRUE(open_store(store));
  // An empty content is stored like any other, as a file of zero bytes under the digest of no
  // bytes.
  const auto empty = put_blob(store, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(blob_path(store, *empty)), 0u);

  const Bytes data = bytes_of("effect module bytes");
  const auto id = put_blob(store, data);
  ASSERT_TRUE(id);
  const fs::path path = blob_path(store, *id);
  EXPECT_EQ(slurp(path), "effect module bytes");
  // The modification time stands in for "was written": a second put that rewrote the same bytes
  // would leave the content equal but normally change the time.
  const auto written = fs::last_write_time(path);
  ASSERT_TRUE(put_blob(store, data));
  EXPECT_EQ(fs::last_write_time(path), written);  // present: not written again

  // A blob left short by a crash is written again; whole-blob readers check the identity.
  spit(path, "effect");
  const auto damaged = read_blob(store, *id);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "read " + path.string() + ": content does not match its identity");
  ASSERT_TRUE(put_blob(store, data));
  EXPECT_EQ(slurp(path), "effect module bytes");
  ASSERT_TRUE(read_blob(store, *id));
  EXPECT_EQ(*read_blob(store, *id), data);

  fs::remove(path);
  EXPECT_EQ(read_blob(store, *id).error().text(), "read " + path.string() + ": No such file or directory");
  // A folder now occupies the blob's path. Something existing there is not enough for put_blob to
  // count the blob as present, so it tries to write and reports the failure.
  fs::create_directories(path);
  const auto folder = put_blob(store, data);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text().rfind("could not finish writing " + path.string(), 0), 0u);
}

// Mixes set and absent optional fields, and its texts hold a quote, a tab and a control character,
// so a round trip covers both null and the escapes.
StoredPackage sample_record() {
  StoredPackage r;
  r.schema = "quimbo-store-4";
  r.source = ContentId::of(bytes_of("archive"));
  r.original_name = "Pedal \"v2\".zip";
  r.updater = ContentId::of(bytes_of("fw"));
  r.chain_slots = 4;
  r.effects = {{ContentId::of(bytes_of("a")), "A.ZDL"}, {ContentId::of(bytes_of("b")), "B\tZDL"}};
  r.library = ContentId::of(bytes_of("lib"));
  r.problems = {"X.ZDL: extracted zero bytes", std::string("ctl\x01")};
  return r;
}

TEST(StoredPackageJson, LayoutAndRoundTrip) {
  StoredPackage empty;
  empty.schema = "quimbo-store-4";
  empty.original_name = "e.zip";
  // The record's source is left at its default, which is written as the identity of empty content
  // and not as null. Source is a required identity, unlike the optional ones below it.
  const std::string e = std::string("sha256:") + kEmptyHex;
  EXPECT_EQ(stored_package_json(empty),
            "{\n  \"schema\": \"quimbo-store-4\",\n  \"source\": \"" + e +
                "\",\n  \"original_name\": \"e.zip\",\n  \"updater\": null,\n  \"chain_slots\": null,\n"
                "  \"effects\": [],\n  \"library\": null,\n  \"world\": null,\n  \"factory\": null,\n"
                "  \"zd2_bank\": null,\n  \"displays\": null,\n  \"problems\": []\n}");

  const StoredPackage r = sample_record();
  const std::string pretty = stored_package_json(r);
  EXPECT_NE(pretty.find("\"effects\": [\n    {\n      \"id\": \"" + r.effects[0].id.text() +
                        "\",\n      \"name\": \"A.ZDL\"\n    },\n    {"),
            std::string::npos);
  EXPECT_NE(pretty.find("\"problems\": [\n    \"X.ZDL: extracted zero bytes\",\n    \"ctl\\u0001\"\n  ]\n}"),
            std::string::npos);
  EXPECT_NE(pretty.find("\"Pedal \\\"v2\\\".zip\""), std::string::npos);
  EXPECT_NE(pretty.find("\"B\\tZDL\""), std::string::npos);
  const std::string compact = stored_package_json(r, false);
  EXPECT_EQ(compact.find_first_of("\n "), compact.find(" \\\"v2"));  // the only blank is inside a text
  ASSERT_TRUE(read_stored_package(pretty));
  EXPECT_EQ(*read_stored_package(pretty), r);
  EXPECT_EQ(*read_stored_package(compact), r);
}

// A record's fields as JSON texts, in field order, to build documents the writer never makes.
using FieldTexts = std::vector<std::pair<std::string, std::string>>;

// Uses the writer's own quoting, so the hand-built documents differ from real ones in structure
// but not in how their texts are escaped.
std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// The order of the pairs must match the record's field order: array_text drops the keys, and the
// reader then tells the fields apart by position alone.
FieldTexts field_texts(const StoredPackage& r) {
  const auto id = [](const std::optional<ContentId>& v) { return v ? json_text(v->text()) : std::string("null"); };
  std::string effects = "[";
  for (std::size_t i = 0; i < r.effects.size(); ++i) {
    // A comma goes before every element but the first, so an empty list comes out as "[]".
    effects += (i ? ",{\"id\":" : "{\"id\":") + json_text(r.effects[i].id.text()) + ",\"name\":" + json_text(r.effects[i].name) + "}";
  }
  std::string problems = "[";
  for (std::size_t i = 0; i < r.problems.size(); ++i) problems += (i ? "," : "") + json_text(r.problems[i]);
  return {{"schema", json_text(r.schema)},
          {"source", json_text(r.source.text())},
          {"original_name", json_text(r.original_name)},
          {"updater", id(r.updater)},
          {"chain_slots", r.chain_slots ? std::to_string(*r.chain_slots) : "null"},
          {"effects", effects + "]"},
          {"library", id(r.library)},
          {"world", id(r.world)},
          {"factory", id(r.factory)},
          {"zd2_bank", id(r.zd2_bank)},
          {"displays", id(r.displays)},
          {"problems", problems + "]"}};
}

std::string object_text(const FieldTexts& f) {
  std::string out = "{";
  // The text holds just the opening brace before the first field, so a size above 1 means that a
  // comma is due.
  for (const auto& [k, v] : f) out += (out.size() > 1 ? "," : "") + json_text(k) + ":" + v;
  return out + "}";
}

std::string array_text(const FieldTexts& f) {
  std::string out = "[";
  for (const auto& [k, v] : f) out += (out.size() > 1 ? "," : "") + v;
  return out + "]";
}

// F with KEY's text replaced, or (when absent) added at the end.
FieldTexts with(FieldTexts f, const std::string& key, const std::string& text) {
  // The list is taken by value, so the caller's document stays unchanged and can serve for the
  // next case. Replacing in place also keeps the field order.
  const auto it = std::find_if(f.begin(), f.end(), [&](const auto& p) { return p.first == key; });
  if (it == f.end()) {
    f.emplace_back(key, text);
  } else {
    it->second = text;
  }
  return f;
}

FieldTexts without(FieldTexts f, const std::string& key) {
  std::erase_if(f, [&](const auto& p) { return p.first == key; });
  return f;
}

TEST(StoredPackageJson, ReaderRules) {
  const StoredPackage r = sample_record();
  const FieldTexts doc = field_texts(r);
  ASSERT_TRUE(read_stored_package(object_text(doc)));
  EXPECT_EQ(*read_stored_package(object_text(doc)), r);

  // A missing optional key reads as null; unknown keys are skipped whatever they hold.
  const auto no_updater = read_stored_package(object_text(without(doc, "updater")));
  ASSERT_TRUE(no_updater);
  // Compares the missing key with an explicit null, so that the two spellings cannot drift apart.
  EXPECT_EQ(*no_updater, *read_stored_package(object_text(with(doc, "updater", "null"))));
  EXPECT_FALSE(no_updater->updater);
  EXPECT_EQ(read_stored_package(object_text(with(doc, "later", R"({"a": [1, 2.5e3, null], "b": true})"))), r);

  // The array forms of the record and of an effect.
  FieldTexts as_array = doc;
  // Index 5 is "effects" in field order. The first effect is given as an array of id and name, the
  // second as an object with its keys reversed, so both forms are read within one list.
  as_array[5].second = "[[" + json_text(r.effects[0].id.text()) + ",\"A.ZDL\"],{\"name\":" + json_text(r.effects[1].name) +
                       ",\"id\":" + json_text(r.effects[1].id.text()) + "}]";
  ASSERT_TRUE(read_stored_package(array_text(as_array)));
  EXPECT_EQ(*read_stored_package(array_text(as_array)), r);

  const struct Bad {
    const char* what;
    std::string text;
    std::string error;
  } bad[] = {
      {"no problems", object_text(without(doc, "problems")), "missing field `problems` at line 1 column "},
      {"short array", "[1, 2]", "invalid length 2, expected struct StoredPackage with 12 elements at line 1 column 6"},
      {"effect array", object_text(with(doc, "effects", "[[\"x\"]]")), "expected struct StoredEffect with 2 elements"},
      {"effects not a list", object_text(with(doc, "effects", "{}")), "invalid type: map, expected a sequence"},
      {"a problem not a text", object_text(with(doc, "problems", "[1]")), "invalid type: integer `1`, expected a string"},
      {"negative slots", object_text(with(doc, "chain_slots", "-1")), "invalid value: integer `-1`, expected u64"},
      {"fractional slots", object_text(with(doc, "chain_slots", "4.0")), "expected u64"},
      {"slots past 64 bits", object_text(with(doc, "chain_slots", "18446744073709551616")), "expected u64"},
      {"slots as a text", object_text(with(doc, "chain_slots", "\"4\"")), "invalid type: string \"4\", expected u64"},
      {"path in id", object_text(with(doc, "world", "\"sha256:../../x\"")), "not a sha256: identity"},
      {"upper-case id", object_text(with(doc, "updater", json_text("sha256:" + std::string(64, 'A')))),
       "not a sha256: identity"},
      {"effect id", object_text(with(doc, "effects", R"([{"id": "x/y", "name": "A"}])")), "not a sha256: identity"},
      {"repeated key", object_text(doc).insert(1, "\"world\":null,"), "duplicate field `world` at line 1 column "},
      {"repeated key in a skipped value", object_text(with(doc, "later", R"([{"a": 1, "a": 2}])")),
       "duplicate field `a`"},
      {"not a record", "\"text\"", "invalid type: string \"text\", expected struct StoredPackage at line 1 column 6"},
      {"cut short", "{\"schema\": ", "EOF while parsing a value at line 1 column 11"},
      {"trailing brace", stored_package_json(r) + "\n}", "trailing characters at line 27 column 1"},
  };
  for (const Bad& b : bad) {
    const auto got = read_stored_package(b.text);
    ASSERT_FALSE(got) << b.what;
    EXPECT_NE(got.error().find(b.error), std::string::npos) << b.what << ": " << got.error();
  }
  // Blanks, tabs and both line-end characters are allowed around the record, in contrast to the
  // trailing brace above.
  EXPECT_TRUE(read_stored_package("\r\n\t " + stored_package_json(r) + "\n "));
}

// The records that tests/fixtures/store holds, as tests/fixtures/store/write_store.cpp made them.
std::vector<StoredPackage> fixture_store_records() {
  StoredPackage full;
  full.schema = "quimbo-store-4";
  full.source = ContentId::of(bytes_of("full archive"));
  // The literal is split because "d" is a hex digit: without the break it would be read as part of
  // the \xA9 escape.
  full.original_name = "P\xC3\xA9" "dal \"v2\".zip";
  full.updater = ContentId::of(bytes_of("firmware member"));
  full.chain_slots = 4;
  full.effects = {{ContentId::of(bytes_of("a")), "A.ZDL"}, {ContentId::of(bytes_of("b")), "B\tZD2"}};
  full.library = ContentId::of(bytes_of("library"));
  full.world = ContentId::of(bytes_of("world"));
  full.factory = ContentId::of(bytes_of("factory"));
  full.zd2_bank = ContentId::of(bytes_of("bank"));
  full.displays = ContentId::of(bytes_of("displays"));
  // These texts bring together a control character, a backslash, a slash and a three-byte UTF-8
  // character, places where two JSON writers may well differ.
  full.problems = {"X.ZDL: extracted zero bytes", std::string("ctl\x01\\/"), "\xE2\x82\xAC sign"};
  StoredPackage bare;
  bare.schema = "quimbo-store-4";
  bare.source = ContentId::of(bytes_of("bare archive"));
  bare.original_name = "bare.zip";
  // Listed by file name: the bare record's digits come first.
  return {bare, full};
}

TEST_F(Store, FilesOfTheEarlierWriterReadBackAndAreWrittenAlike) {
  const fs::path fixture = quimbo::test::repo_fixtures_dir() / "store";
  const fs::path store = root_ / "store";
  // The test works on a copy, as it rewrites the records and the shared fixtures must stay as they
  // are.
  fs::create_directories(store);
  fs::copy(fixture / "index.json", store / "index.json");
  fs::copy(fixture / "packages", store / "packages");
  ASSERT_TRUE(open_store(store));
  // Taken after opening, so that folders created by open_store do not show up as a difference at
  // the end.
  const auto before = tree(store);
  EXPECT_EQ(slurp(store / "index.json"), store_index_json());

  const std::vector<StoredPackage> want = fixture_store_records();
  const auto listed = list_stored_packages(store);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, want);
  for (const StoredPackage& r : want) {
    // The file is read before the record is written again; afterwards it would be compared with
    // this writer's own output and prove nothing about the earlier one.
    const std::string file = slurp(package_path(store, r.source));
    EXPECT_EQ(stored_package_json(r), file) << r.original_name;
    ASSERT_TRUE(write_stored_package(store, r));
  }
  EXPECT_EQ(tree(store), before);  // rewriting the records changed no byte
}

TEST_F(Store, ANameThatIsNotUtf8IsStoredMendedAndTheListingStillReads) {
  const fs::path store = root_ / "store";
  ASSERT_TRUE(open_store(store));
  StoredPackage r = sample_record();
  // 0xE9 would begin a three-byte UTF-8 sequence, but "d" cannot continue one. The single byte
  // becomes U+FFFD (EF BF BD) and the "d" after it is kept.
  r.original_name = "P\xE9" "dal.zip";  // a Latin-1 file name
  r.effects[0].name = "\xFF.ZDL";
  // The writer returns the record as it was stored, with the mended names, so a caller that goes
  // on with the result agrees with what the listing reads back.
  const auto written = write_stored_package(store, r);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->original_name, "P\xEF\xBF\xBD" "dal.zip");
  EXPECT_EQ(written->effects[0].name, "\xEF\xBF\xBD.ZDL");
  const auto listed = list_stored_packages(store);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *written);
}

TEST_F(Store, PackagesAreListedByFileNameAndBrokenOnesSkipped) {
  const fs::path store = root_ / "store";
  ASSERT_TRUE(open_store(store));
  StoredPackage a = sample_record();
  // The original names are unrelated to the digests that name the files, so they give no hint of
  // the order in which the listing returns them.
  a.original_name = "zzz.zip";
  StoredPackage b = sample_record();
  b.source = ContentId::of(bytes_of("other"));
  b.original_name = "aaa.zip";
  ASSERT_TRUE(write_stored_package(store, a));
  ASSERT_TRUE(write_stored_package(store, b));
  StoredPackage old = sample_record();
  old.schema = "quimbo-store-3";
  // Four files that the listing passes over without an error: a record of another schema, a text
  // that is not JSON, an extension in capitals, and ".json", which std::filesystem treats as a
  // name without an extension.
  spit(store / "packages" / "0old.json", stored_package_json(old));
  spit(store / "packages" / "1bad.json", "not json");
  spit(store / "packages" / "2caps.JSON", stored_package_json(a));
  spit(store / "packages" / ".json", stored_package_json(a));
  // A record named after another source is listed all the same.
  spit(store / "packages" / "3moved.json", stored_package_json(a));

  auto listed = list_stored_packages(store);
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> expect_order;
  // The map sorts by its keys, the file names without their extension, and so yields the expected
  // order whatever the digests are. The moved record appears under its own file name, which is why
  // "zzz.zip" is expected twice.
  std::map<std::string, std::string> by_file = {{std::string(a.source.hex()), "zzz.zip"},
                                                {std::string(b.source.hex()), "aaa.zip"}, {"3moved", "zzz.zip"}};
  std::vector<std::string> got;
  for (const auto& r : *listed) got.push_back(r.original_name);
  std::vector<std::string> want;
  for (const auto& [file, name] : by_file) want.push_back(name);
  EXPECT_EQ(got, want);

  // Rewriting a record replaces its file.
  a.problems.clear();
  // The source is unchanged, so the record goes to the same path. The copy in "3moved.json" is a
  // separate file and plays no part here.
  ASSERT_TRUE(write_stored_package(store, a));
  EXPECT_EQ(*read_stored_package(slurp(package_path(store, a.source))), a);

  // Broken content is skipped, but an entry that the system cannot read as a file makes the whole
  // listing fail, so a caller does not mistake a partial list for a full one.
  fs::create_directory(store / "packages" / "x.json");
  const auto folder = list_stored_packages(store);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + (store / "packages" / "x.json").string() + ": Is a directory");
}

}  // namespace
