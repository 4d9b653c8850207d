// Plan digests: how the plans a translation is made from are fed into a recipe hasher.
//
// A recipe key must change whenever the code the translator would produce could change, so each
// plan is fed whole, down to the decoded operation and the fetch attributes of every slot. One
// rule covers every record: its members in order, each by its kind (recipe_hasher.hpp), lists as
// their count and then their elements in stored order, a variant as its tag and then the active
// alternative's members. Only host addresses are left out (the handler of a resolved
// instruction), so equal plans give equal bytes in every process.
//
// The list feeders (digest_slot_list, digest_u32_list) write the elements only: the caller
// writes the count.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "cpu/interp/decode_cache.hpp"
#include "cpu/isa/insn.hpp"
#include "translate/key/recipe_hasher.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/sploop_body.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/sploop_schedule.hpp"
#include "translate/plan/unit.hpp"

namespace quimbo::translate {

// Three u32 of a region key: a carried pending write (due, register, issue) or a shape parameter.
using KeyItem = std::array<uint32_t, 3>;

// A straight region: entry pc, exit pc, its packets, its static cycles, what ended its scan and
// its count of absorbed branches.
void digest_region_plan(const RegionPlan& plan, RecipeHasher& h);
// A SPLOOP launch: the launch pc, the loop's shape, the setup slots, the body rows, the overlap
// and tail packets and the resume pc.
void digest_sploop_node(const SpLoopLaunch& launch, RecipeHasher& h);
// A node of a unit or a chain: one byte 0 and the region digest, or 1 and the launch digest.
void digest_node_plan(const NodePlan& plan, RecipeHasher& h);

// The plans of a running loop, each whole.
void digest_park_plan(const SpLoopPark& park, RecipeHasher& h);
void digest_cruise_plan(const SpLoopCruise& cruise, RecipeHasher& h);
void digest_fire_plan(const SpLoopFire& fire, RecipeHasher& h);
void digest_walk_plan(const SpLoopWalk& walk, RecipeHasher& h);

// Every body row of the list (the caller feeds the count).
void digest_slot_list(std::span<const SpLoopBodyRow> rows, RecipeHasher& h);
// The three u32 of every entry, in order (the caller feeds the count).
void digest_u32_list(std::span<const KeyItem> items, RecipeHasher& h);

// The parts the plan digests are made of, for the tests and the other feeders.
void digest_packet(const PlannedPacket& packet, RecipeHasher& h);
void digest_planned_slot(const PlannedSlot& slot, RecipeHasher& h);
void digest_resolved_insn(const cpu::ResolvedInsn& insn, RecipeHasher& h);
void digest_insn_op(const cpu::InsnOp& op, RecipeHasher& h);
void digest_region_exit(const RegionExit& exit, RecipeHasher& h);

}  // namespace quimbo::translate
