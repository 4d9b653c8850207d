// Knob display texts: each knob's display routine (GETSTR) run on a bare engine for every raw
// value from 0 to the knob's maximum, its output decoded into the text the pedal's screen shows;
// knobs without a routine get their enum names, note numbers or plain numbers.
//
// A knob may have up to 4096 values and each call up to 1,000,000 cycles, so one module could
// hold an import for hours. The whole derivation of one effect is therefore bounded as well:
// kDisplayEffectBudget cycles over all its calls (the real modules need far less, see
// displays.cpp). An effect that passes it fails with kDisplayBudgetText.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "emu/error.hpp"
#include "formats/dll.hpp"

namespace quimbo::emu {

inline constexpr std::uint32_t kDisplayBuffer = 0x1003FF80;
inline constexpr std::uint32_t kDisplayBufferSize = 0x80;
inline constexpr std::uint32_t kMaxDisplayValues = 4096;
// Cycles of all display calls of one effect together.
inline constexpr std::uint64_t kDisplayEffectBudget = 64'000'000;

struct DisplayLimits {
  std::uint64_t per_call = 1'000'000;
  std::uint64_t per_effect = kDisplayEffectBudget;
};

// Per knob in table order, the texts of raw values 0..max.
using KnobTexts = std::vector<std::vector<std::string>>;

struct DisplayRun {
  KnobTexts texts;
  std::uint64_t cycles = 0;  // of all display calls
  std::uint64_t calls = 0;
};

// The display texts of MODULE's knobs (SUMMARIES in the trimmed table's order).
EngineResult<DisplayRun> derive_knob_displays(formats::Bytes module, std::span<const formats::KnobSummary> summaries,
                                              const DisplayLimits& limits = {});

// The summaries the derivation takes for a module file: the effect census's knobs of a ZDL
// module, the trimmed descriptor table's of a ZD2 module; or the reader's error text.
std::expected<std::vector<formats::KnobSummary>, std::string> display_summaries(formats::Bytes module);

// The text of the per-effect bound.
std::string display_budget_text(std::uint64_t budget);

// The display routine as the import calls it: knob index (in the trimmed table) and raw value
// in, the bytes the routine wrote before the first zero byte out, or the text form of the
// error. Calls for the same module bytes that move forward in knob and value order share one
// engine and one per-effect cycle budget, as one derivation does; a call for other bytes, or one
// that goes back to an earlier knob or value, starts afresh. Safe to call from several threads
// (calls are serialised).
using DisplayRoutineFn =
    std::function<std::expected<std::string, std::string>(std::span<const std::uint8_t>, std::size_t, std::uint32_t)>;
DisplayRoutineFn getstr_display_routine(const DisplayLimits& limits = {});

}  // namespace quimbo::emu
