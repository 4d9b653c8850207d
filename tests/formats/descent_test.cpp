// The updater firmware descent over a firmware payload built by the fixture writer that carries
// every real ZDL module of the shared fixtures as a file of its BIN.
#include "formats/descent.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw_writer.hpp"
#include "shared_data.hpp"

namespace quimbo::formats {
namespace {

namespace fw = quimbo::test::fw;

// Two payloads fail the descent as a whole, each at a different stage. Damage to a single file
// does not end up here: it stays in that file's record, as the next test shows.
TEST(Descent, FailsOnlyWithoutAReadableBin) {
  const fw::Bytes junk(0x4000, 0x33);
  const auto r = descend_updater_firmware(junk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FormatError::Kind::Parse);
  EXPECT_EQ(r.error().text(), "parse error: updater block filesystem: parse error: firmware BIN start pattern not found");

  // The different message shows that this payload gets past the start pattern search and fails
  // only at the file table.
  fw::BinWriter no_table;
  no_table.cut(0x3100);
  EXPECT_EQ(descend_updater_firmware(no_table.bytes()).error().text(),
            "parse error: updater block filesystem: parse error: no valid firmware file table found");
}

TEST(Descent, ExtractsEveryRealModuleAndKeepsBrokenChainsApart) {
  const auto dir = quimbo::test::fixtures_dir() / "zdl";
  QUIMBO_REQUIRE_PATH(dir);
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".ZDL") files.push_back(e.path());
  }
  // Directory iteration order is unspecified, while the records are later matched to the files by
  // position.
  std::sort(files.begin(), files.end());
  // The loop below adds its broken entries after files 10 and 20, so a short list would leave them
  // out.
  ASSERT_GE(files.size(), 100u);
  ASSERT_LE(files.size(), 250u);  // room in the table for the broken entries below

  fw::BinWriter w;
  w.lead(0x200).table_header(0x3000, 0xA5, 0x00, 0xFF).table_header(0x5000);  // the full one at 0x5000
  w.entries_at(0x5000);
  std::vector<fw::Bytes> contents;
  // Blocks are handed out from 1 because block 0 is kept for the empty chain of Short.bin.
  std::uint16_t next = 1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    contents.push_back(quimbo::test::read_file(files[i]));
    next = w.file(files[i].filename().string(), contents.back(), next);
    if (i == 10) {
      w.entry("Loop.bin", next, 100).block(next, next, fw::Bytes(10, 1));  // a chain of one looping block
      // The looping block takes a number of its own; without this step the next module would start
      // in the same block.
      ++next;
    }
    if (i == 20) w.entry("Short.bin", 0, 4091);  // block 0: an empty one-block chain
  }
  w.block(0, 0xFFFF, {});
  w.block_count(next);
  fw::Bytes payload = w.bytes();
  // The size before each append is the offset at which the appended image must be reported.
  const std::uint64_t flash_at = payload.size();
  fw::append(payload, fw::initial_flash_image({}));
  const std::uint64_t tipa_at = payload.size();
  fw::append(payload, fw::tipa_image({}, {{0x11800000, fw::Bytes(64, 5)}}, 0x11800000));

  const auto d = descend_updater_firmware(payload);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->records.size(), files.size() + 2);
  // Counts real modules only. The two broken records skip the increment, so the index stays in
  // step with the sorted files.
  std::size_t file = 0;
  for (const DescentRecord& r : d->records) {
    if (r.name == "Loop.bin") {
      ASSERT_FALSE(r.data);
      EXPECT_EQ(r.data.error().text(), "parse error: block chain loop detected");
      continue;
    }
    if (r.name == "Short.bin") {
      ASSERT_FALSE(r.data);
      EXPECT_EQ(r.data.error().text(), "parse error: Short.bin: chain size 0 != table size 4091");
      EXPECT_EQ(r.first_block, 0);
      continue;
    }
    ASSERT_LT(file, files.size());
    EXPECT_EQ(r.name, files[file].filename().string());
    ASSERT_TRUE(r.data) << r.name << ": " << r.data.error().text();
    EXPECT_EQ(*r.data, contents[file]) << r.name;
    ++file;
  }
  EXPECT_EQ(file, files.size());
  EXPECT_EQ(d->records[0].first_block, 1);

  ASSERT_EQ(d->regions.size(), 3u);
  EXPECT_EQ(d->regions[0].kind, UpdaterRegionKind::Bin);
  EXPECT_EQ(d->regions[0].offset, 0x200u);
  // Blocks 0 to next - 1 follow the first 0xA000 bytes, so next = 300 would give 40960 + 1228800 =
  // 1269760 bytes.
  EXPECT_EQ(d->regions[0].length, 0xA000u + 4096u * next);
  EXPECT_EQ(d->regions[1], (UpdaterRegion{std::nullopt, flash_at, 0x4000, UpdaterRegionKind::InitialFlash}));
  EXPECT_EQ(d->regions[2], (UpdaterRegion{0x11800000u, tipa_at, 4 + 12 + 64 + 8, UpdaterRegionKind::Tipa}));
  ASSERT_TRUE(d->initial_flash);
  EXPECT_EQ(d->initial_flash->offset, flash_at);
  EXPECT_EQ(d->initial_flash->image.patches.size(), 100u);
}

