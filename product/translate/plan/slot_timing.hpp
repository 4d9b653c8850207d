// What one slot does to the core's timeline: the register writes it queues (each with its
// latency), the idle cycles it adds and the packets it passes over.
//
// The answer is the interpreter's own: the slot's handler is run on a private blank core and
// the queued writes are read back, so the planners and the interpreter can never disagree on a
// latency, a second write or an idle count. The blank core's memory is lenient (loads read 0,
// stores are dropped) and belongs to the calling thread; nothing outside it changes.
#pragma once

#include <array>
#include <cstdint>

#include "cpu/interp/decode_cache.hpp"

namespace quimbo::translate {

struct SlotTiming {
  struct Write {
    uint32_t latency = 0;  // visible from issue cycle + latency
    uint8_t reg = 0;
    uint8_t side = 0;
  };
  static constexpr std::size_t kMaxWrites = 8;
  std::array<Write, kMaxWrites> writes{};
  uint8_t count = 0;         // writes queued (no operation queues more than three)
  uint32_t idle = 0;       // idle cycles after the issuing one (NOP n, BNOP, ADDKPC)
  uint32_t nop_packets = 0;  // packets passed over after this one (CALLP's five)
};

// The timing of a resolved instruction as the interpreter runs it with a true predicate.
SlotTiming slot_timing(const cpu::ResolvedInsn& insn);

}  // namespace quimbo::translate
