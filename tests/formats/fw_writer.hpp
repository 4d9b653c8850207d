// Writers of firmware containers for the tests: updater firmware BINs with their file table and
// block chains, TIPA images, initial-flash factory images with their patch records, PTCF patch
// records and banks of them. No real updater or firmware image is available to the tests, so
// these build them byte by byte from the containers' layouts.
//
// The writers are kept apart from the readers on purpose (they share no code, not even a
// constant), so that a reader and its writer are two independent readings of the same table.
// fw_writer_test.cpp checks their output against byte sequences worked out by hand.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quimbo::test::fw {

using Bytes = std::vector<std::uint8_t>;

inline void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_bytes(Bytes& b, std::size_t at, std::span<const std::uint8_t> src) {
  if (b.size() < at + src.size()) b.resize(at + src.size());
  std::copy(src.begin(), src.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

inline void put_text(Bytes& b, std::size_t at, std::string_view s) {
  put_bytes(b, at, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

inline void append(Bytes& b, std::span<const std::uint8_t> src) {
  b.insert(b.end(), src.begin(), src.end());
}

inline void append_text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

inline void append_u32(Bytes& b, std::uint32_t v) { put_u32(b, b.size(), v); }

inline Bytes text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------------------------------------
// Updater firmware BIN.
//
// From the start pattern on: 55 AA 00 01 04 00 at 0, the 16-bit block count at 8, a file-table
// header of 8 bytes at 0x3000/0x5000/0x7000/0x9000 (byte 1 = A5, bytes 4 and 5 = FF), 32-byte
// entries from header + 8, and 4096-byte blocks from 0xA000: next block at +2, count at +4,
// data from +6.

struct BinEntry {
  std::uint16_t first_block = 0;
  std::uint32_t size = 0;
  Bytes name;  // up to 12 bytes, written as they stand and padded with zeros
};

struct BinBlock {
  std::uint16_t next = 0xFFFF;
  std::uint16_t count = 0;  // written as given, even when it disagrees with data
  Bytes data;
};

class BinWriter {
 public:
  // The junk before the start pattern.
  BinWriter& lead(std::size_t n, std::uint8_t fill = 0x5A) {
    lead_ = Bytes(n, fill);
    return *this;
  }
  BinWriter& block_count(std::uint16_t b) {
    block_count_ = b;
    return *this;
  }
  // A table header at `table` (relative to the start pattern) with the given bytes 1, 4, 5.
  BinWriter& table_header(std::size_t table, std::uint8_t b1 = 0xA5, std::uint8_t b4 = 0xFF,
                          std::uint8_t b5 = 0xFF) {
    headers_[table] = {b1, b4, b5};
    return *this;
  }
  // Where the entries that follow go (the table whose header the reader should take).
  BinWriter& entries_at(std::size_t table) {
    entries_table_ = table;
    return *this;
  }
  BinWriter& entry(BinEntry e) {
    entries_[entries_table_].push_back(std::move(e));
    return *this;
  }
  BinWriter& entry(std::string_view name, std::uint16_t first_block, std::uint32_t size) {
    return entry(BinEntry{first_block, size, text_bytes(name)});
  }
  BinWriter& block(std::uint16_t n, BinBlock b) {
    blocks_[n] = std::move(b);
    return *this;
  }
  BinWriter& block(std::uint16_t n, std::uint16_t next, std::span<const std::uint8_t> data) {
    return block(n, BinBlock{next, static_cast<std::uint16_t>(data.size()), {data.begin(), data.end()}});
  }
  // Stores `data` as a file: a table entry and a chain of consecutive blocks from `first`,
  // 4090 data bytes each (the room of a block after its six-byte header). Returns the block
  // after the chain, and raises the block count to cover it.
  std::uint16_t file(std::string_view name, std::span<const std::uint8_t> data, std::uint16_t first) {
    entry(name, first, static_cast<std::uint32_t>(data.size()));
    std::uint16_t n = first;
    std::size_t pos = 0;
    do {
      const std::size_t take = std::min<std::size_t>(4090, data.size() - pos);
      const bool last = pos + take == data.size();
      block(n, last ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(n + 1), data.subspan(pos, take));
      pos += take;
      ++n;
    } while (pos < data.size());
    if (block_count_ < n) block_count_ = n;
    return n;
  }
  // Cuts the result to this many bytes from the start pattern on (0: the full BIN).
  BinWriter& cut(std::size_t length_from_start) {
    cut_ = length_from_start;
    return *this;
  }
  BinWriter& tail(Bytes t) {
    tail_ = std::move(t);
    return *this;
  }

  std::size_t start() const { return lead_.size(); }

  Bytes bytes() const {
    const std::size_t full = 0xA000 + std::size_t{4096} * block_count_;
    Bytes bin(cut_ != 0 ? std::min(cut_, full) : full, 0x00);  // the writes below grow it as needed
    const std::uint8_t pattern[6] = {0x55, 0xAA, 0x00, 0x01, 0x04, 0x00};
    put_bytes(bin, 0, pattern);
    put_u16(bin, 8, block_count_);
    for (const auto& [at, h] : headers_) {
      bin[at + 1] = h[0];
      bin[at + 4] = h[1];
      bin[at + 5] = h[2];
    }
    for (const auto& [table, entries] : entries_) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = table + 8 + 32 * i;
        const BinEntry& e = entries[i];
        put_u16(bin, at, e.first_block);
        put_u32(bin, at + 4, e.size);
        Bytes name = e.name;
        name.resize(12, 0x00);
        put_bytes(bin, at + 8, name);
      }
    }
    for (const auto& [n, b] : blocks_) {
      const std::size_t at = 0xA000 + std::size_t{4096} * n;
      put_u16(bin, at + 2, b.next);
      put_u16(bin, at + 4, b.count);
      put_bytes(bin, at + 6, b.data);  // may run past the block, or grow the BIN
    }
    if (cut_ != 0) bin.resize(cut_);
    Bytes out = lead_;
    append(out, bin);
    append(out, tail_);
    return out;
  }

 private:
  Bytes lead_;
  std::uint16_t block_count_ = 0;
  std::map<std::size_t, std::array<std::uint8_t, 3>> headers_;
  std::size_t entries_table_ = 0x3000;
  std::map<std::size_t, std::vector<BinEntry>> entries_;
  std::map<std::uint16_t, BinBlock> blocks_;
  std::size_t cut_ = 0;
  Bytes tail_;
};

// ---------------------------------------------------------------------------------------------
// TIPA image: "TIPA", header bytes, segment records (01 'Y' 'S' 'X', load address, length n,
// n bytes), an entry record (06 'Y' 'S' 'X', entry address), then anything.

inline void tipa_segment(Bytes& out, std::uint32_t load, std::span<const std::uint8_t> data) {
  append(out, std::array<std::uint8_t, 4>{0x01, 'Y', 'S', 'X'});
  append_u32(out, load);
  append_u32(out, static_cast<std::uint32_t>(data.size()));
  append(out, data);
}

// A segment record that declares `declared` bytes but carries `data` (for broken runs).
inline void tipa_segment_declaring(Bytes& out, std::uint32_t load, std::uint32_t declared,
                                   std::span<const std::uint8_t> data) {
  append(out, std::array<std::uint8_t, 4>{0x01, 'Y', 'S', 'X'});
  append_u32(out, load);
  append_u32(out, declared);
  append(out, data);
}

inline void tipa_entry(Bytes& out, std::uint32_t entry) {
  append(out, std::array<std::uint8_t, 4>{0x06, 'Y', 'S', 'X'});
  append_u32(out, entry);
}

struct TipaSeg {
  std::uint32_t load;
  Bytes data;
};

// "TIPA" + header + segments + entry + trailer.
inline Bytes tipa_image(std::span<const std::uint8_t> header, const std::vector<TipaSeg>& segs,
                        std::uint32_t entry, std::span<const std::uint8_t> trailer = {}) {
  Bytes out = text_bytes("TIPA");
  append(out, header);
  for (const TipaSeg& s : segs) tipa_segment(out, s.load, s.data);
  tipa_entry(out, entry);
  append(out, trailer);
  return out;
}

// A TIPA image whose header holds a false start: a segment run that breaks (its second record
// is neither a segment nor the entry) before the good run begins.
inline Bytes tipa_with_false_start(const std::vector<TipaSeg>& segs, std::uint32_t entry,
                                   std::span<const std::uint8_t> trailer = {}) {
  Bytes header = {0x10, 0x20, 0x30, 0x40};
  tipa_segment(header, 0x11800000, std::array<std::uint8_t, 3>{1, 2, 3});
  append(header, std::array<std::uint8_t, 8>{0x07, 'Y', 'S', 'X', 0, 0, 0, 0});
  return tipa_image(header, segs, entry, trailer);
}

// ---------------------------------------------------------------------------------------------
// ZDL-era factory patch records and initial-flash images.
//
// Slot of 18 bytes: byte 0 = on in bit 0, effect id bits 17 and up in bits 1..7; byte 1 =
// effect id bits 8..14; byte 2 = family << 1; byte 3 = effect id bits 0..4; bytes 4..17 are the
// parameters (bit 7 of byte 6 is bit 30 of the full effect id).

struct ZdlSlot {
  bool on = false;
  std::uint32_t effect_id = 0;  // only bits 0..4, 8..14 and 17..23 can be stored
  std::uint8_t family = 0;      // 0..127
  std::array<std::uint8_t, 14> params{};
};

inline std::array<std::uint8_t, 18> zdl_slot_bytes(const ZdlSlot& s) {
  std::array<std::uint8_t, 18> b{};
  b[0] = static_cast<std::uint8_t>(((s.effect_id >> 17) & 0x7F) << 1 | (s.on ? 1 : 0));
  b[1] = static_cast<std::uint8_t>((s.effect_id >> 8) & 0x7F);
  b[2] = static_cast<std::uint8_t>(s.family << 1);
  b[3] = static_cast<std::uint8_t>(s.effect_id & 0x1F);
  std::copy(s.params.begin(), s.params.end(), b.begin() + 4);
  return b;
}

struct ZdlPatch {
  std::string name;  // written into the 10-byte name field, padded with blanks
  std::vector<ZdlSlot> slots;
  std::uint8_t volume = 100;
  Bytes raw_name;  // when not empty, written instead of `name` (10 bytes)
};

// One record: 112 bytes with 5 slots for the 0x4000 images (`wide`: name at 101, volume at 91),
// else 14 + 18·slots bytes with the name 11 bytes before the end.
inline Bytes zdl_patch_record(const ZdlPatch& p, std::size_t slots, bool wide) {
  if (wide) slots = 5;
  const std::size_t len = wide ? 112 : 14 + 18 * slots;
  const std::size_t name_at = wide ? 101 : len - 11;
  Bytes r(len, 0x00);
  for (std::size_t i = 0; i < slots && i < p.slots.size(); ++i) put_bytes(r, 18 * i, zdl_slot_bytes(p.slots[i]));
  // The pedal pads names with blanks; a raw name is written as it stands.
  Bytes name = p.raw_name.empty() ? text_bytes(p.name) : p.raw_name;
  name.resize(10, p.raw_name.empty() ? ' ' : 0x00);
  put_bytes(r, name_at, name);
  if (wide) r[91] = p.volume;
  r[len - 1] = 0x00;
  return r;
}

struct PedalName {
  std::uint8_t byte;
  std::string text;
};

// Splash pixels, row-major, one byte (0 or 1) per pixel, 128 wide.
using Pixels = std::vector<std::uint8_t>;

// Packs row-major pixels into the page format: byte i is column i % 128 of page i / 128, bit b
// the pixel in row 8·page + b.
inline Bytes pack_splash(const Pixels& px, std::size_t rows) {
  Bytes out(128 * rows / 8, 0x00);
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < 128; ++x) {
      if (px[y * 128 + x]) out[(y / 8) * 128 + x] |= static_cast<std::uint8_t>(1u << (y % 8));
    }
  }
  return out;
}

