// The records in which the patch and its loaded effects travel between the application, the
// effect loader and the running chain.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/slot_effect.hpp"
#include "import/catalog.hpp"

namespace quimbo::core {

inline constexpr std::size_t kRackCapacity = 6;
inline constexpr std::size_t kMaxKnobs = 32;

// How far an effect came when it was loaded: Live renders through the effect (the note says what
// was unusual about the load); Muted passes audio through unchanged, with a reason that begins
// "muted: ".
class SlotStatus {
 public:
  static SlotStatus live(std::optional<std::string> note = std::nullopt) {
    return SlotStatus(false, std::move(note));
  }
  static SlotStatus muted(std::string reason) { return SlotStatus(true, std::move(reason)); }

  bool is_live() const { return !muted_; }
  bool is_muted() const { return muted_; }
  // Live: the note, if any. Muted: the reason.
  const std::optional<std::string>& text() const { return text_; }

  bool operator==(const SlotStatus&) const = default;

 private:
  SlotStatus(bool muted, std::optional<std::string> text) : muted_(muted), text_(std::move(text)) {}
  bool muted_ = false;
  std::optional<std::string> text_;
};

// One effect of the patch, in the order audio passes through the rack.
struct RackRow {
  SlotStatus status = SlotStatus::live();
  std::vector<float> knobs;       // one value per knob, in the effect's knob order
  std::uint64_t effect_index = 0;  // into the library's catalogue entries
  double cost_weight = 1.0;       // relative processing cost, balances the stages
  bool enabled = true;            // the row's on/off switch

  bool operator==(const RackRow&) const = default;
};

// At most six rows; rack_insert is the one way a row is added.
struct Rack {
  std::vector<RackRow> rows;
};

// Appends a Live, enabled row; fails with "the rack is full" (rack unchanged) at six rows.
std::expected<void, std::string> rack_insert(Rack& rack, std::uint64_t effect_index,
                                             double cost_weight, std::vector<float> knobs);

// The cost weight a row carries for a catalogue entry: its cpu_cost widened, else 1.0.
double entry_cost_weight(const import::CatalogEntry& entry);

// Brings knob values into the ranges of the entry's knobs: a value above the knob's max becomes
// the max, one below 0 becomes 0, and a NaN (or an infinity on a knob without a max) becomes
// the knob's default (0 without one). Values past the entry's knob list are left alone.
void clamp_knobs(std::span<float> values, std::span<const import::Knob> knobs);

// The settings of one load.
struct LoadConfig {
  std::uint64_t cycle_budget = 2'000'000;  // every module call made for the slot
  std::uint32_t tempo_bpm = 100;           // applied only when in 1..=999
  bool jit = true;                         // give the slot's engine a translation hook
  bool use_compat = true;                  // consult the build-compatibility table
  bool jit_verify = false;                 // with jit: the hook verifies translations instead of running them
};

// The running part of a loaded slot.
struct SlotBody {
  std::unique_ptr<SlotEffect> instance;
  std::array<float, kMaxKnobs> knob_values{};  // the first knob_count are the load's values
  std::uint64_t knob_count = 0;                // capped at 32
  float param_max = 1.0f;                      // knob scale later knob changes fall back to
  bool live = false;                           // status is Live
  bool footswitch_failed = false;              // a later on/off call failed
  bool footswitch_ok = false;                  // live, and switching on at load succeeded
  bool switched_on = false;                    // equals live at load
};

// A successful load: the row as loaded and its running part.
struct LoadedSlot {
  RackRow row;
  SlotBody body;
};

// The row and body fields that follow from a load's result: knob copies (40 values keep 40 in
// the row and 32 in the body), enabled/live/switched_on from the status.
LoadedSlot make_loaded_slot(std::uint64_t effect_index, double cost_weight,
                            std::span<const float> knobs, SlotStatus status,
                            std::unique_ptr<SlotEffect> instance, bool switch_on_ok);

// "{n} {noun}", the singular when n is 1, else the plural.
std::string count_with_noun(std::uint64_t n, std::string_view singular, std::string_view plural);

}  // namespace quimbo::core
