// The whole architectural and pipeline state of one emulated C674x core: the register files, the
// program counter and cycle counter, the control registers, the register writes and branches
// still in flight, the NOP and idle countdowns, the SPLOOP buffer and the decode cache.
//
// The core holds no memory: every operation that touches guest memory takes a MemoryMap. A state
// and the clones that share its decoded packets are used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu/pred.hpp"
#include "cpu/state/branch_event.hpp"
#include "cpu/state/decode_front.hpp"
#include "cpu/state/pending_queue.hpp"
#include "cpu/state/shared_packet.hpp"
#include "cpu/state/sploop.hpp"

namespace quimbo::cpu {

// The returned sentinel: a routine called with B3 = kReturnSentinel ends when pc reaches it.
inline constexpr uint32_t kReturnSentinel = 0xFFFFFFF0;
inline constexpr uint32_t kGfpgfrInitial = 0x0700001D;

// A branch not yet landed.
struct QueuedBranch {
  uint64_t due = 0;        // issue cycle + 6
  uint32_t target = 0;     // the new pc
  uint32_t issued_pc = 0;  // slot_pc of the branch instruction
  // "(due, target, issued_pc)"
  std::string text() const;
  friend bool operator==(const QueuedBranch&, const QueuedBranch&) = default;
};

// One register change made by a commit, for callers that log them.
struct RegChange {
  uint32_t old = 0;
  uint32_t new_ = 0;
  uint8_t reg = 0;
  uint8_t side = 0;
  friend bool operator==(const RegChange&, const RegChange&) = default;
};

// Hash of a packet address for the decode cache: a multiplicative (Fibonacci) hash, so that
// addresses that differ only in their high bits or are all multiples of 32 still spread.
struct PcHash {
  size_t operator()(uint32_t pc) const noexcept {
    const uint64_t h = uint64_t(pc) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 32));
  }
};

using DecodeCacheMap = std::unordered_map<uint32_t, SharedPacket, PcHash>;

// One replay-cache entry per loop-buffer position: the recorded packet it was made for, its
// decoded packet and what a replay of that recording runs, worked out once when the entry is
// made. An entry is used only while its key equals the key of the recorded packet at its
// position (replay_key), so an entry made for another loop or another SPMASK is never taken.
struct ReplayEntry {
  uint64_t key = 0;     // replay_key of the recorded packet; 0 never matches
  SharedPacket packet;  // held while the entry is valid
  uint32_t tail_pc = 0; // the slot pc a replay leaves when its last unmasked slot is skipped
  uint16_t run = 0;     // the slots a program-order replay runs (unmasked, not skipped)
  uint16_t unmasked = 0;  // the slots the recorded SPMASK leaves to the replay
  bool in_order = false;  // the slots run one by one in execution order (stores moved last)
  bool tail = false;      // tail_pc is set at the end of a program-order replay
};

// The key of a recorded packet: its address and its SPMASK-masked slots, with a bit that no
// empty entry has.
constexpr uint64_t replay_key(uint32_t pc, uint16_t masked) {
  return uint64_t(pc) | (uint64_t(masked) << 32) | (uint64_t{1} << 48);
}

struct CpuState {
  // Registers and position.
  std::array<uint32_t, 64> regs{};  // A0..A31 then B0..B31
  uint32_t pc = 0;                   // address of the next execute packet
  uint64_t cycle = 0;                // cycles stepped so far
  uint32_t slot_pc = 0;              // address of the slot being executed (issuing pc of branches)

  // Control registers.
  uint32_t amr = 0;
  uint32_t csr = 0;  // bit 0 GIE, bit 1 PGIE
  uint32_t ifr = 0;
  uint32_t ier = 0;
  uint32_t istp = 0;
  uint32_t irp = 0;
  uint32_t nrp = 0;
  uint32_t ilc = 0;
  uint32_t rilc = 0;
  uint32_t tsch = 0;  // high half of the time-stamp counter as last latched
  uint32_t gfpgfr = kGfpgfrInitial;
  uint32_t gplya = 0;
  uint32_t gplyb = 0;
  uint64_t tsc_base = 0;  // cycle at which the time-stamp counter reads 0
  bool tsc_running = false;

  // Delay model.
  PendingQueue pending;                // in issue order (pending_queue.hpp)
  std::vector<QueuedBranch> branches;  // in issue order
  uint32_t nop_packets = 0;            // packets still to pass over (the implied NOPs of CALLP)
  uint32_t idle_cycles = 0;            // whole cycles still to stall
  uint32_t prot_idle = 0;              // stall after a load issued in a protected packet
  std::optional<uint32_t> deferred_pc;  // pc that takes effect when prot_idle runs out
  std::optional<uint8_t> callp_link;    // side (0 A3, 1 B3) that receives a CALLP return address
  std::optional<uint32_t> branch_from;  // pc current when the latest branch landed
  std::vector<BranchEvent> branch_events;  // branches executed during the current step

  // SPLOOP state.
  SploopBuffer sploop;
  std::optional<SploopSpare> spare_storage;
  std::optional<SploopEvent> sploop_event;
  std::vector<ReplayEntry> replay_cache;
  uint64_t replay_cache_epoch = 0;
  // The launches found finished at the last tick: where the tick's search for them starts.
  std::size_t sploop_finished_hint = 0;
  uint64_t replayed_packets = 0;
  // Instructions executed: the slots of the executed packets and of the loop buffer's replays,
  // without NOPs, the loop's control and unimplemented slots (a measure of work per cycle).
  uint64_t slots_run = 0;
  std::optional<std::vector<std::string>> trace;
  bool hook_hint = false;

  // Decode cache.
  DecodeCacheMap decode_cache;
  // The per-page table in front of the map (decode_front.hpp). Its entries point at packets the
  // map holds; it is emptied when the code epoch moves and when the map's size differs from its
  // map_size. Code outside the decode cache that replaces a packet in the map in place (same
  // size) must also empty it (invalidate()).
  DecodeFront decode_front;
  uint64_t decode_epoch = 0;
  uint64_t decode_flushes = 0;
  uint64_t decode_misses = 0;

  // A deep copy; decoded packets are shared (each reference gains one count).
  CpuState clone() const { return CpuState(*this); }

  // The register's current value; pending writes are not visible.
  uint32_t read_reg(unsigned side, unsigned num) const { return regs[reg_index(side, num)]; }
  // Queues a write of `value` to (side, num), visible from cycle + latency (latency >= 1).
  [[gnu::always_inline]] void queue_write(unsigned side, unsigned num, uint32_t value, uint32_t latency) {
    pending.queue(cycle + latency, cycle, value, uint8_t(num & 31), uint8_t(side & 1));
  }
  // True when the predicate holds: an absent or unconditional predicate always holds; otherwise
  // (register != 0) differs from z.
  bool pred_holds(Pred p) const {
    if (p.is_absent() || p.creg == 0 || p.creg > 6) return true;
    return (regs[kPredRegIndex[p.creg]] != 0) != (p.z != 0);
  }
};

// Ends the active SPLOOP and keeps the storage of its lists for the next one.
inline void sploop_clear(CpuState& s) { s.sploop.clear(s.spare_storage); }

}  // namespace quimbo::cpu