struct FlashImage {
  std::size_t size = 0x4000;  // 0x4000 (5 slots, 100 patches) or 0x3000 (s slots, 50 patches)
  std::size_t slots = 5;      // for 0x3000 images; 0x4000 images always have 5
  std::vector<ZdlPatch> patches;  // missing patches are written as blank named records
  Pixels splash;                  // empty: no splash bits
  std::optional<PedalName> pedal;
  std::string blank_name = "Empty";
};

inline Bytes initial_flash_image(const FlashImage& f) {
  const bool big = f.size == 0x4000;
  const std::size_t count = big ? 100 : 50;
  Bytes img(f.size, 0x00);
  if (!f.splash.empty()) put_bytes(img, big ? 0x100 : 0x000, pack_splash(f.splash, big ? 24 : 48));
  for (std::size_t k = 0; k < count; ++k) {
    ZdlPatch blank;
    blank.name = f.blank_name;
    const ZdlPatch& p = k < f.patches.size() ? f.patches[k] : blank;
    const Bytes rec = zdl_patch_record(p, f.slots, big);
    put_bytes(img, 0x400 + k * rec.size(), rec);
  }
  if (f.pedal && f.size > 0x3C00) {
    img[0x3C00] = f.pedal->byte;
    put_text(img, 0x3C01, f.pedal->text);
  }
  put_text(img, f.size - 4, "1.00");
  return img;
}

