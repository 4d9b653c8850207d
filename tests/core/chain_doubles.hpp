// Deterministic stand-ins for loaded effects, a loader that hands them to build_chain, and the
// plain one-thread rendering that every chain must match bit for bit.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/chain/rack.hpp"
#include "core/chain/slot_effect.hpp"

namespace quimbo::core::test {

// What a test double does, and what it was asked to do.
struct DoubleBehaviour {
  std::uint32_t cost = 0;      // busy-work rounds per lane
  float gain = 0.5f;           // y = feedback * y + gain * x, per channel
  float feedback = 0.25f;
  std::optional<std::uint64_t> fail_lane;   // process() fails on this lane (counted per call)
  std::optional<std::uint64_t> blow_lane;   // output 300.0 from this lane on
  bool throw_on_fail = false;               // fail by throwing instead of returning false
  bool onf_fails = false;
};

struct DoubleLog {
  std::atomic<std::uint64_t> lanes{0};
  std::atomic<int> onf_calls{0};
  std::atomic<int> last_onf{-1};
  std::atomic<int> knob_runs{0};
  std::atomic<int> reinits{0};
  std::atomic<std::uint32_t> tempo{100};
  std::vector<float> knobs;  // last write_knobs values (read after the chain is dropped)
  float param_max = 0.0f;
};

class DoubleEffect final : public SlotEffect {
 public:
  DoubleEffect(DoubleBehaviour behaviour, std::shared_ptr<DoubleLog> log)
      : how_(behaviour), log_(log ? std::move(log) : std::make_shared<DoubleLog>()) {}

  bool process(const Lane& in, Lane& out) override {
    const std::uint64_t lane = calls_++;
    log_->lanes.fetch_add(1, std::memory_order_relaxed);
    if (how_.fail_lane && lane == *how_.fail_lane) {
      if (how_.throw_on_fail) throw std::runtime_error("double failed");
      return false;
    }
    std::uint32_t spin = static_cast<std::uint32_t>(lane);
    for (std::uint32_t r = 0; r < how_.cost; ++r) {
      spin = spin * 1664525u + 1013904223u;
      asm volatile("" : "+r"(spin));
    }
    const float knob = knob0_;
    for (std::size_t f = 0; f < kLaneFrames; ++f) {
      yl_ = how_.feedback * yl_ + how_.gain * in.left(f) + knob;
      yr_ = how_.feedback * yr_ + how_.gain * in.right(f) - knob;
      out.left(f) = yl_;
      out.right(f) = yr_;
    }
    if (how_.blow_lane && lane >= *how_.blow_lane) out.left(3) = 300.0f;
    return true;
  }
  bool switch_onf(bool on) override {
    log_->onf_calls.fetch_add(1);
    log_->last_onf.store(on ? 1 : 0);
    return !how_.onf_fails;
  }
  std::uint32_t tempo_bpm() const override { return log_->tempo.load(); }
  void set_tempo_bpm(std::uint32_t bpm) override { log_->tempo.store(bpm); }
  void write_knobs(std::span<const float> values, float param_max) override {
    log_->knobs.assign(values.begin(), values.end());
    log_->param_max = param_max;
    knob0_ = values.empty() ? 0.0f : values[0] / 1024.0f;
  }
  void run_knob_handlers() override { log_->knob_runs.fetch_add(1); }
  bool reinit() override {
    log_->reinits.fetch_add(1);
    yl_ = yr_ = 0.0f;
    knob0_ = 0.0f;
    return true;
  }

 private:
  DoubleBehaviour how_;
  std::shared_ptr<DoubleLog> log_;
  std::uint64_t calls_ = 0;
  float yl_ = 0.0f, yr_ = 0.0f, knob0_ = 0.0f;
};

// One slot of a test rack: how its double behaves and how it loads.
struct DoubleSlot {
  DoubleBehaviour behaviour;
  bool muted = false;        // loads Muted: never processes
  bool row_enabled = true;   // the rack row's switch
  double weight = 1.0;
  std::shared_ptr<DoubleLog> log = std::make_shared<DoubleLog>();
};

// A catalogue of as many plain entries as slots; entry i is slot i.
inline std::vector<import::CatalogEntry> double_library(std::size_t n) {
  std::vector<import::CatalogEntry> lib(n);
  for (std::size_t i = 0; i < n; ++i) lib[i].name = "double " + std::to_string(i);
  return lib;
}

inline std::vector<RackRow> double_rows(const std::vector<DoubleSlot>& slots) {
  std::vector<RackRow> rows;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    RackRow& row = rows.emplace_back();
    row.effect_index = i;
    row.cost_weight = slots[i].weight;
    row.enabled = slots[i].row_enabled;
  }
  return rows;
}

