#include "translate/drive/drive.hpp"

namespace quimbo::translate {

namespace {
std::unexpected<std::string> not_built() { return std::unexpected<std::string>("translation driver not built"); }
}  // namespace

std::expected<Translation, std::string> translate_nodes(Jit&, std::span<const NodeRef>, const SpLoopPark*,
                                                        const SpLoopFire*, const SpLoopWalk*, const SpLoopCruise*,
                                                        std::span<const EntryPend>, bool, const MergedTail*) {
  return not_built();
}

std::expected<Translation, std::string> translate_merged(Jit&, const SpLoopFire&, const std::optional<SpLoopCruise>&,
                                                         const std::optional<SpLoopPark>&, std::span<const EntryPend>,
                                                         bool) {
  return not_built();
}

std::expected<Translation, std::string> translate_one_node(Jit&, const RegionPlan&, std::span<const EntryPend>) {
  return not_built();
}

std::expected<Translation, std::string> translate_unit(Jit&, const Unit&, std::optional<std::span<const EntryPend>>,
                                                       const TranslateEnv&) {
  return not_built();
}

}  // namespace quimbo::translate
