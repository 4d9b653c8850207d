/*
 * Converts a native entry to and from one flat byte string with little-endian numbers. A fixed
 * head of magic, version, key and alignment is followed by the code, the relocations, the IR
 * digest and the metrics, and a SHA-256 over all of that closes it. Writer and parser share the
 * alignment, UTF-8 and bounds checks, and either gives no result at the first failure. A change of
 * layout has to be made in both, since the parser works with literal offsets.
 */
#include "translate/cache/native_entry.hpp"

#include <cstring>

namespace quimbo::translate {
namespace {

constexpr uint8_t kMagic[8] = {'Z', 'D', 'L', 'N', 'A', 'T', 'V', 0x01};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

// A power of two has a single bit set, so clearing its lowest bit leaves zero: 16 & 15 is 0, while
// 12 & 11 is 8 and is refused. Zero would pass that test and is excluded by itself.
bool alignment_ok(uint32_t a) { return a != 0 && a <= kMaxCodeAlignment && (a & (a - 1)) == 0; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    std::size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // Smallest code point allowed for each sequence length, which catches overlong forms: C0 80
    // decodes to 0 with length 2, below 0x80, and is refused.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The site, its width and an own-code target must all lie inside the code.
bool reloc_in_bounds(const NativeReloc& r, uint8_t code, std::size_t code_len) {
  // Added in 64 bits, since an offset near the 32-bit limit would otherwise wrap round to a small
  // end and pass.
  uint64_t end = uint64_t(r.offset) + kRelocKinds[code].width;
  if (end > code_len) return false;
  // A target equal to the code length, just past the last byte, is accepted.
  if (auto* t = std::get_if<CodeOffset>(&r.target)) return t->offset <= code_len;
  return true;
}

}  // namespace

// The code is the position in kRelocKinds, so reordering that table changes the meaning of entries
// already on disk.
std::optional<uint8_t> reloc_code_of(uint32_t generator_kind) {
  for (std::size_t i = 0; i < kRelocKinds.size(); ++i)
    if (kRelocKinds[i].generator_kind == generator_kind) return static_cast<uint8_t>(i);
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> serialise_native_entry(const RecipeKey& key,
                                                           const NativeEntry& entry) {
  if (!alignment_ok(entry.alignment) || entry.code.size() > UINT32_MAX - 4096 ||
      entry.relocs.size() > UINT32_MAX)
    return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(entry.code.size() + 24 * entry.relocs.size() + kMinNativeEntrySize);
  out.insert(out.end(), kMagic, kMagic + 8);
  put_u32(out, kNativeEntryVersion);
  out.insert(out.end(), key.begin(), key.end());
  put_u32(out, entry.alignment);
  put_u32(out, static_cast<uint32_t>(entry.code.size()));
  out.insert(out.end(), entry.code.begin(), entry.code.end());
  put_u32(out, static_cast<uint32_t>(entry.relocs.size()));
  for (const NativeReloc& r : entry.relocs) {
    auto code = reloc_code_of(r.kind);
    if (!code || !reloc_in_bounds(r, *code, entry.code.size())) return std::nullopt;
    put_u32(out, r.offset);
    // Stored one higher than the table position, so a zero byte is no valid kind; the parser
    // refuses it and subtracts the one again.
    out.push_back(static_cast<uint8_t>(*code + 1));
    put_u64(out, static_cast<uint64_t>(r.addend));
    if (auto* t = std::get_if<CodeOffset>(&r.target)) {
      out.push_back(0);
      put_u32(out, t->offset);
    } else {
      const std::string& name = std::get<ImportName>(r.target).name;
      if (name.size() > UINT32_MAX ||
          !valid_utf8(reinterpret_cast<const uint8_t*>(name.data()), name.size()))
        return std::nullopt;
      out.push_back(1);
      put_u32(out, static_cast<uint32_t>(name.size()));
      out.insert(out.end(), name.begin(), name.end());
    }
  }
  out.insert(out.end(), entry.ir_digest.begin(), entry.ir_digest.end());
  for (uint32_t m : entry.metrics) put_u32(out, m);
  if (out.size() + 32 > kMaxNativeEntrySize) return std::nullopt;  // the readers would drop it
  auto digest = sha256(out);
  if (!digest) return std::nullopt;
  out.insert(out.end(), digest->begin(), digest->end());
  return out;
}

std::optional<NativeEntry> parse_native_entry(const RecipeKey& expected,
                                              std::span<const uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const uint8_t* d = bytes.data();
  if (n < kMinNativeEntrySize) return std::nullopt;
  const std::size_t b = n - 32;  // the body before the trailing digest
  // The digest shows only that the bytes are as written. Lengths and counts below are still
  // checked against b before they are used.
  auto digest = sha256(bytes.first(b));
  if (!digest || std::memcmp(digest->data(), d + b, 32) != 0) return std::nullopt;
  if (std::memcmp(d, kMagic, 8) != 0) return std::nullopt;
  if (get_u32(d + 8) != kNativeEntryVersion) return std::nullopt;
  if (std::memcmp(d + 12, expected.data(), 32) != 0) return std::nullopt;

  NativeEntry e;
  e.alignment = get_u32(d + 44);
  if (!alignment_ok(e.alignment)) return std::nullopt;
  const uint64_t len = get_u32(d + 48);
  if (52 + len + 4 > b) return std::nullopt;
  const uint64_t count = get_u32(d + 52 + len);
  // The smallest relocation takes 18 bytes, so this looser bound turns away no valid count. With a
  // body of 1000 bytes it stops anything above 71.
  if (14 * count > b) return std::nullopt;  // absurd counts go before anything is reserved
  e.code.assign(d + 52, d + 52 + len);
  e.relocs.reserve(count);
  uint64_t p = 56 + len;
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 18 > b) return std::nullopt;
    NativeReloc r;
    r.offset = get_u32(d + p);
    uint8_t code = d[p + 4];
    if (code < 1 || code > kRelocKinds.size()) return std::nullopt;
    code -= 1;
    r.kind = kRelocKinds[code].generator_kind;
    r.addend = static_cast<int64_t>(get_u64(d + p + 5));
    uint8_t tag = d[p + 13];
    uint32_t word = get_u32(d + p + 14);
    if (tag == 0) {
      r.target = CodeOffset{word};
      p += 18;
    } else if (tag == 1) {
      if (p + 18 + word > b || !valid_utf8(d + p + 18, word)) return std::nullopt;
      r.target = ImportName{std::string(reinterpret_cast<const char*>(d + p + 18), word)};
      p += 18 + word;
    } else {
      return std::nullopt;
    }
    if (!reloc_in_bounds(r, code, len)) return std::nullopt;
    e.relocs.push_back(std::move(r));
  }
  // What remains must be exactly 32 bytes of IR digest, 40 of metrics and the 32 of the closing
  // digest, so stray bytes are refused. Without code or relocations p is 56 and the entry is 160
  // bytes long.
  if (p + 72 > b || p + 104 != n) return std::nullopt;
  std::memcpy(e.ir_digest.data(), d + p, 32);
  for (std::size_t i = 0; i < 10; ++i) e.metrics[i] = get_u32(d + p + 32 + 4 * i);
  return e;
}

}  // namespace quimbo::translate