TEST(Descent, FilesTogetherHoldNoMoreThanThePayload) {
  // Ten entries share one chain of 30000 bytes in a payload of 0xA000 + 8 * 4096 = 73728
  // bytes: two fit, the rest would take the total past the payload.
  fw::BinWriter w;
  w.table_header(0x3000);
  // At 4090 data bytes a block, 30000 bytes need eight blocks, 0 to 7, and the last holds 30000 -
  // 28630 = 1370.
  w.file("SHARED", fw::Bytes(30000, 0x42), 0);
  for (int i = 1; i < 10; ++i) w.entry("ALIAS" + std::to_string(i), 0, 30000);
  w.entry("TINY", 7, 30000 - 7 * 4090);  // the chain's last block alone
  const fw::Bytes payload = w.bytes();
  ASSERT_EQ(payload.size(), 73728u);
  const auto d = descend_updater_firmware(payload);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->records.size(), 11u);
  EXPECT_TRUE(d->records[0].data);
  EXPECT_TRUE(d->records[1].data);
  // Two copies make 60000 bytes and a third would make 90000, more than 73728. Each refusal stays
  // in its own record and the descent goes on.
  for (int i = 2; i < 10; ++i) {
    ASSERT_FALSE(d->records[i].data);
    EXPECT_EQ(d->records[i].data.error().text(), "parse error: ALIAS" + std::to_string(i) +
                                                      ": reassembled files would exceed the 73728-byte payload");
  }
  // Refused files do not count towards the total: 60000 + 1370 = 61370 is still within the
  // payload.
  ASSERT_TRUE(d->records[10].data);  // 1370 bytes still fit
  EXPECT_EQ(d->records[10].data->size(), 1370u);
}

TEST(Descent, EmptyTableStillListsRegionsAndTheFactoryImage) {
  fw::BinWriter w;
  w.table_header(0x3000).block_count(1);
  // The flash image comes first here, the reverse of the earlier test, so the expected regions
  // follow payload offset and not kind.
  fw::Bytes payload = fw::initial_flash_image({});
  fw::append(payload, w.bytes());
  const auto d = descend_updater_firmware(payload);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->records.empty());
  ASSERT_EQ(d->regions.size(), 2u);
  EXPECT_EQ(d->regions[0].kind, UpdaterRegionKind::InitialFlash);
  // The one block declared above counts towards the length although no file uses it.
  EXPECT_EQ(d->regions[1], (UpdaterRegion{std::nullopt, 0x4000, 0xA000 + 4096, UpdaterRegionKind::Bin}));
  ASSERT_TRUE(d->initial_flash);
  EXPECT_EQ(d->initial_flash->offset, 0u);
}

}  // namespace
}  // namespace quimbo::formats
