// Importing synthetic updaters of both eras, built around real effect modules, into fresh
// stores; re-imports, shared blobs, and every kind of bad input leaving the store as it was.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "formats/zd2.hpp"
#include "formats/zdl.hpp"
#include "import/archive/updater_scan.hpp"
#include "import/archive/zip_members.hpp"
#include "import/json/reader.hpp"
#include "import/store/content_store.hpp"
#include "import/updater_import.hpp"
#include "updater_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quimbo::import;
namespace up = quimbo::test::updater;
namespace zip = quimbo::test::zip;
namespace fw = quimbo::test::fw;
using Bytes = std::vector<std::uint8_t>;

// Every knob with a routine shows "K{knob}={value}".
const DisplayRoutine kFakeRoutine = [](ByteView, std::size_t knob, std::uint32_t value)
    -> std::expected<std::string, std::string> { return "K" + std::to_string(knob) + "=" + std::to_string(value); };

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below DIR with its content and inode: equal trees mean nothing was written.
std::map<std::string, std::pair<std::string, std::uintmax_t>> tree(const fs::path& dir) {
  // Keys are paths relative to DIR with their folder in front, which lets a caller pick out one
  // part of the store by prefix, as the re-import test does with "blobs/".
  std::map<std::string, std::pair<std::string, std::uintmax_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st{};
    ::stat(e.path().c_str(), &st);
    // The inode shows a file that was replaced by a new one with the same bytes, which the content
    // alone would not. Folders have no content to read and get a fixed marker, so a new, empty
    // folder still changes the map.
    out[fs::relative(e.path(), dir).string()] = {e.is_regular_file() ? slurp(e.path()) : "<dir>", st.st_ino};
  }
  return out;
}