inline SlotLoader double_loader(const std::vector<DoubleSlot>& slots) {
  return [&slots](std::uint64_t index, const import::CatalogEntry&, std::span<const float> knobs,
                  const LoadConfig&) -> std::expected<LoadedSlot, std::string> {
    const DoubleSlot& s = slots[index];
    auto status = s.muted ? SlotStatus::muted("muted: init did not complete (budget)") : SlotStatus::live();
    return make_loaded_slot(index, s.weight, knobs, std::move(status),
                            std::make_unique<DoubleEffect>(s.behaviour, s.log), !s.behaviour.onf_fails);
  };
}

inline Chain build_double_chain(const std::vector<DoubleSlot>& slots, unsigned processors,
                                ThreadSpawner spawn = {}) {
  auto lib = double_library(slots.size());
  auto chain = build_chain(double_rows(slots), lib, LoadConfig{}, double_loader(slots),
                           ChainOptions{processors, std::move(spawn)});
  if (!chain) throw std::runtime_error(chain.error());
  return std::move(*chain);
}

// The slots run one after another on one thread, lane by lane, with the chain's rules: a slot
// that is off or faulted passes the lane, a failed call passes it, output that is not finite or
// above 256 in magnitude faults the slot and passes the lane.
struct SequentialSlot {
  std::unique_ptr<SlotEffect> effect;
  bool enabled = true;
  bool faulted = false;
};

inline void render_sequential(std::vector<SequentialSlot>& slots, std::span<Lane> lanes) {
  for (Lane& lane : lanes) {
    for (SequentialSlot& s : slots) {
      if (!s.enabled || s.faulted) continue;
      Lane out;
      bool ok = false;
      try {
        ok = s.effect->process(lane, out);
      } catch (...) {
      }
      if (!ok) continue;
      bool sane = true;
      for (float v : out.samples) sane = sane && std::isfinite(v) && std::fabs(v) <= 256.0f;
      if (!sane) {
        s.faulted = true;
        continue;
      }
      lane = out;
    }
  }
}

// A rack to render: the rows, the catalogue they index and how a row is loaded. The identity
// check below only needs this, so it runs the same on test doubles and on real effects (give
// it a loader over the real slot loader and fixture entries).
struct RackUnderTest {
  std::vector<RackRow> rows;
  std::vector<import::CatalogEntry> library;
  SlotLoader load;
};

// The rack loaded a second time, slot by slot, for the one-thread reference.
inline std::vector<SequentialSlot> load_sequential(const RackUnderTest& rack) {
  std::vector<SequentialSlot> out;
  for (const RackRow& row : rack.rows) {
    auto loaded = rack.load(row.effect_index, rack.library.at(row.effect_index), row.knobs, LoadConfig{});
    if (!loaded) throw std::runtime_error(loaded.error());
    SlotBody& body = loaded->body;
    out.push_back({std::move(body.instance), body.live && body.switched_on && row.enabled, false});
  }
  return out;
}

// Renders `input` through a chain of the rack planned for `processors`, in calls of uneven
// sizes so that full waves of 64 and shorter waves both occur; reports the stage count.
inline std::vector<Lane> render_rack(const RackUnderTest& rack, unsigned processors,
                                     std::vector<Lane> lanes, std::size_t& stages) {
  auto chain = build_chain(rack.rows, rack.library, LoadConfig{}, rack.load, ChainOptions{processors, {}});
  if (!chain) throw std::runtime_error(chain.error());
  stages = chain->stage_count();
  std::span<Lane> rest(lanes);
  for (std::size_t call = 0; !rest.empty(); ++call) {
    const std::size_t take = std::min<std::size_t>(rest.size(), call % 3 == 2 ? 17 : 100);
    chain->run_wave(rest.first(take));
    rest = rest.subspan(take);
  }
  return lanes;
}

inline RackUnderTest double_rack(const std::vector<DoubleSlot>& slots) {
  return {double_rows(slots), double_library(slots.size()), double_loader(slots)};
}

// The two-tone test signal as lanes: 440 Hz left, 1000 Hz right at 48 kHz, amplitude 0.5.
inline std::vector<Lane> two_tone_lanes(std::size_t count) {
  std::vector<Lane> lanes(count);
  for (std::size_t j = 0; j < count; ++j)
    for (std::size_t f = 0; f < kLaneFrames; ++f) {
      const double t = static_cast<double>(j * kLaneFrames + f) / 48000.0;
      lanes[j].left(f) = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * t));
      lanes[j].right(f) = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * t));
    }
  return lanes;
}

}  // namespace quimbo::core::test
