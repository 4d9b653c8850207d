// Finding module calls that have become endless loops. A call that keeps stepping the same few
// packets with nothing changing (a tail call through a null function pointer lands on code that
// branches to itself) can only run until its step budget is spent, which is millions of cycles
// at every load. The watch looks, in calls that have run long, for the core's state coming back
// exactly; it then runs one more period with the stores logged and confirms that neither memory
// nor the probe log changed and no host call came in between. From there every period repeats
// the last one, so the whole periods left in the budget are skipped at once: the cycle counter,
// the delayed writes and branches, the census and the step count move by what those periods
// would have added, and the interpreter steps the rest. The call ends exactly as it would have
// ended without the watch, only sooner.
//
// Looked at only from kWatchFrom steps on, in windows, and only in calls whose memory has a probe
// log (lenient mode, as every call of an effect instance has it), so calls that end normally pay
// nothing; the snapshots it takes there are the only allocations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "cpu/interp/trace.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"

namespace quimbo::emu {

class LoopWatch {
 public:
  // A call is looked at once it has run this many steps.
  static constexpr std::uint64_t kWatchFrom = 1u << 16;
  // The longest period found, in steps; a search window takes three times as many steps, and
  // the next one begins kWindowGap steps after the last.
  static constexpr std::uint64_t kMaxPeriod = 1u << 12;
  static constexpr std::uint64_t kWindowGap = 1u << 16;

  explicit LoopWatch(std::uint64_t budget) : budget_(budget) {}

  // The step count at which the call consults the watch next (at most the budget).
  std::uint64_t next() const { return next_ < budget_ ? next_ : budget_; }

  // Called at the top of a step, when STEPS has reached next() and is below the budget. May
  // skip whole periods: then W, STEPS and CENSUS are as the interpreter would have left them
  // that many periods later.
  void at(cpu::CpuState& w, cpu::MemoryMap& mem, std::uint64_t& steps, cpu::ExecCensus& census);

  // A host call ran at STEPS: what was seen so far proves nothing.
  void host_call(cpu::MemoryMap& mem, std::uint64_t steps);
  // The call ends: a store log the watch armed is taken away again.
  void end(cpu::MemoryMap& mem);

 private:
  // What decides the core's next steps, with cycle numbers taken relative to the cycle counter.
  // The arrays are left unset until take() fills them (a watch built for every call that never
  // reaches its first look would only clear them for nothing).
  struct Core {
    std::array<std::uint32_t, 64> regs;
    std::array<std::uint32_t, 16> control;
    std::vector<cpu::PendingWrite> pending;
    std::vector<cpu::QueuedBranch> branches;
    std::optional<std::uint32_t> deferred_pc;
    std::optional<std::uint8_t> callp_link;
    std::optional<std::uint32_t> branch_from;
    std::uint64_t sploop_body_start = 0;
    std::uint32_t pc = 0;
    std::uint32_t slot_pc = 0;
    std::uint32_t nop_packets = 0;
    std::uint32_t idle_cycles = 0;
    std::uint32_t prot_idle = 0;
  };
  // What must stay unchanged over a period besides memory.
  struct Marks {
    std::uint64_t code_epoch = 0;
    std::uint64_t lenient_reads = 0;
    std::uint64_t lenient_writes = 0;
    std::uint64_t probe_sum = 0;
    std::uint64_t misaligned_sum = 0;
    std::uint64_t read_hits = 0;
    std::uint64_t write_hits = 0;
    std::size_t zero_reads = 0;
    std::size_t stores = 0;
    bool tripped = false;
    friend bool operator==(const Marks&, const Marks&) = default;
  };
  enum class Phase : std::uint8_t { Idle, Search, Confirm };

  static bool watchable(const cpu::CpuState& w, const cpu::MemoryMap& mem);
  static void take(Core& into, const cpu::CpuState& w);
  static bool same(const Core& a, const cpu::CpuState& w);
  static Marks marks(const cpu::MemoryMap& mem);

  void search(const cpu::CpuState& w, std::uint64_t steps);
  void begin_confirm(const cpu::CpuState& w, cpu::MemoryMap& mem, std::uint64_t steps, const cpu::ExecCensus& census);
  void confirm(cpu::CpuState& w, cpu::MemoryMap& mem, std::uint64_t& steps, cpu::ExecCensus& census);
  void skip_periods(cpu::CpuState& w, std::uint64_t& steps, cpu::ExecCensus& census, std::uint64_t periods) const;
  void stop_window(cpu::MemoryMap& mem, std::uint64_t steps);
  void disarm(cpu::MemoryMap& mem);

  std::uint64_t budget_;
  std::uint64_t next_ = kWatchFrom;
  Phase phase_ = Phase::Idle;
  std::uint64_t window_end_ = 0;
  // Search (Brent's cycle finding): the state kept at snapshot_steps_, and the window of
  // steps after it in which its return is looked for.
  Core snapshot_;
  std::uint64_t snapshot_steps_ = 0;
  std::uint64_t power_ = 1;
  // Confirm: the period, and where it began.
  std::uint64_t period_ = 0;
  std::uint64_t start_cycle_ = 0;
  Marks start_marks_;
  cpu::ExecCensus start_census_;
  std::uint64_t start_misses_ = 0;
  std::uint64_t start_flushes_ = 0;
  std::uint64_t start_replayed_ = 0;
  std::uint64_t start_slots_ = 0;
  std::uint64_t start_launches_ = 0;
  bool armed_store_log_ = false;
};

}  // namespace quimbo::emu
