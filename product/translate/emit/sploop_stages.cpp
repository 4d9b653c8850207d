// The stage emitters: stretches of a running loop lowered cycle by cycle from the planners' slot
// schedules, and the reload guard that records whether a reload's predicate held.
#include <cstdio>

#include "translate/emit/sploop.hpp"

namespace quimbo::translate {

// Replayed rows go down with `fetched` false and the stage's own row with true, which is what
// separates masked from whole execution. An error returns at once and nothing here undoes the code
// already emitted, so a caller has to give up the whole stage.
std::expected<void, std::string> emit_stage_cycle(Emitter& e, std::span<const SpLoopBodyRow> body,
                                                  std::span<const uint32_t> rows, const SpLoopBodyRow* own,
                                                  uint64_t cycle) {
  for (uint32_t row : rows) {
    // Refused before body[row] could read outside the span.
    if (row >= body.size()) {
      char t[96];
      std::snprintf(t, sizeof t, "stage row %u outside a body of %zu rows", row, body.size());
      return std::unexpected(std::string(t));
    }
    // Cleared before each row so that the test below answers for this row alone; a flag left set
    // by an earlier row would add a fault check after rows that called no helper.
    e.clear_mem_helper_called();
    if (auto r = emit_body_row(e, body[row], cycle, false); !r) return r;
    if (e.mem_helper_called()) e.check_mem_fault();
  }
  if (own != nullptr) {
    e.clear_mem_helper_called();
    if (auto r = emit_body_row(e, *own, cycle, true); !r) return r;
    if (e.mem_helper_called()) e.check_mem_fault();
  }
  // Landing after the last row keeps this cycle's rows from seeing writes that fall due at its
  // end: at cycle 7, the writes due at 8 land here.
  e.land_due_writes(cycle + 1);
  return {};
}

std::expected<void, std::string> emit_reload_guard(Emitter& e, cpu::Pred guard, uint32_t mark) {
  if (guard.z > 1 || guard.creg < 1 || guard.creg > 6)
    return std::unexpected(std::string("reload region has an unsupported predicate register"));
  auto& b = e.ir();
  // The index packs side * 32 + number, so 33 splits into side 1, register 1.
  const uint8_t reg = cpu::kPredRegIndex[guard.creg];
  llvm::Value* v = e.read_reg(reg >> 5, reg & 31);
  llvm::Value* held = guard.z == 0 ? b.CreateICmpNE(v, e.iconst32(0)) : b.CreateICmpEQ(v, e.iconst32(0));
  llvm::Value* marks = b.CreateLoad(b.getInt32Ty(), e.stage_marks());
  // OR-ing keeps the marks of earlier guards; a predicate that fails adds 0 and clears nothing.
  b.CreateStore(b.CreateOr(marks, b.CreateSelect(held, e.iconst32(mark), e.iconst32(0))), e.stage_marks());
  return {};
}

uint32_t park_reload_cycle(const SpLoopPark& park) {
  const cpu::ReloadDescriptor& d = park.descriptor;
  // With ahead 2, ii 4, next_boundary 3 and t 1 this gives 2 x 4 + 3 - 1 = 10.
  return d.ahead * d.ii + d.next_boundary - d.t;
}

std::expected<void, std::string> emit_park_stage(Emitter& e, const SpLoopPark& park, uint64_t base, uint32_t mark,
                                                 cpu::Pred guard) {
  const uint32_t g = park_reload_cycle(park);
  for (uint32_t k = 0; k < park.cycles(); ++k) {
    // The guard precedes the rows of cycle g, so it reads the predicate register before that
    // cycle's writes land.
    if (k == g && !guard.is_absent())
      if (auto r = emit_reload_guard(e, guard, mark); !r) return r;
    const std::vector<uint32_t> rows = park_slots_at(park, k);
    if (auto r = emit_stage_cycle(e, park.body, rows, nullptr, base + k); !r) return r;
  }
  return {};
}

std::expected<void, std::string> emit_cruise_cycle(Emitter& e, const SpLoopCruise& cruise, uint64_t base,
                                                   cpu::Pred guard) {
  if (!guard.is_absent())
    if (auto r = emit_reload_guard(e, guard, kExitStageGuard); !r) return r;
  for (uint32_t k = 0; k < cruise.cycles; ++k) {
    const std::vector<uint32_t> rows = cruise_slots_at(cruise, k);
    // A cruise may have fewer own rows than cycles: with 2 rows and 4 cycles, cycles 2 and 3 only
    // replay.
    const SpLoopBodyRow* own = k < cruise.rows.size() ? &cruise.rows[k] : nullptr;
    if (auto r = emit_stage_cycle(e, cruise.body, rows, own, base + k); !r) return r;
  }
  return {};
}

std::expected<void, std::string> emit_fire_window(Emitter& e, const SpLoopFire& fire, uint64_t base) {
  for (uint32_t k = 0; k < fire.rows.size(); ++k) {
    // Unlike the park and the cruise, the guard is not tested for absence here: one with creg 0
    // fails the whole window.
    if (k == fire.fire_start)
      if (auto r = emit_reload_guard(e, fire.guard, kExitStageGuard); !r) return r;
    const std::vector<uint32_t> rows = fire_slots_at(fire, k);
    if (auto r = emit_stage_cycle(e, fire.body, rows, &fire.rows[k], base + k); !r) return r;
  }
  return {};
}

std::expected<void, std::string> emit_walk(Emitter& e, const SpLoopWalk& walk, uint32_t stages, uint64_t base) {
  std::vector<uint32_t> rows;
  const uint64_t launches = std::max<uint32_t>(walk.launches, 1);
  for (uint32_t k = 0; k < walk.body.size(); ++k) {
    rows.clear();
    // With ii 4, 3 stages and 3 launches, cycle 9 replays rows 5 and 1, the older launch first. An
    // ii of 0 would make k >= i * ii hold for each i and replay row k itself.
    if (stages >= 2 && walk.ii != 0)
      for (uint64_t i = 1; i < stages && i < launches && k >= i * walk.ii; ++i)
        rows.push_back(static_cast<uint32_t>(k - i * walk.ii));
    if (auto r = emit_stage_cycle(e, walk.body, rows, &walk.body[k], base + k); !r) return r;
  }
  return {};
}

}  // namespace quimbo::translate
