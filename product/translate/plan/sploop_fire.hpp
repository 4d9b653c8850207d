// The reload-fire planner: a loop whose last pass has drained waits for its reload while the CPU
// runs the code behind the kernel. That code (the window) holds the SPMASKR that starts the next
// pass from the buffer and, a few packets on, the branch back to the packet behind the kernel.
// The plan is the window cycle by cycle, the pass the SPMASKR launches beside it, and where the
// window ends: at the branch's landing, or, when the pass runs out of launches first (an early
// fire), at the last packet that begins before the pass ends.
#pragma once

#include <cstdint>
#include <expected>

#include "cpu/pred.hpp"
#include "translate/plan/sploop_schedule.hpp"

namespace quimbo::cpu {
class MemoryMap;
}

namespace quimbo::translate {

// The most window rows the scan reads before it gives up.
inline constexpr std::size_t kMaxFireRows = 512;

// The hook's description of a loop waiting for its reload.
struct FireRequest {
  uint32_t pc = 0;         // where the CPU fetches: the window's first packet
  uint32_t body_pc = 0;    // the buffer's first packet
  uint32_t resume_pc = 0;  // the packet behind the kernel
  uint32_t ii = 0;
  uint32_t dynlen = 0;
  uint32_t fstgfcyc = 0;
  uint32_t rilc = 0;       // launches of the pass the reload starts
  cpu::Pred cond{};        // the reload condition
};

// The plan: fire_start is the SPMASKR's cycle in the window, fire_end the window's length.
// `early_fires`: a window whose pass runs out before its branch lands may be cut (else refused).
std::expected<SpLoopFire, SploopRefusal> plan_sploop_fire(const cpu::MemoryMap& mem, const FireRequest& request,
                                                        const TranslateEnv& env, bool early_fires);

}  // namespace quimbo::translate
