/*
 * Turns the packed bits of stored patches into plain numbers. A ZDL-era slot goes through
 * zdl_slot_params, whose raw results zdl_knob_value then narrows by the knob's maximum. A ZD2
 * record goes through read_zd2_patch_settings, whose 24-byte entries zd2_knob_field reads one knob
 * at a time. The functions keep no state, and missing or unusable input ends in a fixed default or
 * an empty result.
 */
#include "formats/factory_decode.hpp"

#include <bit>

#include "formats/bytes.hpp"
#include "formats/zd2.hpp"
#include "formats/zd2_patch.hpp"

namespace quimbo::formats {
namespace {

constexpr std::uint8_t kNoVolume = 100;
constexpr float kNoMaxValue = 50.0f;

unsigned bit_length(unsigned v) { return static_cast<unsigned>(std::bit_width(v)); }

}  // namespace

float knob_initial_value(std::optional<std::uint16_t> max, std::optional<std::uint16_t> default_value) {
  if (!max) return kNoMaxValue;
  if (default_value && *default_value <= *max) return static_cast<float>(*default_value);
  // The shift rounds down, so a maximum of 5 starts at 2.
  return static_cast<float>(*max >> 1);
}

std::array<std::uint16_t, 9> zdl_slot_params(const SlotState& slot) {
  const auto& s = slot.raw_slot;
  // In wide records P3 to P6 gain an eighth bit. With s[8] = 0xE0 and s[9] = 0x1F, P3 is 0x0FE0 >>
  // 5 = 127 when narrow and 0x1FE0 >> 5 = 255 when wide.
  const unsigned m = slot.wide_params ? 0x1F : 0x0F;
  const auto u = [](unsigned v) { return static_cast<std::uint16_t>(v); };
  return {
      u(((s[5] & 3u) << 10) | ((s[3] | unsigned{s[4]} << 8) >> 6)),
      u((((s[5] | unsigned{s[6]} << 8) >> 3) & 0xFFFu) | ((s[1] & 0x80u) >> 3)),
      u(s[7] | ((s[8] & 0x0Fu) << 8)),
      u((s[8] | ((s[9] & m) << 8)) >> 5),
      u((s[9] | ((s[10] & m) << 8)) >> 5),
      u((s[10] | ((s[11] & m) << 8)) >> 5),
      u((s[11] | ((s[12] & m) << 8)) >> 5),
      u((s[12] | unsigned{s[13]} << 8) >> 5),
      u(s[16] >> 1),
  };
}

float zdl_knob_value(std::uint16_t raw, std::optional<std::uint16_t> max) {
  if (!max) return static_cast<float>(raw & 0xFFFu);
  // A maximum of 0 has bit length 0, and the mask would wipe out every value, so 12 bits are kept
  // instead. For a maximum of 100 the mask is 127: raw 138 gives 10, while raw 248 masks to 120
  // and is returned as 248.
  const unsigned mask = *max == 0 ? 0xFFFu : (1u << bit_length(*max)) - 1;
  const unsigned v = raw & mask;
  return static_cast<float>(v <= *max ? v : raw);
}

std::uint8_t zdl_patch_volume(const Patch& patch) {
  const auto& off = patch.layout.volume_offset;
  if (!off || *off >= patch.unpacked.size()) return kNoVolume;
  return static_cast<std::uint8_t>(patch.unpacked[*off] & 0x7F);
}

std::optional<Zd2PatchSettings> read_zd2_patch_settings(Bytes record) {
  FormatResult<PtcfPatch> ptcf = parse_ptcf(record);
  if (!ptcf) return std::nullopt;
  Zd2PatchSettings out;
  out.name = ptcf->name;
  out.effect_ids = ptcf->effect_ids;
  bool volume_seen = false;
  bool edtb_seen = false;
  for (const Chunk& c : ptcf->chunks) {
    if (!fits(record.size(), c.data_offset, c.length)) continue;
    if (c.tag == chunk_tag("PPRM") && !volume_seen) {
      // Marked before the length test, so a first chunk that is too short still shuts out later
      // ones and the volume stays at its default.
      volume_seen = true;
      if (c.length * 8 >= 70) {
        const Bytes d = record.subspan(c.data_offset, c.length);
        // The volume is the seven bits 63 to 69, lowest first, hence the 70-bit minimum. With d[7]
        // = 0x80 and d[8] = 0x32 it is 1 | 100 = 101.
        out.volume = static_cast<std::uint8_t>((d[7] >> 7) | ((d[8] & 0x3F) << 1));
      }
    } else if (c.tag == chunk_tag("EDTB") && !edtb_seen) {
      edtb_seen = true;
      if (c.length == kZd2EffectEntryBytes * out.effect_ids.size()) {
        out.edtb.resize(out.effect_ids.size());
        for (std::size_t p = 0; p < out.edtb.size(); ++p) {
          const Bytes e = record.subspan(c.data_offset + kZd2EffectEntryBytes * p, kZd2EffectEntryBytes);
          std::copy(e.begin(), e.end(), out.edtb[p].begin());
        }
      }
    }
  }
  return out;
}

std::optional<std::uint32_t> zd2_knob_field(const std::array<std::uint8_t, 24>& entry, std::size_t j,
                                            std::uint16_t max) {
  // Knob 5 starts at bit 90 and knob 6 at bit 98; from there the starts are 8 bits apart instead
  // of 12.
  const std::size_t start = j < 6 ? 30 + 12 * j : 50 + 8 * j;
  const unsigned width = bit_length(max == 0 ? 1u : max);
  if (start + width > 8 * entry.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned k = 0; k < width; ++k) {
    const std::size_t n = start + k;
    // Bits are numbered from the lowest bit of byte 0. Knob 0 with maximum 100 takes bits 30 to
    // 36: the top two of byte 3, then the low five of byte 4.
    v |= static_cast<std::uint32_t>((entry[n >> 3] >> (n & 7)) & 1u) << k;
  }
  return v;
}

}  // namespace quimbo::formats
