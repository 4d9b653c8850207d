// Deciding at a boundary in what shape native code may take the CPU over: the SPLOOP shapes the
// hook derives from the loop buffer (fire, walk, cruise), the quiescence of a plain boundary
// with its carried branch, and the capture of the delayed writes in flight.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "cpu/state/cpu_state.hpp"
#include "emu/translate_hook/key.hpp"
#include "emu/translate_hook/settings.hpp"
#include "translate/run/context.hpp"

namespace quimbo::emu {

// Per-pc shape refusals.
inline constexpr uint8_t kNoFire = 1;
inline constexpr uint8_t kNoWalk = 2;
inline constexpr uint8_t kNoCruise = 4;

std::optional<FireEntry> derive_fire(const HookSettings& s, const cpu::CpuState& cpu, uint8_t pc_flags);
std::optional<WalkEntry> derive_walk(const HookSettings& s, const cpu::CpuState& cpu, uint8_t pc_flags);
std::optional<CruiseEntry> derive_cruise(const HookSettings& s, const cpu::CpuState& cpu, uint8_t pc_flags);

struct Quiescence {
  bool blocked = false;
  bool drained = false;  // inside a SPLOOP whose last pass has drained
  std::optional<CarriedBranch> branch;
};
Quiescence quiescence(const cpu::CpuState& cpu);

// Copies the pending-write queue into `out`, sorted stably by due cycle, issue cycle and
// register. Fails for more than 16 writes, for a write not due strictly later, one due more
// than 2^32 - 1 cycles ahead or issued beyond a signed 32-bit distance, for any write with the
// capture lever off, and for an empty queue unless `empty_accepted`. `room` holds at least 16.
bool capture_entry_pending(bool capture_on, const cpu::CpuState& cpu, bool empty_accepted, EntryPendingShape& out,
                           std::span<cpu::PendingWrite> room);

// The capture item of a handed-over slot: (due, register index, issue distance).
inline KeyItem handover_item(const translate::PendingSlot& p) {
  const unsigned slot = cpu::reg_index(p.reg < 32 ? 0 : 1, p.reg & 31);
  return KeyItem{p.due, uint32_t(slot), uint32_t(p.issued)};
}

// What capture_entry_pending gives for a queue that holds exactly `slots` (the writes a committed
// run left in flight, appended in slot order to an empty queue at `cycle`), computed from the
// slots alone. False where the capture would fail, and where the commit would change a write
// (an issue cycle before cycle 0 is kept as 0), so that the capture decides. `order` gets the
// slot each of the shape's writes was taken from.
bool handover_shape(std::span<const translate::PendingSlot> slots, uint64_t cycle, EntryPendingShape& out,
                    std::array<uint8_t, kMaxPending>& order);

// Whether the reload condition holds now: (register != 0) XOR z; a register code outside 1 to
// 6 gives none.
std::optional<bool> reload_outcome(const cpu::CpuState& cpu, cpu::Pred cond);

}  // namespace quimbo::emu
