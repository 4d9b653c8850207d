// Where a displacement branch goes: the one rule for every stage that needs a branch target
// (the interpreter's branch handler, the translation planners, the listings).
//
// A displacement branch (B, BNOP, CALLP, BDEC, BPOS) lands at the base of its own fetch packet
// (its pc with the low five bits cleared) plus its displacement, counted in words or, for the
// compact forms, in half-words. A 32-bit BNOP counts in half-words too when its fetch packet
// has a compact header. All arithmetic is 32-bit and wraps.
#pragma once

#include <cstdint>
#include <optional>

#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/insn.hpp"

namespace quimbo::cpu {

// A displacement and its unit: shift 1 counts half-words, 2 words.
struct BranchDisplacement {
  int32_t disp = 0;
  uint8_t shift = 2;
  friend constexpr bool operator==(const BranchDisplacement&, const BranchDisplacement&) = default;
};

// The base of the fetch packet that holds pc.
constexpr uint32_t fetch_packet_base(uint32_t pc) { return pc & ~uint32_t{0x1F}; }

// The displacement of a displacement branch; none for the register and return-pointer forms
// and for every other operation. header_packet: the branch's fetch packet has a compact header.
constexpr std::optional<BranchDisplacement> branch_displacement(const InsnOp& op, bool header_packet) {
  switch (op.tag()) {
    case OpTag::BDisp: {
      const auto& o = op.as<op::BDisp>();
      return BranchDisplacement{o.cst21, uint8_t(o.compact ? 1 : 2)};
    }
    case OpTag::BNopDisp: {
      const auto& o = op.as<op::BNopDisp>();
      return BranchDisplacement{o.cst12, uint8_t(o.compact || header_packet ? 1 : 2)};
    }
    case OpTag::CallP: return BranchDisplacement{op.as<op::CallP>().cst21, 2};
    case OpTag::BDec: return BranchDisplacement{op.as<op::BDec>().disp, 2};
    case OpTag::BPos: return BranchDisplacement{op.as<op::BPos>().disp, 2};
    default: return std::nullopt;
  }
}

// The target of a displacement from the branch at pc.
constexpr uint32_t branch_target(uint32_t pc, BranchDisplacement d) {
  return fetch_packet_base(pc) + (static_cast<uint32_t>(d.disp) << d.shift);
}

// The target of the displacement branch op at pc; none for any other operation.
constexpr std::optional<uint32_t> static_branch_target(const InsnOp& op, uint32_t pc, bool header_packet) {
  if (const auto d = branch_displacement(op, header_packet)) return branch_target(pc, *d);
  return std::nullopt;
}

// Whether the fetch packet that holds pc has a compact header, read as the fetch reads code
// (any code source with read_fetch_word); a word that cannot be read means no header.
template <class Code>
bool in_header_packet(const Code& code, uint32_t pc) {
  const auto w = code.read_fetch_word(fetch_packet_base(pc) + CompactHeader::kHeaderOffset);
  return w && CompactHeader::is_header(*w);
}

}  // namespace quimbo::cpu
