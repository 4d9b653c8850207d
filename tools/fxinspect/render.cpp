// fxinspect render: loads one effect into a fresh instance (init under the handler budget,
// default knobs and the given raw values, switched on unless --off), pushes a test signal through
// it in 8-frame lanes at 44,100 Hz, writes the output as a 24-bit WAV and prints one JSON line.
// With --census DIR it runs the two-tone signal through every module below DIR, one JSON line
// per module, on parallel threads. --firmware FILE runs the effect against a pedal firmware image
// (a TIPA image): its coefficient services then run the firmware's own routines.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/clip/decode.hpp"
#include "app/clip/wav.hpp"
#include "cpu/interp/launch_count.hpp"
#include "commands.hpp"
#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/image/library_path.hpp"
#include "formats/text.hpp"
#include "module_files.hpp"
#include "render_jit.hpp"

namespace fxinspect {

namespace {

namespace fs = std::filesystem;
namespace qe = quimbo::emu;
using Json = nlohmann::ordered_json;

using quimbo::formats::hex8;

// A knob setting as typed, kept by name because its index can't be known until the module is open;
// run_one resolves it through knob_index, separately for each module.
struct KnobArg {
  std::string name;  // a knob name or an index
  float value = 0;
};

// The parsed options of one run. run_one takes it by const reference, so all census threads can
// read a single copy without locking.
struct RenderArgs {
  std::optional<fs::path> library;
  std::optional<fs::path> firmware;
  std::vector<KnobArg> knobs;
  bool off = false;
  std::optional<std::uint32_t> tempo;
  qe::SignalSpec signal;
  std::optional<fs::path> in_file;  // decoded and resampled to 44,100 Hz instead of a test signal
  // Set by --in and by each test signal option. Because signal has a usable default, this flag is
  // what lets render() tell a chosen signal from none and refuse the single-effect form without
  // one.
  bool have_signal = false;
  JitMode jit = JitMode::On;  // --jit on|off|verify
  NativeCacheChoice native_cache;  // --native-cache DIR|none
  bool hook_census = false;        // --hook-census: the hook in census mode, its refusals reported
};

// Works on its own copy and makes " Gain " and "gain" compare equal. The casts to unsigned char
// are needed because isspace and tolower are undefined for negative char values, which bytes above
// 127 can be.
std::string trim_lower(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  s.erase(0, b);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The knob index of NAME: a knob whose trimmed name matches (any case), else a plain index.
std::optional<std::size_t> knob_index(const qe::OpenedEffect& fx, const std::string& name) {
  // Names are tried before indices, so a knob actually called "2" wins over the knob at index 2.
  // Without a table only the index form can match.
  if (fx.table) {
    for (std::size_t i = 0; i < fx.knob_count; ++i) {
      if (trim_lower(fx.table->knobs[i].name) == trim_lower(name)) return i;
    }
  }
  char* end = nullptr;
  const unsigned long i = std::strtoul(name.c_str(), &end, 10);
  // The whole text must be digits that strtoul consumed: "3x" leaves end on the x and is refused.
  // The empty check matters because strtoul gives 0 for "", which would otherwise select knob 0.
  // "-1" wraps to a huge value and fails the range test.
  if (!name.empty() && end && *end == 0 && i < fx.knob_count) return std::size_t(i);
  return std::nullopt;
}

Json pair_json(const std::array<float, 2>& v) { return Json::array({v[0], v[1]}); }

// Runs one module and fills the report; OUTPUT receives the rendered samples.
Json run_one(const fs::path& file, const RenderArgs& a, Libraries& libs, std::vector<float>* output) {
  Json out{{"file", file.string()}};
  // Turns the report into an error report and returns a copy of it, so a failed module still
  // yields a JSON line with its file, status and reason.
  const auto fail = [&](const std::string& text) {
    out["status"] = "error";
    out["reason"] = text;
    return out;
  };
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail("cannot read file");
  const std::vector<unsigned char> bytes = Libraries::read_bytes(file);
  // An explicit --library wins over the one found for the module. A library that fails to load
  // ends the run, but having none at all is allowed: lib then stays null and is passed on as such.
  std::optional<fs::path> lib_path = a.library;
  if (!lib_path) lib_path = qe::common_library_for(file);
  const quimbo::emu::LibraryImage* lib = nullptr;
  if (lib_path) {
    const auto& l = libs.get(*lib_path);
    if (!l) return fail("library " + lib_path->filename().string() + ": " + l.error().text());
    lib = &*l;
  }

  // Knob names need the table, so the effect is opened once to read it when names are given.
  qe::OpenOptions opt;
  if (a.firmware) {
    auto body = qe::load_fw_body(*a.firmware);
    if (!body) return fail("firmware " + a.firmware->string() + ": " + body.error());
    opt.firmware = std::move(*body);
  }
  opt.switch_on = !a.off;
  opt.tempo_bpm = a.tempo;
  if (!a.knobs.empty()) {
    // The probe instance only supplies the knob table and count, so it is opened switched off and
    // without the firmware. Resolved knobs keep their command-line order, and one unknown name
    // fails the whole run before the real instance is opened.
    qe::OpenOptions probe_options;
    probe_options.switch_on = false;
    probe_options.tempo_bpm = a.tempo;
    auto probe = qe::open_effect_instance(bytes, lib, probe_options);
    if (!probe) return fail(probe.error().text());
    for (const KnobArg& k : a.knobs) {
      const auto i = knob_index(*probe, k.name);
      if (!i) return fail("no knob named " + k.name);
      opt.knobs.emplace_back(*i, k.value);
    }
  }
  auto fx = qe::open_effect_instance(bytes, lib, opt);
  if (!fx) return fail(fx.error().text());

  std::vector<float> input;
  // An input file takes precedence: if --in and a test signal are both given, the signal spec is
  // ignored.
  if (a.in_file) {
    auto decoded = quimbo::app::decode_audio_file(*a.in_file, float(qe::kRenderRate));
    if (!decoded) return fail("--in " + a.in_file->string() + ": " + decoded.error());
    input = std::move(*decoded);
  } else {
    input = qe::make_signal(a.signal);
  }
  std::vector<float> rendered;
  const bool muted = fx->status == qe::EffectStatus::Muted;
  JitReport jit{a.jit, {}, {}};
  if (a.jit != JitMode::Off)
    qe::install_translate_hook(fx->instance.engine, a.jit == JitMode::Verify, a.hook_census);
  // Hook figures are read on both sides of the render so the report can separate the render's
  // share from what was counted earlier. The hook has to be installed before the first reading, or
  // the two would not describe the same hook.
  jit.before = qe::hook_figures(fx->instance.engine);
  const qe::RenderStats st = qe::render_signal(fx->instance, input, rendered, muted);
  jit.after = qe::hook_figures(fx->instance.engine);
  // This is a pointer into the hook's own diagnostics, not a copy, so the instance must stay alive
  // until add_to has run further down.
  if (a.hook_census)
    if (const qe::HookDiagnostics* d = qe::hook_diagnostics(fx->instance.engine)) jit.shape_refusals = &d->shape_refusals;

  out["status"] = muted ? "Muted" : "Live";
  out["reason"] = fx->text.empty() ? Json(nullptr) : Json(fx->text);
  out["init_cycles"] = fx->init_cycles;
  // A zero-length signal can render no lanes; dividing by 1 instead keeps the per-lane means
  // finite, which matters because JSON has no NaN.
  const double lanes = st.lanes ? double(st.lanes) : 1.0;
  out["cycles_per_lane_mean"] = double(st.cycles) / lanes;
  out["cycles_per_lane_max"] = st.cycles_max;
  out["host_calls_per_lane"] = double(st.host_calls) / lanes;
  out["services"] = qe::called_host_calls(fx->instance.engine, *fx->host_call_counts, qe::module_flavour(bytes));
  // Opening the effect and rendering it each keep their own counts, merged here so a word met in
  // both is listed once. The report shows just the words, in ascending order, and drops the
  // counts.
  std::map<std::uint32_t, std::uint64_t> words = fx->unimplemented;
  for (const auto& [w, n] : st.unimplemented) words[w] += n;
  Json unimpl = Json::array();
  for (const auto& [w, n] : words) unimpl.push_back(hex8(w));
  out["unimplemented"] = unimpl;
  Json probes = Json::array();
  // The list stops at 16 entries to keep the line short, while probe_count gives the full number:
  // a log of 40 entries reports 16 probes and a count of 40.
  if (const auto* log = fx->instance.engine.memory.probes()) {
    for (const auto& [key, n] : log->probe_counts) {
      probes.push_back(hex8(key.first) + (key.second ? " w" : " r"));
      if (probes.size() >= 16) break;
    }
    out["probe_count"] = log->probe_counts.size();
  } else {
    out["probe_count"] = 0;
  }
  out["probes"] = probes;
  out["lanes"] = st.lanes;
  out["render_errors"] = st.errors;
  out["render_error"] = st.first_error ? Json(*st.first_error) : Json(nullptr);
  out["gave_up"] = st.gave_up;
  out["faulted_lane"] = st.faulted_lane ? Json(*st.faulted_lane) : Json(nullptr);
  out["peak"] = pair_json(st.peak);
  out["rms"] = pair_json(st.rms);
  out["finite"] = st.finite;
  if (a.firmware) {
    // How the firmware-routed services were answered: by the firmware's routines or by the host.
    const qe::ServiceState& ss = *fx->instance.engine.service_state;
    Json fallbacks = Json::object();
    for (const auto& [index, n] : ss.fallbacks) fallbacks[std::to_string(index)] = n;
    out["firmware"] = Json{{"real_bodies", ss.real_total}, {"fallbacks", fallbacks}, {"steps", ss.steps_total}};
  }
  // This must come before the move below, since it reads the rendered samples and a moved-from
  // vector no longer holds them.
  jit.add_to(out, rendered);
  // The census passes null here, so its samples are dropped as soon as the figures are taken.
  if (output) *output = std::move(rendered);
  return out;
}

// Accepts a value only if strtod consumed the entire text and the result is finite. "1.5x", "",
// "nan" and an overflowing "1e999" all give nullopt, so callers need only check their own range.
std::optional<double> number(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end == nullptr || *end != 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

int usage() {
  std::fprintf(stderr,
               "usage: fxinspect render EFFECT [--library LIB] [--firmware FILE] [--knob NAME=VALUE]... [--off] [--tempo BPM] [--jit on|off|verify]\n"
               "         [--native-cache DIR|none]\n"
               "         (--two-tone SECONDS | --sine HZ[:AMPLITUDE]:SECONDS | --impulse SECONDS | --silence SECONDS |\n"
               "          --in FILE) --out OUT.wav\n"
               "       fxinspect render --census DIR [--seconds S] [--threads N] [--jit on|off|verify] [--native-cache DIR|none]\n"
               "         (either form: --hook-census runs the hook in census mode and reports its shape_refusals)\n"
               "       fxinspect render --chain EFFECT[,KNOB=VALUE...] (up to six) [--stages K] [--tempo BPM] [--jit on|off|verify]\n"
               "         [--native-cache DIR|none] SIGNAL --out OUT.wav\n");
  return 2;
}

// Bounds the length before a signal is generated in memory: 3600 s at 44,100 Hz is already
// 158,760,000 frames.
constexpr double kMaxSeconds = 3600.0;

// Writes out only on success, so a refused value leaves the earlier duration in place.
bool parse_seconds(const std::string& s, double& out) {
  const auto v = number(s);
  if (!v || *v < 0 || *v > kMaxSeconds) return false;
  out = *v;
  return true;
}

// Threads draw file indices from one shared counter and store each report in the slot of its file.
// Printing waits until all have finished, so standard output follows the order of the file list
// whatever the thread timing.
int census(const fs::path& dir, double seconds, unsigned threads, bool progress, JitMode jit,
           const NativeCacheChoice& native_cache, bool hook_census) {
  const std::vector<fs::path> files = expand_modules({dir.string()});
  if (files.empty()) {
    std::fprintf(stderr, "fxinspect render: no modules below %s\n", dir.c_str());
    return kMissingInput;
  }
  RenderArgs a;
  a.signal = {qe::SignalKind::TwoTone, seconds};
  a.jit = jit;
  a.native_cache = native_cache;
  a.hook_census = hook_census;
  // Sized in advance so that it never reallocates while threads write. Each index belongs to one
  // thread, so the strings need no lock.
  std::vector<std::string> lines(files.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    Libraries libs;  // per thread: library images are not shared between threads
    // fetch_add returns the old value, so no two threads get the same file. With 3 files and 2
    // threads the counter hands out 0, 1 and 2, then 3 and 4, which end the two loops.
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      // Common libraries are not effects: they have no audio entry.
      if (qe::is_common_library(files[i])) continue;
      lines[i] = run_one(files[i], a, libs, nullptr).dump();
      // Progress goes to standard error in order of completion, leaving standard output to the
      // ordered lines.
      if (progress) std::fprintf(stderr, "%s\n", lines[i].c_str());
    }
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread runs work() too: 4 threads means 3 spawned,
  // and 1 means none.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The workers use locals of this function by reference, so they must be joined before lines is
  // read and before the function returns.
  for (std::thread& t : pool) t.join();
  for (const std::string& l : lines) {
    // Slots left empty belong to the common libraries the workers skipped. A module that failed
    // does have a line, with status "error", and does not change the exit code.
    if (!l.empty()) std::printf("%s\n", l.c_str());
  }
  return 0;
}

}  // namespace

int render(const Args& args) {
  // The loop figures of every JSON line need the interpreter's launch count.
  quimbo::cpu::count_sploop_launches(true);
  // The chain form has its own parser, so it receives the full argument list and none of the
  // options below apply to it.
  if (std::find(args.begin(), args.end(), "--chain") != args.end()) return render_chain(args);
  RenderArgs a;
  std::optional<fs::path> effect, out_path, census_dir;
  double census_seconds = 1.0;
  bool progress = false;
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound: 0 becomes
  // 1 and 16 becomes 8. An explicit --threads may go up to 64.
  unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    const bool has_value = i + 1 < args.size();
    // Advances i as it reads, so has_value has to be tested first in each branch. An option
    // lacking its value matches no branch and ends in usage().
    const auto value = [&]() -> const std::string& { return args[++i]; };
    if (s == "--library" && has_value) a.library = value();
    else if (s == "--firmware" && has_value) a.firmware = value();
    else if (s == "--out" && has_value) out_path = value();
    else if (s == "--census" && has_value) census_dir = value();
    else if (s == "--off") a.off = true;
    else if (s == "--jit" && has_value) {
      const auto mode = parse_jit_mode(value());
      if (!mode) {
        std::fprintf(stderr, "fxinspect render: --jit takes on, off or verify\n");
        return 2;
      }
      a.jit = *mode;
    }
    else if (s == "--native-cache" && has_value) {
      const auto choice = parse_native_cache(value());
      if (!choice) {
        std::fprintf(stderr, "fxinspect render: --native-cache takes a folder or none\n");
        return 2;
      }
      a.native_cache = *choice;
    }
    else if (s == "--progress") progress = true;
    else if (s == "--hook-census") a.hook_census = true;
    else if (s == "--tempo" && has_value) {
      const auto v = number(value());
      if (!v || *v < 1 || *v > 999) {
        std::fprintf(stderr, "fxinspect render: --tempo takes 1 to 999 BPM\n");
        return 2;
      }
      // A fraction is cut off, so 120.7 becomes 120; the range test above has already ruled out
      // values that would not fit.
      a.tempo = std::uint32_t(*v);
    } else if (s == "--knob" && has_value) {
      const std::string& kv = value();
      const auto eq = kv.find('=');
      const auto v = eq == std::string::npos ? std::nullopt : number(kv.substr(eq + 1));
      if (!v) {
        std::fprintf(stderr, "fxinspect render: --knob takes NAME=VALUE\n");
        return 2;
      }
      a.knobs.push_back({kv.substr(0, eq), float(*v)});
    } else if ((s == "--two-tone" || s == "--impulse" || s == "--silence") && has_value) {
      a.signal.kind = s == "--two-tone" ? qe::SignalKind::TwoTone
                      : s == "--impulse" ? qe::SignalKind::Impulse
                                         : qe::SignalKind::Silence;
      if (!parse_seconds(value(), a.signal.seconds)) {
        std::fprintf(stderr, "fxinspect render: %s takes 0 to 3600 seconds\n", s.c_str());
        return 2;
      }
      a.have_signal = true;
    } else if (s == "--sine" && has_value) {
      // HZ[:AMPLITUDE]:SECONDS
      std::vector<std::string> parts;
      std::string v = value();
      // Splits at each colon: "440:2" gives two parts, with the amplitude falling back to 0.5, and
      // "440:0.25:2" gives three. Any other number of parts leaves hz empty and is refused below.
      for (std::size_t p; (p = v.find(':')) != std::string::npos; v.erase(0, p + 1)) parts.push_back(v.substr(0, p));
      parts.push_back(v);
      const auto hz = parts.size() >= 2 && parts.size() <= 3 ? number(parts[0]) : std::nullopt;
      const auto amp = parts.size() == 3 ? number(parts[1]) : std::optional<double>(0.5);
      if (!hz || *hz <= 0 || !amp || std::fabs(*amp) > 1.0 || !parse_seconds(parts.back(), a.signal.seconds)) {
        std::fprintf(stderr, "fxinspect render: --sine takes HZ[:AMPLITUDE]:SECONDS (amplitude at most 1)\n");
        return 2;
      }
      a.signal.kind = qe::SignalKind::Sine;
      a.signal.hz = float(*hz);
      a.signal.amplitude = float(*amp);
      a.have_signal = true;
    } else if (s == "--in" && has_value) {
      a.in_file = value();
      a.have_signal = true;
    } else if (s == "--seconds" && has_value) {
      if (!parse_seconds(value(), census_seconds)) return usage();
    } else if (s == "--threads" && has_value) {
      const auto v = number(value());
      if (!v || *v < 1 || *v > 64) return usage();
      threads = unsigned(*v);
    } else if (!s.starts_with("--") && !effect) {
      // Only the first bare word is taken as the effect; a second one falls through to usage().
      effect = s;
    } else {
      return usage();
    }
  }
  // The condition mirrors the checks below, so the native cache is set up only for a run that will
  // go ahead, and before any effect is opened or any census thread starts.
  if (census_dir || (effect && out_path && a.have_signal)) apply_native_cache(a.native_cache);
  if (census_dir) {
    const int rc = census(*census_dir, census_seconds, threads, progress, a.jit, a.native_cache, a.hook_census);
    finish_native_cache(a.native_cache);
    return rc;
  }
  if (!effect || !out_path || !a.have_signal) return usage();

  Libraries libs;
  std::vector<float> output;
  Json report = run_one(*effect, a, libs, &output);
  finish_native_cache(a.native_cache);
  report["file"] = effect->string();
  // The WAV is written only for a successful render. If writing fails, the report keeps its
  // figures but turns into an error, which also sets the exit code; a Muted effect still exits
  // with 0.
  if (report["status"] != "error") {
    if (auto w = quimbo::app::write_wav(*out_path, output, float(qe::kRenderRate)); !w) {
      report["status"] = "error";
      report["reason"] = w.error();
    }
  }
  std::printf("%s\n", report.dump().c_str());
  return report["status"] == "error" ? 1 : 0;
}

}  // namespace fxinspect
