// Small builders for the firmware-code tests: C674x instruction words, code segments made of
// them, and TIPA images wrapped around segments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "formats/tipa.hpp"

namespace quimbo::test::fwcode {

// .S-unit constant moves: MVK / MVKH cst16, dst (side 0 A, 1 B).
inline std::uint32_t mvk(std::uint32_t dst, std::uint32_t cst, std::uint32_t side = 0) {
  return (dst << 23) | ((cst & 0xFFFF) << 7) | 0x28 | (side << 1);
}
inline std::uint32_t mvkh(std::uint32_t dst, std::uint32_t cst, std::uint32_t side = 0) {
  return (dst << 23) | ((cst & 0xFFFF) << 7) | 0x68 | (side << 1);
}
// CMPGTSP / CMPLTSP .S1 src1, src2, dst; ADDSP .L1 src1, src2, dst.
inline std::uint32_t cmpgtsp(std::uint32_t src1, std::uint32_t src2, std::uint32_t dst) {
  return (dst << 23) | (src2 << 18) | (src1 << 13) | 0x0E60;
}
inline std::uint32_t cmpltsp(std::uint32_t src1, std::uint32_t src2, std::uint32_t dst) {
  return (dst << 23) | (src2 << 18) | (src1 << 13) | 0x0EA0;
}
inline std::uint32_t addsp(std::uint32_t src1, std::uint32_t src2, std::uint32_t dst) {
  return (dst << 23) | (src2 << 18) | (src1 << 13) | 0x0218;
}
inline constexpr std::uint32_t kReturn = 0x008CA362;  // BNOP .S2 B3, 5
inline std::uint32_t nop(std::uint32_t cycles = 1) { return (cycles - 1) << 13; }
// CALLP .S2 from the fetch packet of PC to TARGET, B3 as the link register.
inline std::uint32_t callp(std::uint32_t pc, std::uint32_t target) {
  const std::uint32_t cst21 = ((target - (pc & ~0x1Fu)) >> 2) & 0x1FFFFF;
  return 0x10000012 | (cst21 << 7);
}

inline std::vector<std::uint8_t> words_to_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

inline formats::TipaSegment segment(std::uint32_t load, std::vector<std::uint8_t> bytes) {
  formats::TipaSegment s;
  s.length = bytes.size();
  s.load_address = load;
  s.bytes = std::move(bytes);
  return s;
}
inline formats::TipaSegment code_segment(std::uint32_t load, const std::vector<std::uint32_t>& words) {
  return segment(load, words_to_bytes(words));
}

// A segment of SIZE bytes of NOPs at LOAD whose first words are CALLPs to TARGETS distinct
// function starts spread through it.
inline formats::TipaSegment calling_segment(std::uint32_t load, std::uint32_t size, std::uint32_t targets) {
  std::vector<std::uint32_t> words(size / 4, nop());
  for (std::uint32_t i = 0; i < targets; ++i) {
    const std::uint32_t target = load + 0x100 + i * 0x40;
    words[i] = callp(load + 4 * i, target);
  }
  return code_segment(load, words);
}

// "TIPA", a 12-byte header, the segment records, the entry record and a short trailer.
inline std::vector<std::uint8_t> tipa_image(const std::vector<formats::TipaSegment>& segments, std::uint32_t entry) {
  std::vector<std::uint8_t> out = {'T', 'I', 'P', 'A'};
  out.resize(16, 0);
  const auto put32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const formats::TipaSegment& s : segments) {
    out.insert(out.end(), {0x01, 'Y', 'S', 'X'});
    put32(s.load_address);
    put32(static_cast<std::uint32_t>(s.bytes.size()));
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  }
  out.insert(out.end(), {0x06, 'Y', 'S', 'X'});
  put32(entry);
  out.insert(out.end(), 4, 0xFF);
  return out;
}

}  // namespace quimbo::test::fwcode