// ---------------------------------------------------------------------------------------------
// PTCF patch records: "PTCF", declared length L, version, effect count n, a word at 16, six
// bytes, the 10-byte name at 26, n effect ids at 36, then chunks (tag, length, data) up to L.

struct PtcfChunk {
  std::string tag;  // four characters
  Bytes data;
};

struct Ptcf {
  std::string name;
  Bytes raw_name;  // when not empty, written instead of `name`
  std::vector<std::uint32_t> effect_ids;
  std::uint32_t version = 1;
  std::uint32_t word16 = 0;
  std::vector<PtcfChunk> chunks;
  std::optional<std::uint32_t> declared;  // the length to declare; default: the real length
  std::size_t pad_to = 0;                 // zero-fill after the record up to this length
};

inline Bytes ptcf_record(const Ptcf& p) {
  Bytes r(36, 0x00);
  put_text(r, 0, "PTCF");
  put_u32(r, 8, p.version);
  put_u32(r, 12, static_cast<std::uint32_t>(p.effect_ids.size()));
  put_u32(r, 16, p.word16);
  Bytes name = p.raw_name.empty() ? text_bytes(p.name) : p.raw_name;
  name.resize(10, 0x00);
  put_bytes(r, 26, name);
  for (std::uint32_t id : p.effect_ids) append_u32(r, id);
  for (const PtcfChunk& c : p.chunks) {
    append_text(r, c.tag);
    append_u32(r, static_cast<std::uint32_t>(c.data.size()));
    append(r, c.data);
  }
  put_u32(r, 4, p.declared.value_or(static_cast<std::uint32_t>(r.size())));
  if (r.size() < p.pad_to) r.resize(p.pad_to, 0x00);
  return r;
}

// A bank slot: the record padded to 736 bytes.
inline Bytes ptcf_slot(Ptcf p) {
  p.pad_to = 736;
  return ptcf_record(p);
}

// A typical factory patch: a PPRM chunk of patch parameters and an EDTB chunk of per-effect
// settings (24 bytes per effect).
inline Ptcf factory_ptcf(std::string name, std::vector<std::uint32_t> ids) {
  Ptcf p;
  p.name = std::move(name);
  p.effect_ids = std::move(ids);
  p.word16 = 0x10;
  Bytes pprm = {0x40, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00};
  Bytes edtb(24 * p.effect_ids.size(), 0x00);
  for (std::size_t i = 0; i < p.effect_ids.size(); ++i) {
    put_u32(edtb, 24 * i, p.effect_ids[i]);
    edtb[24 * i + 4] = static_cast<std::uint8_t>(i + 1);
  }
  p.chunks = {{"PPRM", pprm}, {"EDTB", edtb}};
  return p;
}

inline Bytes ptcf_bank(const std::vector<Ptcf>& patches) {
  Bytes out;
  for (const Ptcf& p : patches) append(out, ptcf_slot(p));
  return out;
}

}  // namespace quimbo::test::fw