// Blobs lie one level down, in folders named by the first two hex digits of their id, so the walk
// is recursive and folders add 0 to the sum.
std::size_t blob_count(const fs::path& store) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(store / "blobs")) n += e.is_regular_file();
  return n;
}

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Gives each test a store of its own. The store is a subfolder of root_, not root_ itself, so that
// a test can also see anything written beside it.
class UpdaterImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // out of each other's folders.
    root_ = fs::temp_directory_path() / ("quimbo-import-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that ended before TearDown may have left a folder of
    // this name. A record left in it would be returned in place of a fresh import.
    fs::remove_all(root_);
    store_ = root_ / "store";
    // A fatal failure in SetUp keeps the test body from running. The bodies rely on the store's
    // folders being there.
    ASSERT_TRUE(open_store(store_));
  }
  void TearDown() override { fs::remove_all(root_); }

  // A display table blob: effect id text -> per knob, the texts of its values.
  std::map<std::string, std::vector<std::vector<std::string>>> display_table(const std::optional<ContentId>& id) {
    // With no id or no readable blob this is empty. The failure is already recorded by then, and
    // the parse below adds its own.
    const Bytes bytes = blob(id);
    const auto doc = quimbo::import::json::parse({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(doc) << doc.error();
    std::map<std::string, std::vector<std::vector<std::string>>> out;
    // EXPECT_TRUE does not leave the function, so a failed parse has to return here before doc is
    // dereferenced. The callers then see an empty table.
    if (!doc) return out;
    for (const auto& [key, key_end, lists] : doc->members) {
      // Indexing creates the entry even when the effect has no knobs, so the table's size counts
      // effects and not just those with texts.
      auto& knobs = out[key];
      for (const auto& list : lists.items) {
        auto& texts = knobs.emplace_back();
        for (const auto& t : list.items) texts.push_back(t.text);
      }
    }
    return out;
  }

  // Returns the bytes instead of using ASSERT, which only works in functions returning void. A
  // failed read is recorded and gives empty bytes, so the caller's comparison with real content
  // normally fails too.
  Bytes blob(const std::optional<ContentId>& id) {
    EXPECT_TRUE(id);
    if (!id) return {};
    auto b = read_blob(store_, *id);
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : Bytes{};
  }

  fs::path root_;
  fs::path store_;
};

// Follows one complete import from the archive to the store, checking the returned record against
// the bytes the updater was built from.
TEST_F(UpdaterImport, ZdlEraUpdater) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl");
  // The library comes first, then effects until the list holds more than three files, then
  // VERSION.TXT: index 0 is the library, 1 to 3 the effects and 4 the text file. The indexes below
  // depend on this order.
  const std::vector<up::File> files = up::zdl_era_files(3);
  const Bytes zip = up::zdl_era_zip(files);
  const auto r = import_updater_zip(store_, zip, "/home/me/Downloads/MS-50G_Updater.zip", kFakeRoutine);
  ASSERT_TRUE(r) << r.error().text();

  EXPECT_EQ(r->schema, "quimbo-store-4");
  // The id is taken over the whole archive, not over the firmware inside it. It also names the
  // record's file, which is how a later import of the same zip finds it.
  EXPECT_EQ(r->source, ContentId::of(zip));
  EXPECT_EQ(r->original_name, "MS-50G_Updater.zip");
  // The stored updater is the unpacked firmware member, without the zip around it.
  EXPECT_EQ(blob(r->updater), up::firmware_payload(files));
  EXPECT_FALSE(r->chain_slots);
  EXPECT_FALSE(r->zd2_bank);
  const Bytes world = up::world_image(up::Era::zdl);
  // The image's last 8 bytes follow the entry record and are not part of the stored world.
  EXPECT_EQ(blob(r->world), Bytes(world.begin(), world.end() - 8));  // through the entry record
  EXPECT_EQ(blob(r->factory), up::factory_image());
  EXPECT_EQ(blob(r->library), files[0].bytes);
  ASSERT_EQ(files[0].name, "CMN_DRV.ZDL");
  ASSERT_EQ(r->effects.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The record's effects leave out the library at index 0, hence the offset of one.
    EXPECT_EQ(r->effects[i].name, files[i + 1].name);
    EXPECT_EQ(blob(r->effects[i].id), files[i + 1].bytes);  // byte-identical
  }
  // Files of no kind are stored too, though the record names none of them.
  EXPECT_TRUE(fs::exists(blob_path(store_, ContentId::of(files.back().bytes))));
  EXPECT_TRUE(r->problems.empty()) << r->problems.front();

  // The displays: every knob of every effect, values 0..max.
  const auto table = display_table(r->displays);
  // One entry for each effect. The library and VERSION.TXT get none.
  ASSERT_EQ(table.size(), 3u);
  for (const StoredEffect& e : r->effects) {
    // The expected knobs are read from the stored module itself, so the table is checked against a
    // second reading of the same bytes.
    const auto census = quimbo::formats::load_zdl(blob(e.id));
    ASSERT_TRUE(census);
    const auto& knobs = table.at(e.id.text());
    ASSERT_EQ(knobs.size(), census->knobs.size()) << e.name;
    for (std::size_t k = 0; k < knobs.size(); ++k) {
      // Both ends of the range have a text: a knob with max 10 has 11 of them, for 0 to 10.
      ASSERT_EQ(knobs[k].size(), census->knobs[k].max + 1u) << e.name << " knob " << k;
      // Only these knobs are sure to show the text of the routine passed to the import, so the
      // others are checked for their count alone.
      if (census->knobs[k].firmware_rendered) {
        EXPECT_EQ(knobs[k][0], "K" + std::to_string(k) + "=0");
      }
    }
  }
  // The record on disk is the one returned.
  EXPECT_EQ(*read_stored_package(slurp(package_path(store_, r->source))), *r);
}

