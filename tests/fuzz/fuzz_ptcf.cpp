// parse_ptcf, parse_zd2_bank_run, find_zd2_banks and parse_effect_hash.
#include <string_view>

#include "formats/zd2_patch.hpp"
#include "firmware_samples.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quimbo;
  const fuzz::Buf bytes = fuzz::payload_from(data, size, fuzz::ptcf_samples());
  if (const auto patch = formats::parse_ptcf(bytes)) {
    fuzz::require(patch->declared_len <= bytes.size());
    // Chunks are bounded by declared_len, itself bounded by the buffer just above, so no chunk
    // reaches past the input.
    for (const auto& c : patch->chunks) fuzz::require(c.data_offset + c.length <= patch->declared_len);
  }
  // The input length picks the second argument, 0 to 6.
  for (const auto& e : formats::parse_zd2_bank_run(bytes, size % 7)) fuzz::require(e.offset + 736 <= bytes.size());
  for (const auto& bank : formats::find_zd2_banks(bytes)) {
    // Patches are counted as 736 bytes each: a bank at 100 with two needs 1572 bytes.
    fuzz::require(!bank.patches.empty() && bank.start + 736 * bank.patches.size() <= bytes.size());
  }
  // This reads the raw input, not the payload built from the samples.
  const auto hash = formats::parse_effect_hash(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz::require(!hash || hash->text().size() == 12);
  return 0;
}
