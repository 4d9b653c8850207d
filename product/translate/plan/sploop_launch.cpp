#include "translate/plan/sploop_launch.hpp"

namespace quimbo::translate {

std::string refusal_reason(const SploopRefusal& r) { return r.tag; }

std::expected<SpLoopLaunch, SploopRefusal> plan_sploop_launch(const cpu::MemoryMap&, uint32_t pc,
                                                              const TranslateEnv&) {
  return std::unexpected(SploopRefusal{"malformed:not-launch", pc});
}

uint32_t launch_static_cycles(const SpLoopLaunch& launch) { return launch.dynlen; }

}  // namespace quimbo::translate
