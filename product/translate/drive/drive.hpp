// The translation drivers: one planned piece of guest code in, a callable native function and
// its `Translation` record out. `translate_nodes` serves every shape but a dispatch unit (a chain
// of linear regions and SPLOOP nodes, a self-loop, a reload-park, a reload-fire with its merged
// tail, a walk, a cruise); `translate_unit` serves dispatch units and hands straight chains on to
// `translate_nodes`. Every refusal is a message: the caller leaves the code to the interpreter.
// The drivers write nothing to the emulated CPU; they run on the thread that steps the engine,
// with the hook's Jit used exclusively for the call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "cpu/state/cpu_state.hpp"
#include "translate/emit/node_shape.hpp"
#include "translate/jit/jit.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/sploop_schedule.hpp"
#include "translate/plan/unit.hpp"
#include "translate/run/translation.hpp"

namespace quimbo::translate {

// EntryPend, NodeRef and MergedTail are the node-shape emitter's (emit/node_shape.hpp).

// Exactly one shape: `nodes` non-empty, or one of park, fire, walk, cruise (a fire may carry
// `merged`). `entry_shape` holds at most 16 writes.
std::expected<Translation, std::string> translate_nodes(Jit& jit, std::span<const NodeRef> nodes,
                                                        const SpLoopPark* park, const SpLoopFire* fire,
                                                        const SpLoopWalk* walk, const SpLoopCruise* cruise,
                                                        std::span<const EntryPend> entry_shape, bool looped,
                                                        const MergedTail* merged);

// A fire with its merged interval and/or park.
std::expected<Translation, std::string> translate_merged(Jit& jit, const SpLoopFire& fire,
                                                         const std::optional<SpLoopCruise>& interval,
                                                         const std::optional<SpLoopPark>& merged_park,
                                                         std::span<const EntryPend> entry_shape, bool looped);

// A chain of one linear region, not looped.
std::expected<Translation, std::string> translate_one_node(Jit& jit, const RegionPlan& plan,
                                                           std::span<const EntryPend> entry_shape);

// A dispatch unit, or a unit whose nodes form a straight chain (handed to translate_nodes).
// `entry_shape` is absent when the unit is entered with nothing in flight.
std::expected<Translation, std::string> translate_unit(Jit& jit, const Unit& unit,
                                                       std::optional<std::span<const EntryPend>> entry_shape,
                                                       const TranslateEnv& env);

// A straight chain (a unit without dispatch or helper edges) looped: each pass from its entry
// to the counted branch back there is one round, and the rounds go on inside one native run
// while the branch is taken and the packet budget covers another round. Refused unless the
// chain starts with a region and its last node is a region whose one resolved branch is that
// counted back edge.
std::expected<Translation, std::string> translate_looped_chain(Jit& jit, const Unit& unit,
                                                               std::span<const EntryPend> entry_shape);

// Why a boundary in this CPU state may not enter translated code, or none. The lowered loads,
// stores and address additions compute linear addresses: with AMR set, circular addressing
// would be computed wrongly, so every translation is declined until AMR is zero again.
std::optional<std::string> entry_state_refusal(const cpu::CpuState& cpu);

}  // namespace quimbo::translate
