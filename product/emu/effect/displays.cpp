// The per-effect bound: over the 607 fixture effects (ZDL and ZD2), the costliest whole
// derivation (a delay with a 4023-value Time knob) takes 338,321 cycles in 4,029 calls, about 84
// cycles a call; most take a few thousand (fxinspect displays prints each effect's figure). The
// bound of 64 million cycles is some 190 times the costliest, so a real effect with far heavier
// routines still passes, while a crafted module stops after well under a second of emulation
// instead of running up to 4096 x 1,000,000 cycles for every knob.
#include "emu/effect/displays.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "emu/engine/engine.hpp"
#include "emu/harness/harness.hpp"
#include "emu/image/entry.hpp"
#include "formats/bytes.hpp"
#include "formats/text.hpp"
#include "formats/zd2.hpp"
#include "formats/zdl.hpp"
#include "formats/zdl_validate.hpp"

namespace quimbo::emu {

namespace {

// One derivation's engine and the cycles its calls have used.
struct DisplaySession {
  Engine engine;
  std::vector<formats::DllKnob> knobs;  // the trimmed table
  DisplayLimits limits;
  std::uint64_t used = 0;
  std::uint64_t calls = 0;
};

EngineResult<DisplaySession> open_session(formats::Bytes module, const DisplayLimits& limits) {
  auto engine = build_engine(module);
  if (!engine) return std::unexpected(engine.error());
  const std::optional<formats::DllTable> table = locate_dll_table(engine->image);
  if (!table) return std::unexpected(EngineError::getstr("no DLL descriptor table after load"));
  DisplaySession s{std::move(*engine), {}, limits};
  s.knobs.assign(table->knobs.begin(), table->knobs.begin() + std::ptrdiff_t(formats::trim_dummy_knobs(*table)));
  return s;
}

// Runs the display routine at GETSTR for VALUE; the bytes before the first zero byte.
EngineResult<std::string> run_display(DisplaySession& s, std::uint32_t getstr, std::uint32_t value) {
  cpu::MemoryMap& m = s.engine.memory;
  for (std::uint32_t i = 0; i < kDisplayBufferSize; ++i) {
    if (auto r = m.write_u8(kDisplayBuffer + i, 0); !r) return std::unexpected(EngineError::cpu(r.error()));
  }
  const std::uint64_t left = s.limits.per_effect > s.used ? s.limits.per_effect - s.used : 0;
  if (left == 0) return std::unexpected(EngineError::getstr(display_budget_text(s.limits.per_effect)));
  const std::uint64_t budget = std::min(s.limits.per_call, left);
  const std::uint32_t args[3] = {value, kDisplayBuffer, kDisplayBufferSize};
  ++s.calls;
  auto r = call_module_function(s.engine, getstr, args, budget, CallKind::Strict);
  if (!r) {
    if (r.error().kind() == EngineError::Kind::Budget) {
      s.used += budget;
      if (budget < s.limits.per_call) return std::unexpected(EngineError::getstr(display_budget_text(s.limits.per_effect)));
    } else {
      s.used += s.engine.call_log.census.cycles;
    }
    return std::unexpected(r.error());
  }
  s.used += r->census.cycles;
  std::string out;
  for (std::uint32_t i = 0; i < kDisplayBufferSize; ++i) {
    const auto b = m.read_u8(kDisplayBuffer + i);
    if (!b) return std::unexpected(EngineError::cpu(b.error()));
    if (*b == 0) return out;
    out.push_back(char(*b));
  }
  return std::unexpected(EngineError::elf("GETSTR " + formats::hex8(getstr) + " did not terminate its " +
                                          std::to_string(kDisplayBufferSize) + "-byte output"));
}

std::string note_text(std::uint64_t n) { return "note " + std::to_string(n); }

std::string trim(const std::string& s) {
  const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The text of raw value V from the routine's bytes, or the unsupported-byte error.
EngineResult<std::string> decode_display(const std::string& bytes, const formats::KnobSummary& k, std::uint32_t v) {
  std::string text;
  bool note = false;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b <= 0x7E) text.push_back(ch);
    else if (b >= 0x16 && b <= 0x1A) note = true;
    else if (b == 0x1F) continue;
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%02x", b);
      return std::unexpected(EngineError::getstr(std::string("GETSTR returned unsupported display byte 0x") + buf));
    }
  }
  if (!note) return trim(text);
  if (k.max != 0 && k.tempo && k.numeric_max > 0 && k.numeric_max < k.max && v > k.numeric_max) {
    return note_text(v - k.numeric_max);
  }
  return note_text(std::uint64_t(v) + 1);
}