TEST_F(UpdaterImport, Zd2EraUpdater) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zd2" / "G1_FOUR");
  const std::vector<up::File> files = up::zd2_era_files(3);
  const Bytes zip = up::zd2_era_zip(files);
  // Backslashes separate folders here whatever the platform running the test, and the space
  // belongs to the name.
  const auto r = import_updater_zip(store_, zip, "C:\\Downloads\\G1 FOUR.zip", kFakeRoutine);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->original_name, "G1 FOUR.zip");
  // The bank's patches have three, four and two effects, so the expected value equals the longest
  // of them.
  EXPECT_EQ(r->chain_slots, 4u);
  // The bank sits behind 0x80 zero bytes in a member apart from the firmware. It has to be found
  // there and stored without that lead.
  EXPECT_EQ(blob(r->zd2_bank), up::zd2_bank());
  EXPECT_FALSE(r->factory);
  EXPECT_FALSE(r->library);
  EXPECT_TRUE(r->world);
  ASSERT_EQ(r->effects.size(), 3u);
  const auto table = display_table(r->displays);
  // This era's list has no library in front, so record and files share the same index.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r->effects[i].name, files[i].name);
    EXPECT_EQ(blob(r->effects[i].id), files[i].bytes);
    const auto dll = quimbo::formats::load_zd2(files[i].bytes);
    ASSERT_TRUE(dll);
    const auto& knobs = table.at(r->effects[i].id.text());
    // Only the knobs left after trimming get a list of texts, not every knob the module declares.
    ASSERT_EQ(knobs.size(), quimbo::formats::trim_dummy_knobs(*dll)) << files[i].name;
    for (std::size_t k = 0; k < knobs.size(); ++k) {
      // A maximum above 0xFFFF counts as 0: 0x10000 gives a single text, while 150 gives 151.
      const auto max = dll->knobs[k].max_word <= 0xFFFF ? dll->knobs[k].max_word : 0;
      EXPECT_EQ(knobs[k].size(), max + 1u);
    }
  }
  EXPECT_TRUE(r->problems.empty());
}

TEST_F(UpdaterImport, ReimportWritesNothingAndSharedModulesShareBlobs) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl");
  const std::vector<up::File> files = up::zdl_era_files(3);
  const Bytes zip = up::zdl_era_zip(files);
  const auto first = import_updater_zip(store_, zip, "a.zip", kFakeRoutine);
  ASSERT_TRUE(first) << first.error().text();
  // Taken after the first import, so the comparison covers the record as well as the blobs.
  const auto before = tree(store_);
  const auto again = import_updater_zip(store_, zip, "renamed.zip", kFakeRoutine);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);  // the stored record, its original name included
  EXPECT_EQ(tree(store_), before);

  // The same record is also what a forced second scan gives, and no blob is written again.
  fs::remove(package_path(store_, first->source));
  const auto rescanned = import_updater_zip(store_, zip, "a.zip", kFakeRoutine);
  ASSERT_TRUE(rescanned);
  EXPECT_EQ(*rescanned, *first);
  auto after = tree(store_);
  for (const auto& [path, content] : before) {
    // The record is left out because it had to be written again and may have a new inode. For
    // blobs and their folders both content and inode must match, and at() throws if one has
    // disappeared.
    if (path.starts_with("blobs/")) {
      EXPECT_EQ(after.at(path), content) << path;
    }
  }

  // Another updater with two of the same modules and one new one.
  std::vector<up::File> other = {files[0], files[2], up::zdl_era_files(5)[4]};
  const std::size_t blobs_before = blob_count(store_);
  const auto second = import_updater_zip(store_, up::zdl_era_zip(other), "b.zip", kFakeRoutine);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->library, first->library);
  // The shared effect was second in the first updater and comes first here, so name and id are
  // compared across different positions.
  EXPECT_EQ(second->effects[0], first->effects[1]);
  EXPECT_EQ(second->world, first->world);
  EXPECT_EQ(second->factory, first->factory);
  // New: the effect, the firmware payload, the display table.
  EXPECT_EQ(blob_count(store_), blobs_before + 3);
}

