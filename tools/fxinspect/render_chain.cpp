// fxinspect render --chain: a whole rack from the command line. Each --chain EFFECT[,KNOB=VALUE...]
// adds one effect (up to six, in rack order) with its default knobs and the given raw values (a
// knob by its name or its index); the rack is built into a chain of --stages K wavefront stages
// and a test signal at 44,100 Hz is rendered through it into a 24-bit WAV, with one JSON line
// saying how each slot loaded, how the stages were split and how fast the render ran.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/clip/decode.hpp"
#include "app/clip/wav.hpp"
#include "commands.hpp"
#include "core/chain/chain.hpp"
#include "core/chain/slot_instance.hpp"
#include "core/chain/slot_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/image/library_path.hpp"
#include "import/effect_file.hpp"
#include "render_jit.hpp"

namespace fxinspect {

namespace {

namespace fs = std::filesystem;
namespace qc = quimbo::core;
namespace qe = quimbo::emu;
using Json = nlohmann::ordered_json;

// One --chain argument as typed. Its knob names stay unresolved until the effect file has been
// loaded and its knob list is known.
struct ChainArg {
  std::string file;
  std::vector<std::pair<std::string, float>> knobs;  // name or index, raw value
};

std::string lower_trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  // The min covers a blank string: the loop above has emptied it, find_first_not_of returns npos,
  // and the count is cut to 0.
  s.erase(0, std::min(s.size(), s.find_first_not_of(" \t")));
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strict parse: trailing text, an empty string, infinities and NaN all give nullopt. The unnamed
// namespace keeps it apart from the function of the same name used by the single-effect render.
std::optional<double> number(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end == nullptr || *end != 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

// EFFECT[,KNOB=VALUE...]
std::optional<ChainArg> parse_chain_arg(const std::string& text) {
  // Cuts the text at commas; the first piece is the file and each later one a setting.
  // "a.zd2,Gain=50,2=10" gives the file a.zd2 with Gain at 50 and knob 2 at 10. A trailing comma
  // leaves an empty piece without "=", which refuses the whole argument, and a file path can't
  // itself contain a comma.
  ChainArg a;
  std::size_t start = 0;
  for (std::size_t part = 0;; ++part) {
    const std::size_t comma = text.find(',', start);
    const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (part == 0) {
      if (piece.empty()) return std::nullopt;
      a.file = piece;
    } else {
      const std::size_t eq = piece.find('=');
      const auto v = eq == std::string::npos ? std::nullopt : number(piece.substr(eq + 1));
      if (!v || eq == 0) return std::nullopt;
      a.knobs.emplace_back(piece.substr(0, eq), float(*v));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return a;
}

// Looks in the catalogue entry, so no instance has to be opened to resolve a name. Names win over
// indices, and the index form must be all digits and below the knob count.
std::optional<std::size_t> knob_index(const quimbo::import::CatalogEntry& e, const std::string& name) {
  for (std::size_t i = 0; i < e.knobs.size(); ++i)
    if (lower_trim(e.knobs[i].name) == lower_trim(name)) return i;
  char* end = nullptr;
  const unsigned long i = std::strtoul(name.c_str(), &end, 10);
  if (!name.empty() && end && *end == 0 && i < e.knobs.size()) return std::size_t(i);
  return std::nullopt;
}

// Failures of the run itself are printed as a JSON line on standard output with exit code 1,
// whereas bad command lines go to standard error with code 2.
int fail(const std::string& text) {
  std::printf("%s\n", Json{{"status", "error"}, {"reason", text}}.dump().c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: fxinspect render --chain EFFECT[,KNOB=VALUE...] (up to six) [--stages K] [--tempo BPM]\n"
               "         (--two-tone SECONDS | --impulse SECONDS | --silence SECONDS | --in FILE) --out OUT.wav\n");
  return 2;
}

}  // namespace

// Parses everything first, then loads the files into a rack, builds the chain and renders. Each
// --chain adds the next slot, so the order of the arguments is the order of the effects.
int render_chain(const Args& args) {
  std::vector<ChainArg> effects;
  // Zero means --stages was not given; the number of effects is used in its place when the chain
  // is built.
  unsigned stages = 0;
  std::uint32_t tempo = 100;
  std::optional<fs::path> out_path, in_file;
  qe::SignalSpec signal;
  bool have_signal = false;
  JitMode jit = JitMode::On;
  NativeCacheChoice native_cache;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Every option of this form takes a value, so words are read in pairs and a lone last word is
    // an error. A switch without a value, such as --off, is not accepted here.
    if (i + 1 >= args.size()) return usage();
    const std::string& v = args[++i];
    if (s == "--chain") {
      auto a = parse_chain_arg(v);
      if (!a) {
        std::fprintf(stderr, "fxinspect render: --chain takes EFFECT[,KNOB=VALUE...]\n");
        return 2;
      }
      effects.push_back(std::move(*a));
    } else if (s == "--stages") {
      const auto k = number(v);
      // Only whole numbers pass: 2.5 is refused here, whereas a fractional tempo is simply cut to
      // an integer.
      if (!k || *k < 1 || *k > 6 || *k != std::floor(*k)) {
        std::fprintf(stderr, "fxinspect render: --stages takes 1 to 6\n");
        return 2;
      }
      stages = unsigned(*k);
    } else if (s == "--tempo") {
      const auto t = number(v);
      if (!t || *t < 1 || *t > 999) {
        std::fprintf(stderr, "fxinspect render: --tempo takes 1 to 999 BPM\n");
        return 2;
      }
      tempo = std::uint32_t(*t);
    } else if (s == "--jit") {
      const auto mode = parse_jit_mode(v);
      if (!mode) {
        std::fprintf(stderr, "fxinspect render: --jit takes on, off or verify\n");
        return 2;
      }
      jit = *mode;
    } else if (s == "--native-cache") {
      const auto choice = parse_native_cache(v);
      if (!choice) {
        std::fprintf(stderr, "fxinspect render: --native-cache takes a folder or none\n");
        return 2;
      }
      native_cache = *choice;
    } else if (s == "--out") {
      out_path = v;
    } else if (s == "--in") {
      in_file = v;
      have_signal = true;
    } else if (s == "--two-tone" || s == "--impulse" || s == "--silence") {
      const auto sec = number(v);
      if (!sec || *sec < 0 || *sec > 3600) {
        std::fprintf(stderr, "fxinspect render: %s takes 0 to 3600 seconds\n", s.c_str());
        return 2;
      }
      signal.kind = s == "--two-tone" ? qe::SignalKind::TwoTone
                    : s == "--impulse" ? qe::SignalKind::Impulse
                                       : qe::SignalKind::Silence;
      signal.seconds = *sec;
      have_signal = true;
    } else {
      return usage();
    }
  }
  if (effects.empty() || !out_path || !have_signal) return usage();
  if (effects.size() > qc::kRackCapacity) return fail("the rack is full");
  apply_native_cache(native_cache);

  // The catalogue: one entry per effect, with the common library found beside a ZDL effect.
  std::vector<quimbo::import::CatalogEntry> library;
  // Effects, catalogue entries, rack rows and statuses all share one index. An effect given twice
  // gets two entries, so each slot keeps its own, and this alignment lets the loader and the
  // report index by position.
  qc::Rack rack;
  for (std::size_t i = 0; i < effects.size(); ++i) {
    const ChainArg& a = effects[i];
    std::FILE* f = std::fopen(a.file.c_str(), "rb");
    if (!f) return fail("cannot read " + a.file);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    auto entry = quimbo::import::load_effect_file(a.file, bytes);
    if (!entry) return fail(a.file + ": not a ZDL or ZD2 effect module");
    if (auto lib = qe::common_library_for(a.file)) entry->library = lib->string();
    // Starts from the defaults so that knobs not named keep theirs. Overrides apply in order, so
    // "Gain=10,Gain=20" ends at 20.
    std::vector<float> knobs = qc::default_knob_values(*entry);
    for (const auto& [name, value] : a.knobs) {
      const auto k = knob_index(*entry, name);
      if (!k) return fail(a.file + ": no knob named " + name);
      knobs[*k] = value;
    }
    // The cost weight is read from the entry here, so this has to precede the move into the
    // library below.
    if (auto r = qc::rack_insert(rack, i, qc::entry_cost_weight(*entry), std::move(knobs)); !r) return fail(r.error());
    library.push_back(std::move(*entry));
  }

  // Each slot's status, as the loader gave it.
  std::vector<qc::SlotStatus> statuses(effects.size(), qc::SlotStatus::live());
  // Each slot's translation hook, read for the figures once the render is over.
  std::vector<std::shared_ptr<qe::TranslateHook>> hooks(effects.size());
  // Wraps the normal loader to record each slot's status and hook as the chain is built, because
  // the report needs them later. It holds both vectors by reference, so they must outlive its use.
  // The shared pointers keep the hooks readable for the figures after the render.
  const qc::SlotLoader load = [&statuses, &hooks](std::uint64_t index, const quimbo::import::CatalogEntry& entry,
                                                  std::span<const float> knobs, const qc::LoadConfig& config) {
    auto slot = qc::load_effect_slot(index, entry, knobs, config);
    if (slot) statuses[index] = slot->row.status;
    if (slot && index < hooks.size())
      if (qe::EffectInstance* inst = qc::slot_instance(slot->body.instance.get())) hooks[index] = inst->engine.hook;
    return slot;
  };
  qc::LoadConfig config;
  config.tempo_bpm = tempo;
  config.jit = jit != JitMode::Off;
  config.jit_verify = jit == JitMode::Verify;
  qc::ChainOptions options;
  // This is the number asked for; the report takes the actual split from the chain itself. Four
  // effects without --stages ask for 4.
  options.processors = stages ? stages : unsigned(effects.size());
  auto chain = qc::build_chain(rack.rows, library, config, load, options);
  if (!chain) return fail(chain.error());

  std::vector<float> input;
  if (in_file) {
    auto decoded = quimbo::app::decode_audio_file(*in_file, float(qe::kRenderRate));
    if (!decoded) return fail("--in " + in_file->string() + ": " + decoded.error());
    input = std::move(*decoded);
  } else {
    input = qe::make_signal(signal);
  }
  std::vector<float> output;
  // Loading, decoding and signal generation lie before this point and are not timed. The interval
  // runs over the hook readings, the render and finish_native_cache.
  const auto t0 = std::chrono::steady_clock::now();
  JitReport jit_report{jit, {}, {}};
  // Each slot has its own hook, so the figures are summed over the slots, before and again after
  // the render, to give one report for the whole rack.
  for (const auto& h : hooks) jit_report.before = jit_report.before + qe::hook_figures(h.get());
  qc::render_interleaved(*chain, input, output);
  for (const auto& h : hooks) jit_report.after = jit_report.after + qe::hook_figures(h.get());
  finish_native_cache(native_cache);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  qe::RenderStats st;
  // Peak, RMS and the finite flag come from the finished output, so they describe the rack as a
  // whole and not single slots.
  qe::measure_output(output, st);
  Json slots = Json::array();
  for (std::size_t i = 0; i < effects.size(); ++i) {
    const qc::SlotStatus& s = statuses[i];
    slots.push_back(Json{{"file", effects[i].file},
                         {"name", library[i].name},
                         {"status", s.is_live() ? "Live" : "Muted"},
                         {"note", s.text() ? Json(*s.text()) : Json(nullptr)}});
  }
  // Samples are interleaved stereo, so two make a frame: 441,000 samples are 220,500 frames or 5
  // s. Rendered in 0.5 s, that is a realtime factor of 10; a clock reading of zero reports 0
  // rather than dividing by it.
  const double seconds = double(input.size() / 2) / qe::kRenderRate;
  Json report{{"status", "ok"},
              {"slots", slots},
              {"stages", chain->stage_count()},
              {"stage_sizes", chain->stage_sizes()},
              {"frames", input.size() / 2},
              {"wall_seconds", wall},
              {"realtime_factor", wall > 0 ? seconds / wall : 0.0},
              {"peak", Json::array({st.peak[0], st.peak[1]})},
              {"rms", Json::array({st.rms[0], st.rms[1]})},
              {"finite", st.finite}};
  jit_report.add_to(report, output);
  // The file is written before the report is printed, so a failed write yields just the error line
  // and standard output still carries a single JSON line.
  if (auto w = quimbo::app::write_wav(*out_path, output, float(qe::kRenderRate)); !w) return fail(w.error());
  std::printf("%s\n", report.dump().c_str());
  return 0;
}

}  // namespace fxinspect
