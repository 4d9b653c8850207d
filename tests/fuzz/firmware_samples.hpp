// Sound samples of each firmware container, built once by the fixture writer, for the edit
// scripts of firmware_fuzz_input.hpp.
#pragma once

#include <cstdlib>
#include <vector>

#include "firmware_fuzz_input.hpp"
#include "fw_writer.hpp"

namespace quimbo::fuzz {

namespace fw = quimbo::test::fw;

// Stops the run when a reader's result breaks what it promises.
inline void require(bool ok) {
  if (!ok) std::abort();
}

// Firmware BINs: files over several blocks, a half header before the full one, a looping and a
// short chain.
inline const std::vector<Buf>& bin_samples() {
  static const std::vector<Buf> samples = [] {
    std::vector<Buf> out;
    fw::BinWriter a;
    a.lead(3).table_header(0x3000);
    std::uint16_t next = a.file("A.ZDL", fw::Bytes(5000, 0xA1), 0);
    next = a.file("CMN_DRV.ZDL", fw::Bytes(300, 0xB2), next);
    a.file("C.ZDL", fw::Bytes(100, 0xC3), next);
    out.push_back(a.bytes());

    fw::BinWriter b;
    b.table_header(0x3000, 0xA5, 0x00, 0xFF).table_header(0x7000).entries_at(0x7000).block_count(3);
    b.entry("LOOP", 0, 20).block(0, 1, fw::Bytes(10, 1)).block(1, 0, fw::Bytes(10, 2));
    b.entry("SHORT", 2, 20).block(2, 0xFFFF, fw::Bytes(10, 3));
    b.entry("FAR", 0x7FFF, 1);
    out.push_back(b.bytes());
    return out;
  }();
  return samples;
}

// Whole updater payloads: a BIN, an initial-flash image and two TIPA images.
inline const std::vector<Buf>& payload_samples() {
  static const std::vector<Buf> samples = [] {
    std::vector<Buf> out;
    Buf p = bin_samples()[0];
    fw::append(p, fw::initial_flash_image({}));
    fw::append(p, fw::tipa_image(fw::Bytes(8, 0), {{0x11800000, fw::Bytes(40, 1)}}, 0x11800000));
    fw::append(p, fw::tipa_with_false_start({{0xC0000000, fw::text_bytes("TIPA")}}, 1, fw::Bytes(4, 9)));
    out.push_back(p);
    return out;
  }();
  return samples;
}

inline const std::vector<Buf>& tipa_samples() {
  static const std::vector<Buf> samples = [] {
    std::vector<Buf> out;
    out.push_back(fw::tipa_with_false_start(
        {{0x11800000, fw::Bytes(40, 0x11)}, {0xC0000000, fw::text_bytes("TIPA")}, {0xC0001000, fw::Bytes(9, 0x33)}},
        0x11800010, fw::text_bytes("tail")));
    out.push_back(fw::tipa_image({}, {{4096, fw::Bytes(8, 1)}}, 4100, fw::Bytes(100, 0)));
    return out;
  }();
  return samples;
}

inline const std::vector<Buf>& flash_samples() {
  static const std::vector<Buf> samples = [] {
    std::vector<Buf> out;
    fw::FlashImage big;
    big.pedal = fw::PedalName{1, "G1on"};
    big.patches.push_back({"One", {fw::ZdlSlot{true, 0x20304, 4, {}}}, 9, {}});
    out.push_back(fw::initial_flash_image(big));
    for (std::size_t s : {4u, 6u, 8u}) {
      fw::FlashImage small;
      small.size = 0x3000;
      small.slots = s;
      out.push_back(fw::initial_flash_image(small));
    }
    return out;
  }();
  return samples;
}

inline const std::vector<Buf>& ptcf_samples() {
  static const std::vector<Buf> samples = [] {
    std::vector<Buf> out;
    out.push_back(fw::ptcf_bank({fw::factory_ptcf("One", {1, 2, 3}), fw::factory_ptcf("Two", {4}),
                                 fw::factory_ptcf("Three", {})}));
    out.push_back(fw::ptcf_record(fw::factory_ptcf("Solo", {5, 6})));
    return out;
  }();
  return samples;
}

}  // namespace quimbo::fuzz