TEST_F(UpdaterImport, BadInputLeavesTheStoreUnchanged) {
  // The module inside is not readable, but the payload still counts as firmware. A case that uses
  // it therefore fails for the reason it names and not for want of firmware.
  const Bytes fw_payload = up::firmware_payload({{"FX.ZDL", bytes_of("not a module")}});
  zip::Entry encrypted = zip::stored("secret.bin", bytes_of("x"));
  // Bit 0 of a zip entry's flags marks it as encrypted.
  encrypted.flags |= 1;
  zip::Entry bzip = zip::stored("FW.BIN", fw_payload);
  // Method 12 is bzip2 in the zip format. The data stays plain, since the method number alone must
  // be enough to refuse it.
  bzip.method = 12;
  zip::Entry huge = zip::stored("FW.BIN", bytes_of("small"));
  // Only the declared size is over the limit, by one byte, while the data is tiny. The limit is
  // thus applied to what the entry claims.
  huge.declared = kMaxMemberBytes + 1;
  // One more than the 4096 members allowed.
  std::vector<zip::Entry> many(4097, zip::folder("d/"));
  const Bytes good = zip::archive({zip::stored("FW.BIN", fw_payload)});
  fw::BinWriter dup;
  dup.table_header(0x3000);
  // The names differ only in case, which makes them the same file to the importer. The three bytes
  // of the first take block 0, so the second starts at block 1, and the expected message names
  // both blocks.
  std::uint16_t next = dup.file("FX.ZDL", bytes_of("one"), 0);
  next = dup.file("Fx.zdl", {}, next);

  struct Case {
    const char* what;
    Bytes archive;
    std::string error;
  };
  const std::string nothing = nothing_here_text();
  // Expected texts are compared whole. With five members and no firmware the listing shows four
  // and then "... and 1 more"; three members are listed in full. The encrypted case also holds a
  // good FW.BIN, so one unreadable member is enough to refuse the archive. Cutting an archive in
  // half loses the end record, which is why that case reads like a file that was never a zip.
  const Case cases[] = {
      {"empty file", {}, nothing},
      {"not a zip", bytes_of("MZ this is an updater program, not an archive"),
       "not a readable zip: invalid Zip archive: Could not find EOCD"},
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
       "not a readable zip: invalid Zip archive: Could not find EOCD"},
      {"only folders", zip::archive({zip::folder("a/"), zip::folder("b/")}), nothing},
      {"no firmware",
       zip::archive({zip::stored("a.txt", bytes_of("a")), zip::stored("b", {}), zip::stored("c", bytes_of("cc")),
                     zip::stored("d", bytes_of("d")), zip::stored("e", bytes_of("e"))}),
       "no member of this archive holds a ZDL-era firmware image. It holds:\n  a.txt (1 bytes)\n  b (0 bytes)\n  c "
       "(2 bytes)\n  d (1 bytes)\n  ... and 1 more"},
      {"two firmware images",
       zip::archive({zip::stored("A.BIN", fw_payload), zip::stored("x", bytes_of("x")), zip::stored("B.BIN", fw_payload)}),
       "this archive holds 2 firmware images, and an import can take only one: A.BIN, B.BIN"},
      {"duplicate member names", zip::archive({zip::stored("FW.BIN", fw_payload), zip::stored("FW.BIN", fw_payload)}),
       "this archive holds 2 firmware images, and an import can take only one: FW.BIN, FW.BIN"},
      {"encrypted member", zip::archive({zip::stored("FW.BIN", fw_payload), encrypted}),
       "member 1 is unreadable: unsupported Zip archive: Password required to decrypt file"},
      {"unsupported method", zip::archive({bzip}), "member 0 is unreadable: compression method not supported: 12"},
      {"too many entries", zip::archive(many),
       "this import has 4097 members and Quimbo takes at most 4096. There is no setting for it -- the input itself "
       "has to be smaller."},
      {"over-large member", zip::archive({huge}), nothing},
      {"unsafe names", zip::archive({zip::stored("../../etc/passwd", bytes_of("x")), zip::stored("/abs/file", bytes_of("y")),
                                     zip::stored("C:\\Windows\\evil.dll", bytes_of("z"))}),
       "no member of this archive holds a ZDL-era firmware image. It holds:\n  ../../etc/passwd (1 bytes)\n  "
       "/abs/file (1 bytes)\n  C:\\Windows\\evil.dll (1 bytes)"},
      {"duplicate block files", zip::archive({zip::stored("FW.BIN", dup.bytes())}),
       "duplicate block-file identity \"Fx.zdl\": FX.ZDL\n at block 0 and Fx.zdl\n at block 1"},
      {"no block file system", zip::archive({zip::stored("FW.BIN", {0x55, 0xAA, 0x00, 0x01, 0x04, 0x00, 0, 0})}),
       "parse error: updater block filesystem: parse error: firmware payload too short"},
  };
  for (const Case& c : cases) {
    // Taken afresh for each case and over root_, so a file dropped beside the store would count as
    // a change too.
    const auto before = tree(root_);
    const auto r = import_updater_zip(store_, c.archive, "x.zip", kFakeRoutine);
    // A case that imports after all ends the test here, since the error read on the next line
    // would not exist.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_EQ(tree(root_), before) << c.what;
  }
}