std::vector<std::string> texts_without_routine(const formats::KnobSummary& k) {
  std::vector<std::string> out;
  for (std::uint32_t v = 0; v <= k.max; ++v) {
    if (v < k.enum_texts.size()) out.push_back(k.enum_texts[v]);
    else if (k.tempo && k.max != 0 && k.numeric_max < k.max) {
      if (k.numeric_max == 0) out.push_back(note_text(std::uint64_t(v) + 1));
      else if (v > k.numeric_max) out.push_back(note_text(v - k.numeric_max));
      else out.push_back(std::to_string(v));
    } else {
      out.push_back(std::to_string(v));
    }
  }
  return out;
}

}  // namespace

std::string display_budget_text(std::uint64_t budget) {
  return "display routines of this effect ran past their total budget of " + std::to_string(budget) + " cycles";
}

EngineResult<DisplayRun> derive_knob_displays(formats::Bytes module, std::span<const formats::KnobSummary> summaries,
                                              const DisplayLimits& limits) {
  auto session = open_session(module, limits);
  if (!session) return std::unexpected(session.error());
  DisplaySession& s = *session;
  if (s.knobs.size() != summaries.size()) {
    return std::unexpected(EngineError::getstr("DLL table has " + std::to_string(s.knobs.size()) +
                                               " knobs but summary has " + std::to_string(summaries.size())));
  }
  DisplayRun run;
  for (std::size_t k = 0; k < summaries.size(); ++k) {
    const formats::KnobSummary& S = summaries[k];
    if (std::uint32_t{S.max} >= kMaxDisplayValues) {
      return std::unexpected(EngineError::getstr(S.name + " declares " + std::to_string(S.max + 1) +
                                                 " display values (maximum " + std::to_string(kMaxDisplayValues) + ")"));
    }
    const std::uint32_t getstr = s.knobs[k].getstr;
    if (getstr == 0) {
      run.texts.push_back(texts_without_routine(S));
      continue;
    }
    std::vector<std::string> texts;
    texts.reserve(std::size_t(S.max) + 1);
    for (std::uint32_t v = 0; v <= S.max; ++v) {
      auto bytes = run_display(s, getstr, v);
      if (!bytes) {
        // The total bound is the effect's failure, not one value's.
        if (bytes.error().kind() == EngineError::Kind::Getstr) return std::unexpected(bytes.error());
        return std::unexpected(
            EngineError::getstr(S.name + "/" + std::to_string(v) + ": " + bytes.error().text()));
      }
      auto text = decode_display(*bytes, S, v);
      if (!text) return std::unexpected(text.error());
      texts.push_back(std::move(*text));
    }
    run.texts.push_back(std::move(texts));
  }
  run.cycles = s.used;
  run.calls = s.calls;
  return run;
}

std::expected<std::vector<formats::KnobSummary>, std::string> display_summaries(formats::Bytes module) {
  if (module_flavour(module) == Flavour::Zd2) {
    auto table = formats::load_zd2(module);
    if (!table) return std::unexpected(table.error().text());
    std::vector<formats::KnobSummary> out;
    const std::size_t keep = formats::trim_dummy_knobs(*table);
    for (std::size_t i = 0; i < keep; ++i) out.push_back(formats::knob_summary(table->knobs[i]));
    return out;
  }
  auto census = formats::load_zdl(module);
  if (!census) return std::unexpected(census.error().text());
  return census->knobs;
}

DisplayRoutineFn getstr_display_routine(const DisplayLimits& limits) {
  struct Shared {
    std::mutex lock;
    std::vector<std::uint8_t> module;
    std::optional<EngineResult<DisplaySession>> session;
    std::pair<std::size_t, std::uint64_t> last{0, 0};  // (knob, value) of the previous call
  };
  auto shared = std::make_shared<Shared>();
  return [shared, limits](std::span<const std::uint8_t> module, std::size_t knob,
                          std::uint32_t value) -> std::expected<std::string, std::string> {
    std::lock_guard guard(shared->lock);
    Shared& sh = *shared;
    // A derivation calls in knob order and value order; a call that does not move forward
    // (or names other bytes) begins a new derivation with a fresh engine and budget.
    const std::pair<std::size_t, std::uint64_t> at{knob, value};
    const bool forward = sh.session && at > sh.last;
    sh.last = at;
    if (!forward || sh.module.size() != module.size() ||
        !std::equal(module.begin(), module.end(), sh.module.begin())) {
      sh.module.assign(module.begin(), module.end());
      sh.session = open_session(module, limits);
    }
    if (!*sh.session) return std::unexpected(sh.session->error().text());
    DisplaySession& s = **sh.session;
    if (knob >= s.knobs.size() || s.knobs[knob].getstr == 0) {
      return std::unexpected(EngineError::getstr("knob " + std::to_string(knob) + " has no display routine").text());
    }
    auto bytes = run_display(s, s.knobs[knob].getstr, value);
    if (!bytes) return std::unexpected(bytes.error().text());
    return std::move(*bytes);
  };
}

}  // namespace quimbo::emu
