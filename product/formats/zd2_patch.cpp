/*
 * Parses PTCF patch records, finds banks of them in a larger blob and validates effect identities.
 * The record parser checks the declared length first and then requires the chunks to fill that
 * length exactly. The bank search looks for the magic, lets the run parser read consecutive slots
 * from there, and uses the record parser's success or failure to decide where a bank begins and
 * ends.
 */
#include "formats/zd2_patch.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/bytes.hpp"
#include "formats/text.hpp"

namespace quimbo::formats {
namespace {

constexpr std::size_t kHeaderMin = 40;
constexpr std::uint64_t kIdsOffset = 36;
constexpr std::size_t kNameOffset = 26;
constexpr std::size_t kNameBytes = 10;
constexpr std::uint64_t kChunkHeader = 8;

bool tag_byte(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Output beyond 191 characters is cut off, still terminated. The arguments must match the format's
// types, which is why 64-bit values go through ull.
std::string fmt(const char* format, auto... args) {
  char buf[192];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// "[80, 0, 12, 255]": the tag's bytes in decimal.
std::string decimal_byte_list(Bytes four) {
  std::string out = "[";
  for (std::size_t i = 0; i < four.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(four[i]);
  }
  return out + "]";
}

}  // namespace

FormatResult<PtcfPatch> parse_ptcf(Bytes bytes) {
  const std::uint64_t s = bytes.size();
  if (s < kHeaderMin) return parse_error(fmt("PTCF too short for a header: %llu bytes", ull(s)));
  if (std::memcmp(bytes.data(), "PTCF", 4) != 0) return parse_error("not a PTCF: missing PTCF magic");
  const std::uint32_t version = le32(bytes, 8);
  if (version != 1) return parse_error(fmt("PTCF version %u, expected 1", version));
  const std::uint64_t len = le32(bytes, 4);
  const std::uint64_t n = le32(bytes, 12);
  // n is held in 64 bits, so 4 * n cannot wrap. Passing this check also bounds the reserve below
  // by the real input: a 736-byte record can list at most (736 - 36) / 4 = 175 effects.
  if (kIdsOffset + 4 * n > len || len > s) {
    return parse_error(
        fmt("PTCF declares %llu bytes for %llu effect(s), with %llu available", ull(len), ull(n), ull(s)));
  }

  PtcfPatch patch;
  patch.declared_len = static_cast<std::uint32_t>(len);
  patch.version = version;
  patch.word16 = le32(bytes, 16);
  std::copy_n(bytes.begin() + kNameOffset, kNameBytes, patch.raw_name.begin());
  patch.name = trim_white_space_end(latin1_field(bytes, kNameOffset, kNameBytes));
  patch.effect_ids.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) patch.effect_ids.push_back(le32(bytes, kIdsOffset + 4 * i));

  // Chunks start right after the ids, at 44 for two effects. p stays at or below len, and the loop
  // succeeds only when it lands on len exactly; bytes after len are ignored.
  for (std::uint64_t p = kIdsOffset + 4 * n;;) {
    if (p + kChunkHeader > len) {
      if (p == len) break;
      return parse_error(fmt("PTCF chunk stream ends at 0x%llx, %llu bytes short of the declared %llu", ull(p),
                             ull(len - p), ull(len)));
    }
    const Bytes tag = bytes.subspan(p, 4);
    if (!std::all_of(tag.begin(), tag.end(), tag_byte)) {
      return parse_error(
          fmt("PTCF chunk tag at 0x%llx is not a printable tag: %s", ull(p), decimal_byte_list(tag).c_str()));
    }
    const std::uint64_t d = le32(bytes, p + 4);
    if (p + kChunkHeader + d > len) {
      const std::string tag_chars(tag.begin(), tag.end());  // tag bytes are ASCII here
      return parse_error(fmt("PTCF chunk %s at 0x%llx declares %llu bytes, past the %llu-byte record",
                             tag_chars.c_str(), ull(p), ull(d), ull(len)));
    }
    // The offset counts from the start of the record, so for a patch in a bank the slot's own
    // position must be added to reach the data in the blob.
    patch.chunks.push_back(Chunk{static_cast<std::size_t>(p + kChunkHeader), static_cast<std::size_t>(d), le32(bytes, p)});
    p += kChunkHeader + d;
  }
  return patch;
}

std::vector<Zd2BankEntry> parse_zd2_bank_run(Bytes blob, std::uint64_t start) {
  std::vector<Zd2BankEntry> run;
  for (std::uint64_t o = start; fits(blob.size(), o, kPtcfSlotBytes); o += kPtcfSlotBytes) {
    // The parser sees one slot only, so a record that declares more than 736 bytes fails and ends
    // the run instead of reading into the next slot.
    FormatResult<PtcfPatch> patch = parse_ptcf(blob.subspan(o, kPtcfSlotBytes));
    if (!patch) break;
    run.push_back({o, std::move(*patch)});
  }
  return run;
}

std::vector<Zd2Bank> find_zd2_banks(Bytes blob) {
  std::vector<Zd2Bank> banks;
  const std::uint8_t magic[4] = {'P', 'T', 'C', 'F'};
  const auto* begin = blob.data();
  const auto* end = begin + blob.size();
  std::uint64_t b = 0;
  while (b + 4 <= blob.size()) {
    const auto* at = std::search(begin + b, end, magic, magic + 4);
    if (at == end) break;
    const auto pos = static_cast<std::uint64_t>(at - begin);
    // Banks are found in order and the scan resumes past each, so only the last can hold pos.
    if (!banks.empty() && pos >= banks.back().start &&
        pos < banks.back().start + kPtcfSlotBytes * banks.back().patches.size()) {
      b = pos + 4;
      continue;
    }
    std::vector<Zd2BankEntry> run = parse_zd2_bank_run(blob, pos);
    // A magic without a valid record behind it is stepped over. Skipping all four bytes misses
    // nothing, as "PTCF" cannot overlap itself.
    if (run.empty()) {
      b = pos + 4;
      continue;
    }
    Zd2Bank& bank = banks.emplace_back();
    bank.start = pos;
    bank.patches.reserve(run.size());
    // The entries' offsets can be dropped because slot i starts at bank.start + 736 * i.
    for (Zd2BankEntry& e : run) bank.patches.push_back(std::move(e.patch));
    // Resuming after the whole run keeps a "PTCF" inside a slot's data from opening another bank.
    // Three slots from 100 move the scan to 100 + 2208 = 2308.
    b = pos + kPtcfSlotBytes * bank.patches.size();
  }
  return banks;
}

// Outside code gets a new EffectHash from text only here, since the constructor is private and
// this function is its friend; that upholds the 12-digit rule.
std::expected<EffectHash, std::string> parse_effect_hash(std::string_view text) {
  constexpr std::size_t kDigits = 12;
  const bool ok = text.size() == kDigits && std::all_of(text.begin(), text.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (!ok) return std::unexpected(quoted(text) + fmt(" is not the %zu-hex content identity", kDigits));
  return EffectHash(std::string(text));
}

}  // namespace quimbo::formats