TEST_F(UpdaterImport, MemberNamesAreOnlyLabels) {
  // A firmware member whose name climbs out of every folder is imported like any other: names
  // never become paths, so nothing lands outside the store.
  const Bytes payload = up::firmware_payload({{"FX.ZDL", bytes_of("not a module")}, {"DATA.BIN", bytes_of("d")}});
  const auto r = import_updater_zip(store_, zip::archive({zip::stored("../../../FW.BIN", payload)}), "x.zip", kFakeRoutine);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->effects.size(), 1u);
  // An unreadable module is no reason to refuse the import: it is stored and listed as an effect,
  // with one problem for the module and one for its displays. DATA.BIN adds none.
  EXPECT_EQ(r->problems.size(), 2u);  // the module does not read, and so has no displays
  EXPECT_EQ(r->problems[0].rfind("FX.ZDL: ", 0), 0u);
  EXPECT_EQ(r->problems[1].rfind("FX.ZDL: displays: ", 0), 0u);
  EXPECT_FALSE(r->displays);
  // Counts the direct children of root_, where the store must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(UpdaterImport, BlockFileProblemsAndKinds) {
  fw::BinWriter w;
  w.table_header(0x3000);
  // Each call returns the next free block, which is where the following file starts. This payload
  // is a bare block file system, with no world or factory image behind it.
  std::uint16_t next = w.file("CMN_BASS.ZDL", bytes_of("bass library"), 0);
  next = w.file("cmn_drv.ZDL", bytes_of("drive library"), next);
  next = w.file("Z.ZDL", bytes_of("same"), next);
  next = w.file("a.ZDL", bytes_of("same"), next);
  // Entry and block are written by hand to get a file that is listed in the table but holds no
  // bytes.
  w.entry("EMPTY.ZDL", next, 0).block(next, 0xFFFF, {});
  // The empty file's block is the last one, and its index is next. Blocks count from 0, so the
  // total is one higher.
  w.block_count(static_cast<std::uint16_t>(next + 1));
  // An empty original name and an empty display routine are both accepted.
  const auto r = import_updater_zip(store_, zip::archive({zip::stored("FW.BIN", w.bytes())}), "", {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->original_name, "");
  EXPECT_EQ(r->library, ContentId::of(bytes_of("bass library")));  // the first of the two by name
  // The two libraries and the empty file are left out, which leaves Z.ZDL and a.ZDL.
  ASSERT_EQ(r->effects.size(), 2u);
  EXPECT_EQ(r->effects[0].name, "Z.ZDL");  // byte order: upper case first
  EXPECT_EQ(r->effects[1].name, "a.ZDL");
  // The contents are equal, so both names share one blob, yet the record keeps both effects.
  EXPECT_EQ(r->effects[0].id, r->effects[1].id);
  // The library that was not chosen is still stored, though the record does not point to it.
  EXPECT_TRUE(fs::exists(blob_path(store_, ContentId::of(bytes_of("drive library")))));
  // back() on an empty vector is undefined, so the test has to stop here if there are no problems.
  // The unreadable modules put theirs ahead of the one for the empty file.
  ASSERT_FALSE(r->problems.empty());
  EXPECT_EQ(r->problems.back(), "EMPTY.ZDL: extracted zero bytes");
  EXPECT_FALSE(r->displays);  // no display routine: no texts, no problems of its own
  EXPECT_FALSE(r->world);
  EXPECT_FALSE(r->factory);

  // The library's name matches in either case, but its extension has to be exactly .ZDL or absent.
  // With .zdl the same stem counts as an effect. Folders before the name are dropped at both kinds
  // of slash.
  EXPECT_EQ(classify_archive_file("CMN_DRV.zdl"), ArchiveFileKind::ZdlEffect);
  EXPECT_EQ(classify_archive_file("CMN_BASS"), ArchiveFileKind::Library);
  EXPECT_EQ(classify_archive_file("CMN_DRV.ZD2"), ArchiveFileKind::Zd2Effect);
  EXPECT_EQ(classify_archive_file("dir\\x/Cmn_Bass.ZDL"), ArchiveFileKind::Library);
  EXPECT_EQ(classify_archive_file("ZD"), ArchiveFileKind::Other);
}

