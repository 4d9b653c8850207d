// Damaged firmware containers: every reader of updater BINs, TIPA images, initial-flash images
// and PTCF records is given sound samples cut short at their boundaries and with bytes flipped in
// their headers, lengths, offsets and block numbers. Each case must end in a value or an error,
// never in a crash, a hang or an allocation that the input does not justify: this program
// refuses any single allocation above a few megabytes (the samples are all far smaller).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/descent.hpp"
#include "formats/factory.hpp"
#include "formats/fw_image.hpp"
#include "formats/tipa.hpp"
#include "formats/zd2_patch.hpp"
#include "fw_writer.hpp"

// The replacement below pairs malloc with free by design; GCC cannot see that across inlined
// allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
constexpr std::size_t kAllocationCap = std::size_t{8} << 20;
}

namespace {
void* capped_malloc(std::size_t n) noexcept {
  if (n > kAllocationCap) {
    std::fprintf(stderr, "allocation of %zu bytes refused\n", n);
    std::abort();
  }
  return std::malloc(n == 0 ? 1 : n);
}
void* capped_new(std::size_t n) {
  if (void* p = capped_malloc(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every unaligned form, so that no allocation escapes the cap and each pairs with its delete.
void* operator new(std::size_t n) { return capped_new(n); }
void* operator new[](std::size_t n) { return capped_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return capped_malloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return capped_malloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quimbo::formats {
namespace {

namespace fw = quimbo::test::fw;

// The ways a byte is damaged.
constexpr std::uint8_t kFlips[] = {0xFF, 0x80, 0x01};

std::vector<fw::Bytes> damaged(const fw::Bytes& good, const std::set<std::size_t>& cuts,
                               const std::set<std::size_t>& flips) {
  std::vector<fw::Bytes> out;
  for (std::size_t n : cuts) {
    if (n <= good.size()) out.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (std::size_t at : flips) {
    if (at >= good.size()) continue;
    for (std::uint8_t x : kFlips) {
      out.push_back(good);
      out.back()[at] ^= x;
    }
    out.push_back(good);
    out.back()[at] = 0x00;
  }
  return out;
}

void add_range(std::set<std::size_t>& s, std::size_t from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) s.insert(from + i);
}

TEST(DamagedFirmware, BinChainsAndDescent) {
  fw::BinWriter w;
  w.lead(7).table_header(0x3000).table_header(0x5000, 0xA5, 0x00, 0xFF);
  const std::uint16_t after_a = w.file("A.ZDL", fw::Bytes(5000, 0xA1), 0);
  const std::uint16_t after_b = w.file("B.ZDL", fw::Bytes(300, 0xB2), after_a);
  w.file("C.ZDL", fw::Bytes(4090, 0xC3), after_b);
  const fw::Bytes good = w.bytes();
  const std::size_t s = w.start();

  std::set<std::size_t> cuts = {0, 5, 6, s + 5, s + 6, s + 9, s + 10, s + 0x3007, s + 0x3008, s + 0x3028, s + 0x3047,
                                s + 0x5008, good.size() - 1};
  std::set<std::size_t> flips;
  add_range(flips, s, 10);
  add_range(flips, s + 0x3000, 8 + 3 * 32 + 4);
  add_range(flips, s + 0x5000, 8);
  for (std::size_t b = 0; b < 4; ++b) {
    const std::size_t at = s + 0xA000 + 4096 * b;
    add_range(flips, at, 6);
    cuts.insert(at + 5);
    cuts.insert(at + 6);
    cuts.insert(at + 4096);
  }

  for (const fw::Bytes& b : damaged(good, cuts, flips)) {
    const auto bin = parse_firmware_bin(b);
    if (bin) {
      EXPECT_EQ(bin->bytes.size(), b.size());
      EXPECT_LE(bin->entries.size(), 255u);
      for (const auto& e : bin->entries) {
        EXPECT_FALSE(e.name.empty());
        const auto data = read_block_chain(*bin, e);
        if (data) {
          EXPECT_EQ(data->size(), e.size);
        }
      }
    }
    const auto d = descend_updater_firmware(b);
    EXPECT_EQ(d.has_value(), bin.has_value());
    for (const UpdaterRegion& r : list_updater_regions(b)) EXPECT_LE(r.offset + r.length, b.size());
  }
}

// Chains that a walk which trusted the table would turn into gigabytes: a self-looping block of
// 65535 bytes under the largest block count, and a good chain under a 4 GiB table size.
TEST(DamagedFirmware, CraftedChainsStayWithinTheAllocationCap) {
  fw::BinWriter w;
  w.table_header(0x3000).block_count(0xFFFF).cut(0xA000 + 6 + 0xFFFF);
  w.entry("LOOP", 0, 0xFFFFFFFF).block(0, fw::BinBlock{0, 0xFFFF, fw::Bytes(0xFFFF, 0x11)});
  w.entry("BIG", 1, 0xFFFFFFF0);
  w.block(1, fw::BinBlock{0xFFFF, 4, fw::Bytes(4, 0x22)});
  const auto d = descend_updater_firmware(w.bytes());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->records.size(), 2u);
  EXPECT_EQ(d->records[0].data.error().text(), "parse error: block chain loop detected");
  EXPECT_EQ(d->records[1].data.error().text(), "parse error: BIG: chain size 4 != table size 4294967280");
}

// 255 entries over one chain whose blocks each count to near the end of the payload: every
// chain alone is sound, and together they would be 255 times a megabyte.
TEST(DamagedFirmware, SharedChainsStayWithinThePayload) {
  fw::BinWriter w;
  w.table_header(0x3000).block_count(16);
  const std::size_t len = 0xA000 + 16 * 4096;
  std::uint32_t total = 0;
  for (std::uint16_t n = 0; n < 16; ++n) {
    const std::size_t at = 0xA000 + 4096 * std::size_t{n};
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(0xFFFF, len - at - 6));
    w.block(n, fw::BinBlock{n == 15 ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(n + 1), count, {}});
    total += count;
  }
  for (int i = 0; i < 255; ++i) w.entry("F" + std::to_string(i), 0, total);
  const fw::Bytes payload = w.bytes();
  ASSERT_EQ(payload.size(), len);
  const auto bin = parse_firmware_bin(payload);
  ASSERT_TRUE(bin);
  EXPECT_EQ(block_chain_size(*bin, bin->entries[0]), total);
  EXPECT_GT(total, payload.size());
  const auto d = descend_updater_firmware(payload);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->records.size(), 255u);
  std::size_t held = 0;
  for (const DescentRecord& r : d->records) {
    EXPECT_FALSE(r.data);
    if (r.data) held += r.data->size();
  }
  EXPECT_LE(held, payload.size());
}

TEST(DamagedFirmware, TipaImagesAndTheirSearch) {
  const fw::Bytes good = fw::tipa_with_false_start(
      {{0x11800000, fw::Bytes(40, 0x11)}, {0xC0000000, fw::text_bytes("TIPA")}, {0xC0001000, fw::Bytes(9, 0x33)}},
      0x11800010, fw::text_bytes("tail"));
  std::set<std::size_t> every;
  add_range(every, 0, good.size() + 1);
  for (const fw::Bytes& b : damaged(good, every, every)) {
    const auto image = parse_tipa(b);
    const auto found = find_tipa_images(b);
    const bool listed_at_0 = !found.empty() && found[0].offset == 0;
    EXPECT_EQ(listed_at_0, image.has_value());
    if (!image) continue;
    EXPECT_EQ(image->image_length() + image->trailer.size(), b.size());
    EXPECT_EQ(found[0].length, image->image_length());
    EXPECT_EQ(found[0].first_load, image->segments.at(0).load_address);
    for (const TipaSegment& seg : image->segments) {
      EXPECT_GT(seg.length, 0u);
      EXPECT_LE(seg.source_offset + seg.length, b.size());
    }
  }
}

TEST(DamagedFirmware, InitialFlashImages) {
  fw::FlashImage f;
  f.pedal = fw::PedalName{1, "B1on"};
  f.patches.push_back({"One", {fw::ZdlSlot{true, 0x10203, 4, {}}}, 9, {}});
  const fw::Bytes big = fw::initial_flash_image(f);
  fw::FlashImage m;
  m.size = 0x3000;
  m.slots = 7;
  const fw::Bytes small = fw::initial_flash_image(m);

  for (const fw::Bytes* good : {&big, &small}) {
    std::set<std::size_t> flips;
    add_range(flips, 0x400, 200);  // the first slots and names
    add_range(flips, good->size() - 6, 6);
    add_range(flips, 0x3C00, 4);
    std::set<std::size_t> cuts = {0, 3, 4, 0x400, 0x3000, 0x3C01, good->size() - 1};
    for (fw::Bytes b : damaged(*good, cuts, flips)) {
      // A cut image loses its trailer: give it one back, so the bank is read as far as it goes.
      if (b.size() >= 4 && b.size() < good->size()) fw::put_text(b, b.size() - 4, "1.00");
      const auto img = parse_initial_flash_image(b);
      if (img) {
        for (const Patch& p : img->patches) EXPECT_EQ(p.unpacked.size(), img->record_len);
      }
      fw::Bytes payload(100, 0);
      fw::append(payload, b);
      if (const auto found = find_initial_flash_image(payload)) {
        EXPECT_LE(found->offset + found->image.image.size(), payload.size());
      }
    }
  }
}

TEST(DamagedFirmware, PtcfRecordsAndBanks) {
  const fw::Bytes bank = fw::ptcf_bank(
      {fw::factory_ptcf("One", {1, 2, 3}), fw::factory_ptcf("Two", {4}), fw::factory_ptcf("Three", {})});
  const fw::Bytes first(bank.begin(), bank.begin() + 736);
  std::set<std::size_t> every_cut;
  add_range(every_cut, 0, 200);
  std::set<std::size_t> header_flips;
  add_range(header_flips, 0, 160);  // header, ids and both chunk headers of the first record
  add_range(header_flips, 736, 60);
  for (const fw::Bytes& b : damaged(bank, every_cut, header_flips)) {
    const auto p = parse_ptcf(b);
    if (p) {
      EXPECT_LE(p->declared_len, b.size());
      for (const Chunk& c : p->chunks) EXPECT_LE(c.data_offset + c.length, p->declared_len);
    }
    for (const Zd2Bank& k : find_zd2_banks(b)) EXPECT_LE(k.start + 736 * k.patches.size(), b.size());
  }
}

}  // namespace
}  // namespace quimbo::formats
