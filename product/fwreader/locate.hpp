// Finds the fixed points of a pedal firmware image without running it. Today that is the chain
// ceiling: the positive float constant that a firmware function summing with ADDSP compares
// against with CMPGTSP or CMPLTSP, which the effect pool takes as the pedal's chain cpu-cost
// ceiling.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "formats/bytes.hpp"
#include "fwreader/tipa_image.hpp"

namespace quimbo::fwreader {

struct FirmwareAnchors {
  std::optional<float> chain_ceiling;
};

// One compare of a float constant: where it is, the constant's bits and whether its function
// sums with ADDSP.
struct CeilingCandidate {
  std::uint32_t pc = 0;
  std::uint32_t bits = 0;
  bool has_addsp = false;
  friend bool operator==(const CeilingCandidate&, const CeilingCandidate&) = default;
};

// How many records before a compare its MVK / MVKH pair may lie.
inline constexpr std::size_t kCeilingWindow = 6;

// Every CMPGTSP / CMPLTSP of CODE whose operand is built by MVK 0 and MVKH with a positive,
// finite, non-zero float, in record order.
std::vector<CeilingCandidate> ceiling_candidates(const FirmwareCode& code);

// The ceiling: the constant of the one candidate whose function holds an ADDSP; absent when
// there is none or more than one.
std::optional<float> find_chain_ceiling(const FirmwareCode& code);

// Reads IMAGE and searches it. Never fails: bytes that are not a TIPA image give no ceiling.
FirmwareAnchors locate_firmware_anchors(formats::Bytes image);

}  // namespace quimbo::fwreader