// Puts different records in the place of the imported one, to show when a record is returned,
// refused or replaced.
TEST_F(UpdaterImport, StoredRecordsDecide) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl");
  const Bytes zip = up::zdl_era_zip(up::zdl_era_files(1));
  const fs::path package = package_path(store_, ContentId::of(zip));
  auto record = import_updater_zip(store_, zip, "a.zip", {});
  ASSERT_TRUE(record);

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // import reads it.
  std::ofstream(package, std::ios::binary) << "not json";
  auto r = import_updater_zip(store_, zip, "a.zip", {});
  // A record that cannot be read is an error that names its file. It is neither skipped nor
  // overwritten by a new scan.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind(package.string() + ": ", 0), 0u);

  StoredPackage old = *record;
  old.schema = "quimbo-store-3";
  std::ofstream(package, std::ios::binary) << stored_package_json(old);
  r = import_updater_zip(store_, zip, "a.zip", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), package.string() +
                                  ": written by a different build of Quimbo (store schema quimbo-store-3, this build "
                                  "wants quimbo-store-4); reset the store to re-import");
  // The refused record stays as it was, since replacing it is left to a reset of the store.
  EXPECT_EQ(slurp(package), stored_package_json(old));

  // Records from builds that refused ZD2 modules are imported again; others are kept.
  StoredPackage refused = *record;
  // The file name's extension in lower case shows that its case does not matter here.
  refused.problems = {"FX.zd2: not a ZDL: missing ZOOM EFFECT DLL magic"};
  std::ofstream(package, std::ios::binary) << stored_package_json(refused);
  r = import_updater_zip(store_, zip, "a.zip", {});
  ASSERT_TRUE(r);
  // The new scan drops the old problem and gives the first import's record, which then replaces
  // the one on disk.
  EXPECT_EQ(*r, *record);
  EXPECT_EQ(slurp(package), stored_package_json(*record));
  StoredPackage kept = *record;
  // Two near misses: a ZD2 name with another message, and the right message with no file name
  // before it. Neither brings a new scan. The made-up problems come back unchanged, which shows
  // that the record was read from disk.
  kept.problems = {"FX.ZD2: something else", "not a ZDL: missing ZOOM EFFECT DLL magic"};
  std::ofstream(package, std::ios::binary) << stored_package_json(kept);
  EXPECT_EQ(*import_updater_zip(store_, zip, "a.zip", {}), kept);
}

