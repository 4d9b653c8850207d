// Patches of the ZD2-era pedals: the PTCF record (a header with the patch name and the ids of
// its effects, then tagged chunks), factory banks of PTCF records in consecutive 736-byte
// slots, and the short content identity by which effects are named.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "formats/bytes.hpp"
#include "formats/error.hpp"
#include "formats/zd2.hpp"

namespace quimbo::formats {

// One PTCF patch record.
struct PtcfPatch {
  std::string name;  // Latin-1 up to the first zero byte, trailing white space removed
  std::vector<std::uint32_t> effect_ids;  // in slot order; 0 is an empty slot
  std::vector<Chunk> chunks;              // in stream order; data offsets from the record's start
  std::uint32_t declared_len = 0;
  std::uint32_t version = 1;
  std::uint32_t word16 = 0;
  std::array<std::uint8_t, 10> raw_name{};  // the name field as stored
};

inline constexpr std::size_t kPtcfSlotBytes = 736;

// A run of bank slots before it becomes a bank.
struct Zd2BankEntry {
  std::uint64_t offset = 0;  // of the slot in the blob
  PtcfPatch patch;
};

struct Zd2Bank {
  std::uint64_t start = 0;  // of the first slot in the blob
  std::vector<PtcfPatch> patches;  // one per slot, in order
};

// Reads one record; BYTES may run on past its declared length.
FormatResult<PtcfPatch> parse_ptcf(Bytes bytes);

// The PTCF records in consecutive 736-byte slots from START, up to the first slot that does not
// parse (or does not fit).
std::vector<Zd2BankEntry> parse_zd2_bank_run(Bytes blob, std::uint64_t start);

// Every bank in BLOB, in blob order. Never fails.
std::vector<Zd2Bank> find_zd2_banks(Bytes blob);

// An effect's short content identity: exactly 12 characters, each 0-9 or a-f.
class EffectHash {
 public:
  const std::string& text() const { return text_; }
  auto operator<=>(const EffectHash&) const = default;

 private:
  explicit EffectHash(std::string text) : text_(std::move(text)) {}
  friend std::expected<EffectHash, std::string> parse_effect_hash(std::string_view text);
  std::string text_;
};

// Accepts exactly 12 lower-case hexadecimal digits; upper case is refused, not folded.
std::expected<EffectHash, std::string> parse_effect_hash(std::string_view text);

}  // namespace quimbo::formats
