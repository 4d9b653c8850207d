// Reading the members of an updater .zip: limits, skip rules and the reader's errors in our
// words. The archives are made byte by byte (zip_writer.hpp), so each fault is exactly one.
#include <gtest/gtest.h>

#include "import/archive/zip_members.hpp"
#include "zip_writer.hpp"

namespace {

using namespace quimbo::import;
namespace zip = quimbo::test::zip;
using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> names(const std::vector<ZipMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.name);
  return out;
}

std::string error_of(const Bytes& archive) {
  const auto r = read_zip_members(archive);
  return r ? "<no error>" : r.error().text();
}

TEST(ZipMembers, KeepsNamesAndOrderAndSkipsDebris) {
  zip::Entry link = zip::stored("lib/link", text("target"));
  link.external = 0120777u << 16;
  zip::Entry dos = zip::stored("DOS.TXT", text("dos"));
  dos.made_by = 0x0014;
  dos.external = 0x20;  // archive bit: no Unix mode, no link
  const Bytes archive = zip::archive({
      zip::deflated("Fw/Updater.BIN", Bytes(5000, 7)),
      zip::folder("Fw/"),
      zip::folder("Win\\"),
      link,
      zip::stored("__MACOSX/Fw/._Updater.BIN", text("fork")),
      zip::stored("__macosx/kept", text("1")),
      zip::stored("x/__MACOSX/kept", text("2")),
      zip::stored("._top", text("fork")),
      zip::stored("a\\._back", text("fork")),
      zip::stored("._dir/kept", text("3")),
      zip::stored("in._side", text("4")),
      dos,
      zip::stored("empty", {}),
  });
  const auto r = read_zip_members(archive);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(names(*r), (std::vector<std::string>{"Fw/Updater.BIN", "__macosx/kept", "x/__MACOSX/kept", "._dir/kept",
                                                 "in._side", "DOS.TXT", "empty"}));
  EXPECT_EQ((*r)[0].bytes, Bytes(5000, 7));
  EXPECT_TRUE((*r)[6].bytes.empty());

  EXPECT_TRUE(read_zip_members(zip::archive({}))->empty());
  EXPECT_TRUE(read_zip_members(zip::archive({zip::folder("only/")}))->empty());
}

TEST(ZipMembers, InputLimitsAndBrokenArchives) {
  EXPECT_EQ(error_of({}), nothing_here_text());
  EXPECT_EQ(error_of(text("PK but no zip at all")), "not a readable zip: invalid Zip archive: Could not find EOCD");
  const Bytes whole = zip::archive({zip::deflated("FW.BIN", Bytes(3000, 1))});
  const Bytes truncated(whole.begin(), whole.end() - 30);
  EXPECT_EQ(error_of(truncated), "not a readable zip: invalid Zip archive: Could not find EOCD");

  std::vector<zip::Entry> many(4097, zip::folder("d/"));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "d" + std::to_string(i) + "/";
  EXPECT_EQ(error_of(zip::archive(many)),
            "this import has 4097 members and Quimbo takes at most 4096. There is no setting for it -- the input "
            "itself has to be smaller.");
  many.pop_back();
  EXPECT_TRUE(read_zip_members(zip::archive(many)));
  // The length limit is checked before anything is read.
  EXPECT_EQ(import_limit_text(268435457, "bytes", 268435456),
            "this import has 268435457 bytes and Quimbo takes at most 268435456. There is no setting for it -- the "
            "input itself has to be smaller.");
}

TEST(ZipMembers, EntryFaults) {
  struct Case {
    const char* what;
    zip::Entry entry;
    std::string error;
  };
  zip::Entry encrypted = zip::stored("__MACOSX/secret/", {});  // would be skipped: still refused
  encrypted.flags |= 1;
  zip::Entry aes = zip::stored("aes.bin", text("xxxxxxxxxxxxxxxxxxxxxxxx"));
  aes.flags |= 1;
  aes.method = 99;
  aes.extra = {0x01, 0x99, 0x07, 0x00, 0x02, 0x00, 'A', 'E', 0x03, 0x08, 0x00};
  zip::Entry method12 = zip::stored("bz.bin", text("data"));
  method12.method = 12;
  zip::Entry local = zip::stored("local/", {});  // a directory: opened before it is skipped
  local.bad_local_signature = true;
  zip::Entry crc = zip::stored("Fw/crc.bin", text("data"));
  crc.crc = 0x12345678;
  zip::Entry deflate = zip::deflated("bad.bin", text("some data"));
  deflate.body = Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  zip::Entry lies_small = zip::deflated("liar.bin", Bytes(100000, 0));
  lies_small.declared = 1000;
  zip::Entry lies_big = zip::stored("short.bin", text("four"));
  lies_big.declared = 400;
  const Case cases[] = {
      {"encrypted", encrypted, "member 3 is unreadable: unsupported Zip archive: Password required to decrypt file"},
      {"aes", aes, "member 3 is unreadable: provided password is incorrect"},
      {"method 12", method12, "member 3 is unreadable: compression method not supported: 12"},
      {"local header", local, "member 3 is unreadable: invalid Zip archive: Invalid local file header"},
      {"checksum", crc, "cannot decompress Fw/crc.bin: Invalid checksum"},
      {"deflate", deflate, "cannot decompress bad.bin: corrupt deflate stream"},
      {"inflates past its size", lies_small,
       "cannot decompress liar.bin: it inflates to more than the 1000 bytes that its header declares"},
  };
  for (const Case& c : cases) {
    const Bytes archive = zip::archive({zip::stored("a", text("a")), zip::folder("b/"), zip::stored("c", text("c")), c.entry});
    EXPECT_EQ(error_of(archive), c.error) << c.what;
  }
  // A member whose data ends before its declared size is refused, whatever the reader makes of it.
  EXPECT_EQ(error_of(zip::archive({lies_big})).rfind("cannot decompress short.bin: ", 0), 0u);
  // A skipped member's data is never read, so its damage does not matter.
  zip::Entry damaged_debris = crc;
  damaged_debris.name = "__MACOSX/crc.bin";
  EXPECT_TRUE(read_zip_members(zip::archive({damaged_debris})));
}

TEST(ZipMembers, SizeBounds) {
  // Exactly the member limit is kept, one byte more is dropped unread (its CRC is wrong, which
  // would fail a read).
  zip::Entry at_limit = zip::deflated("at.bin", Bytes(kMaxMemberBytes, 0));
  zip::Entry over = zip::deflated("over.bin", Bytes(kMaxMemberBytes + 1, 0));
  over.crc = 1;
  const auto r = read_zip_members(zip::archive({at_limit, over}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(names(*r), std::vector<std::string>{"at.bin"});
  EXPECT_EQ((*r)[0].bytes.size(), kMaxMemberBytes);

  // Members that each pass but together declare more than the total bound are refused before
  // any is inflated.
  std::vector<zip::Entry> big;
  for (int i = 0; i < 33; ++i) {
    zip::Entry e = zip::stored("m" + std::to_string(i), text("tiny"));
    e.declared = kMaxMemberBytes;  // lying, but no byte is read
    big.push_back(e);
  }
  EXPECT_EQ(error_of(zip::archive(big)),
            "this import has 1107296256 inflated bytes and Quimbo takes at most 1073741824. There is no setting for "
            "it -- the input itself has to be smaller.");
}

}  // namespace