TEST_F(UpdaterImport, AFailedBlobWriteLeavesNoRecord) {
  const std::vector<up::File> files = {
      {"A.ZDL", bytes_of("a")}, {"B.ZDL", bytes_of("b")}, {"C.ZDL", bytes_of("c")}};
  const Bytes zip = zip::archive({zip::stored("FW.BIN", up::firmware_payload(files))});
  // A file where the third blob's folder belongs.
  const std::string hex(ContentId::of(files[2].bytes).hex());
  // Blobs are stored under the first two hex digits of their id, so a plain file of that name
  // keeps the folder from being created.
  std::ofstream(store_ / "blobs" / hex.substr(0, 2)) << "in the way";
  const auto r = import_updater_zip(store_, zip, "x.zip", {});
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest is the system's own wording.
  EXPECT_EQ(r.error().text().rfind("create " + (store_ / "blobs" / hex.substr(0, 2)).string() + ": ", 0), 0u);
  // Blobs written before the failure are not taken back. They are named by their content, so a
  // later import can use them as they are.
  EXPECT_TRUE(fs::exists(blob_path(store_, ContentId::of(files[0].bytes))));
  EXPECT_TRUE(fs::exists(blob_path(store_, ContentId::of(files[1].bytes))));
  // The record is written only after the blobs, so a record never points to content that failed to
  // be stored.
  EXPECT_TRUE(fs::is_empty(store_ / "packages"));
}

TEST(OriginalName, LastNonEmptyPiece) {
  // Both slashes separate, and separators at the end are passed over: "a/b/" gives "b". A path
  // made of separators alone gives an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Downloads\\Pedal.zip", "Pedal.zip"}, {"a/b/", "b"}, {"a\\b\\\\", "b"}, {"", ""}, {"//\\", ""}, {"x", "x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(original_name_of(in), out) << in;
}

}  // namespace

namespace {

// The committed updaters (tests/fixtures/updaters) import as their README says.
TEST_F(UpdaterImport, CommittedUpdaters) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl");
  const fs::path dir = quimbo::test::repo_fixtures_dir() / "updaters";
  struct Case {
    const char* file;
    std::vector<up::File> modules;
    std::size_t effects;
    bool zd2;
  };
  // The effect count is not the size of the module list: the first list also holds the library and
  // VERSION.TXT, five files in all, and the second only VERSION.TXT besides its three effects.
  const Case cases[] = {{"zdl_era_updater.zip", up::zdl_era_files(3), 3, false},
                        {"zd2_era_updater.zip", up::zd2_era_files(3), 3, true}};
  for (const Case& c : cases) {
    const Bytes zip = quimbo::test::read_file(dir / c.file);
    const auto r = import_updater_zip(store_, zip, (dir / c.file).string(), kFakeRoutine);
    ASSERT_TRUE(r) << c.file << ": " << r.error().text();
    EXPECT_EQ(r->original_name, c.file);
    ASSERT_EQ(r->effects.size(), c.effects) << c.file;
    for (const StoredEffect& e : r->effects) {
      // Matched by name, so the check does not depend on the order of either list.
      const auto m = std::find_if(c.modules.begin(), c.modules.end(), [&](const up::File& f) { return f.name == e.name; });
      ASSERT_NE(m, c.modules.end()) << e.name;
      EXPECT_EQ(blob(e.id), m->bytes) << e.name;
    }
    // The eras are exact opposites in these four fields: chain slots and a patch bank for one, a
    // factory image and a library for the other.
    EXPECT_EQ(r->chain_slots.has_value(), c.zd2);
    EXPECT_EQ(r->zd2_bank.has_value(), c.zd2);
    EXPECT_EQ(r->factory.has_value(), !c.zd2);
    EXPECT_EQ(r->library.has_value(), !c.zd2);
    EXPECT_TRUE(r->world && r->updater && r->displays);
    EXPECT_TRUE(r->problems.empty());
  }
}

}  // namespace
