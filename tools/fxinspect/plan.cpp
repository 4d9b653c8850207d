// fxinspect plan: what the translation planners make of each module, one JSON line per module.
//
// Region starts. A module is opened as render opens it (init, default knobs, switched on). Its
// code (the executable sections of its object) is walked packet by packet; every pc where a
// region can begin is a start: the entry points (the audio, init and on/off routines, the knob
// handlers and display routines of the descriptor table, the object's entry), the symbols inside
// code, the target of every displacement branch, the pc after every CALLP and the address that
// every ADDKPC forms (the return points of calls). Each start is planned with scan_region under
// the audio-call environment; every packet of the code that holds an SPLOOP is planned with
// plan_sploop_launch.
//
// Units. A planned region whose plan leaves through an exit branch is a dispatch header. Its
// static candidates are where that branch can go: the target and the fall-through of a
// conditional or predicated branch, the return pc of a call to a host stub, and, for a return
// through B3, the return points of the calls into the header's routine (the nearest routine
// entry at or below it: a symbol or a call target). admit_unit takes them in pc order.
//
// --run SECONDS. The two-tone signal runs through the instance with recorded audio calls, twice
// on two fresh instances. The first run collects, as the hook does, the pc at which execution
// goes on after each run of a header region (its hint pcs, in the order first seen); a hint
// whose region leaves through an exit branch is a header too. Each header with hints is
// admitted with them (`run_units`). The second run measures `admitted_share`: walking the packet
// stream, a packet at a unit's header pc that starts a complete run of the header's region (pcs
// and cycles as planned) enters the unit; those packets, and the handler run that follows when
// execution lands on a handler's entry and runs its region as planned, lie inside the unit.
// The share is those packets over every packet the audio calls executed.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "cpu/mem/memory_map.hpp"
#include "elf_slice.hpp"
#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/image/library_path.hpp"
#include "module_files.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/plan/starts.hpp"
#include "translate/plan/unit.hpp"

namespace fxinspect {

namespace {

namespace fs = std::filesystem;
namespace qe = quimbo::emu;
namespace qt = quimbo::translate;
namespace cpu = quimbo::cpu;
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxHints = 64;

void count(Json& map, const std::string& tag) {
  if (!map.contains(tag)) map[tag] = 0;
  map[tag] = map[tag].get<uint64_t>() + 1;
}

// ---- the packet stream of recorded audio calls --------------------------------------------------

// One executed packet, or a host call (its stub pc; no cycle of its own).
struct Step {
  uint64_t cycle = 0;
  uint32_t pc = 0;
  bool host = false;
  bool landing = false;  // the first packet of a call, or the packet a taken branch landed on
};

// Runs the two-tone signal through a fresh instance with recorded audio calls and hands the
// steps of each call to FN.
template <class Fn>
std::optional<std::string> run_recorded(const std::vector<unsigned char>& bytes, const qe::LibraryImage* lib,
                                        double seconds, Fn&& fn) {
  auto fx = qe::open_effect_instance(bytes, lib, qe::OpenOptions{});
  if (!fx) return fx.error().text();
  if (fx->status == qe::EffectStatus::Muted) return std::string("muted: ") + fx->text;
  qe::EffectInstance& inst = fx->instance;
  inst.audio_call = qe::CallKind::Record;
  const std::vector<float> input = qe::make_signal({qe::SignalKind::TwoTone, seconds});
  const std::size_t frames = input.size() / 2;
  std::array<float, 16> in{}, out{};
  std::vector<Step> steps;
  for (std::size_t f0 = 0; f0 < frames; f0 += qe::kLaneFrames) {
    const std::size_t n = std::min<std::size_t>(qe::kLaneFrames, frames - f0);
    in.fill(0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      in[i] = input[2 * (f0 + i)];
      in[qe::kLaneFrames + i] = input[2 * (f0 + i) + 1];
    }
    auto r = qe::process_frames(inst, in, out);
    if (!r) return "audio: " + r.error().text();
    steps.clear();
    std::vector<std::pair<uint64_t, uint32_t>> in_flight;  // (due, target) of taken branches
    for (const cpu::TraceStep& t : r->records) {
      if (!t.words.empty()) {
        const bool landed = std::any_of(in_flight.begin(), in_flight.end(),
                                        [&](const auto& b) { return b.first == t.cycle && b.second == t.pc; });
        steps.push_back({t.cycle, t.pc, false, steps.empty() || landed});
      } else if (!t.notes.empty() && t.notes.front() == "HELPER") {
        steps.push_back({t.cycle, t.pc, true, false});
      }
      std::erase_if(in_flight, [&](const auto& b) { return b.first <= t.cycle; });
      for (const cpu::BranchEvent& b : t.branch_events) in_flight.emplace_back(b.due, b.target);
    }
    fn(steps);
  }
  return std::nullopt;
}

// The region plan's executed packets: (cycle offset, pc) of each packet with slots.
struct Expected {
  std::vector<std::pair<uint32_t, uint32_t>> packets;
  uint32_t cycles = 0;
};
Expected expected_of(const qt::RegionPlan& plan) {
  Expected e;
  uint32_t at = 0;
  for (const auto& pk : plan.packets) {
    if (!pk.slots.empty()) e.packets.emplace_back(at, pk.pc);
    at += pk.cycles;
  }
  e.cycles = plan.cycles;
  return e;
}

// Whether steps[i...] run the plan as planned; on success, the index of the step after it.
std::optional<std::size_t> runs_as_planned(const std::vector<Step>& steps, std::size_t i, const Expected& e) {
  const uint64_t c0 = steps[i].cycle;
  std::size_t j = i;
  for (const auto& [offset, pc] : e.packets) {
    if (j >= steps.size() || steps[j].host || steps[j].pc != pc || steps[j].cycle != c0 + offset) return std::nullopt;
    ++j;
  }
  // Nothing else may run before the region's end.
  if (j < steps.size() && !steps[j].host && steps[j].cycle < c0 + e.cycles) return std::nullopt;
  return j;
}

// ---- one module -------------------------------------------------------------------------------------

struct Header {
  qt::RegionPlan plan;
  Expected expected;
  std::vector<uint32_t> hints;
};

Json plan_module(const fs::path& file, std::optional<double> run_seconds, Libraries& libs) {
  Json out{{"file", file.string()}};
  const std::vector<unsigned char> bytes = Libraries::read_bytes(file);
  if (bytes.empty()) {
    out["error"] = "cannot read file";
    return out;
  }
  const qe::LibraryImage* lib = nullptr;
  if (const auto lib_path = qe::common_library_for(file)) {
    const auto& l = libs.get(*lib_path);
    if (!l) {
      out["error"] = "library " + lib_path->filename().string() + ": " + l.error().text();
      return out;
    }
    lib = &*l;
  }
  auto fx = qe::open_effect_instance(bytes, lib, qe::OpenOptions{});
  if (!fx) {
    out["error"] = fx.error().text();
    return out;
  }
  const auto elf = find_inner_elf(bytes);
  if (!elf) {
    out["error"] = elf.error();
    return out;
  }
  std::vector<qt::CodeRange> code;
  for (const ElfSection& s : elf->sections)
    if (s.is_code()) code.push_back({s.addr, uint64_t(s.addr) + s.size});

  const qe::Engine& engine = fx->instance.engine;
  const cpu::MemoryMap& mem = engine.memory;
  std::set<uint32_t> intercepted;
  for (const qe::RetargetedHelper& h : engine.retargeted) intercepted.insert(h.address);
  const qt::TranslateEnv env = qt::audio_call_env(intercepted);

  qt::CodeStarts facts = qt::code_starts(mem, code);
  const auto add_entry = [&](uint32_t pc) { facts.add_entry(pc, code); };
  add_entry(fx->instance.audio_entry);
  if (fx->instance.init_entry) add_entry(*fx->instance.init_entry);
  add_entry(engine.image.entry);
  if (fx->table) {
    add_entry(fx->table->table_word28);
    for (const auto& k : fx->table->knobs) {
      add_entry(k.word28);
      add_entry(k.getstr);
    }
  }
  for (const auto& s : engine.image.symbols)
    if (s.section_index != 0) add_entry(s.value);

  // Regions.
  Json refusals = Json::object(), ends = Json::object(), unit_refusals = Json::object(),
       sploop_refusals = Json::object();
  std::map<uint32_t, qt::RegionPlan> plans;
  for (const uint32_t pc : facts.starts) {
    std::optional<qt::Refusal> refusal;
    auto plan = qt::scan_region(mem, pc, env, std::nullopt, refusal);
    if (!plan) {
      count(refusals, refusal ? qt::refusal_tag(*refusal) : "unnamed");
      continue;
    }
    count(ends, qt::refusal_tag(plan->stopped_by));
    plans.emplace(pc, std::move(*plan));
  }
  uint64_t sploop_plans = 0;
  for (const uint32_t pc : facts.sploop_packets) {
    const auto launch = qt::plan_sploop_launch(mem, pc, env);
    if (launch)
      ++sploop_plans;
    else
      count(sploop_refusals, qt::refusal_reason(launch.error()));
  }
  // Units from the static candidates.
  uint64_t units = 0, headers = 0;
  for (const auto& [pc, plan] : plans) {
    if (!qt::has_exit_branch(plan)) continue;
    ++headers;
    const std::vector<uint32_t> candidates = qt::static_candidates(plan, env, facts);
    std::vector<qt::UnitRefusal> refused;
    if (qt::admit_unit(mem, pc, candidates, env, false, refused)) ++units;
    for (const auto& r : refused) count(unit_refusals, r.second);
  }
  out["code_bytes"] = [&] {
    uint64_t n = 0;
    for (const qt::CodeRange& r : code) n += r.hi - r.lo;
    return n;
  }();
  out["starts"] = facts.starts.size();
  out["regions"] = plans.size();
  out["headers"] = headers;
  out["units"] = units;
  out["sploop_packets"] = facts.sploop_packets.size();
  out["sploop_plans"] = sploop_plans;
  out["refusals"] = refusals;
  out["ends"] = ends;
  out["unit_refusals"] = unit_refusals;
  out["sploop_refusals"] = sploop_refusals;
  if (!run_seconds) return out;

  // The first run: hint pcs of every header met.
  std::unordered_map<uint32_t, Header> hdrs;
  std::set<uint32_t> not_header;
  const auto header_at = [&](uint32_t pc) -> Header* {
    if (auto it = hdrs.find(pc); it != hdrs.end()) return &it->second;
    if (not_header.contains(pc)) return nullptr;
    std::optional<qt::Refusal> refusal;
    auto plan = qt::scan_region(mem, pc, env, std::nullopt, refusal);
    if (!plan || !qt::has_exit_branch(*plan) || qt::has_pending_branch(*plan)) {
      not_header.insert(pc);
      return nullptr;
    }
    Header h;
    h.expected = expected_of(*plan);
    h.plan = std::move(*plan);
    return &hdrs.emplace(pc, std::move(h)).first->second;
  };
  // Plans are made only for the pcs the run reaches: the static headers first.
  for (const auto& [pc, plan] : plans)
    if (qt::has_exit_branch(plan) && !qt::has_pending_branch(plan)) header_at(pc);
  const auto collect = [&](const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].host) continue;
      // Where control arrives (a call's entry, a branch's landing) a region may begin: the hook
      // would plan it there.
      Header* hp = steps[i].landing ? header_at(steps[i].pc) : nullptr;
      if (hp == nullptr) {
        const auto it = hdrs.find(steps[i].pc);
        if (it == hdrs.end()) continue;
        hp = &it->second;
      }
      Header& h = *hp;
      const auto end = runs_as_planned(steps, i, h.expected);
      if (!end || *end >= steps.size()) continue;
      // Where execution went on when the region ended; a host call is no place to translate.
      const Step& next = steps[*end];
      if (next.host || next.cycle != steps[i].cycle + h.expected.cycles) continue;
      if (h.hints.size() < kMaxHints && std::find(h.hints.begin(), h.hints.end(), next.pc) == h.hints.end()) {
        h.hints.push_back(next.pc);
        header_at(next.pc);  // a hint may be a header itself
      }
    }
  };
  if (auto e = run_recorded(bytes, lib, *run_seconds, collect)) {
    out["run_error"] = *e;
    return out;
  }
  // Units from the hints.
  struct RunUnit {
    Expected header;
    std::vector<std::pair<uint32_t, Expected>> handlers;
  };
  std::unordered_map<uint32_t, RunUnit> run_units;
  Json run_refusals = Json::object();
  for (const auto& [pc, h] : hdrs) {
    if (h.hints.empty()) continue;
    std::vector<qt::UnitRefusal> refused;
    auto unit = qt::admit_unit(mem, pc, h.hints, env, false, refused);
    for (const auto& r : refused) count(run_refusals, r.second);
    if (!unit) continue;
    RunUnit ru;
    ru.header = h.expected;
    for (std::size_t n = 1; n < unit->nodes.size(); ++n) {
      const auto& plan = std::get<qt::RegionPlan>(unit->nodes[n].plan);
      ru.handlers.emplace_back(plan.entry_pc, expected_of(plan));
    }
    run_units.emplace(pc, std::move(ru));
  }
  // The second run: the packets inside admitted units.
  uint64_t packets = 0, inside = 0;
  const auto measure = [&](const std::vector<Step>& steps) {
    std::size_t i = 0;
    while (i < steps.size()) {
      if (steps[i].host) {
        ++i;
        continue;
      }
      ++packets;
      const auto it = run_units.find(steps[i].pc);
      if (it == run_units.end()) {
        ++i;
        continue;
      }
      const RunUnit& u = it->second;
      const auto end = runs_as_planned(steps, i, u.header);
      if (!end) {
        ++i;
        continue;
      }
      std::size_t j = *end;
      if (j < steps.size() && !steps[j].host && steps[j].cycle == steps[i].cycle + u.header.cycles) {
        for (const auto& [entry, expected] : u.handlers) {
          if (steps[j].pc != entry) continue;
          if (const auto hend = runs_as_planned(steps, j, expected)) j = *hend;
          break;
        }
      }
      // Steps i..j-1 ran inside the unit: count their packets (host calls are not packets).
      for (std::size_t k = i; k < j; ++k) {
        if (steps[k].host) continue;
        ++inside;
        if (k > i) ++packets;
      }
      i = j;
    }
  };
  if (auto e = run_recorded(bytes, lib, *run_seconds, measure)) {
    out["run_error"] = *e;
    return out;
  }
  uint64_t with_hints = 0;
  for (const auto& [pc, h] : hdrs) with_hints += !h.hints.empty();
  out["run_headers"] = with_hints;
  out["run_units"] = run_units.size();
  out["run_unit_refusals"] = run_refusals;
  out["run_packets"] = packets;
  out["unit_packets"] = inside;
  out["admitted_share"] = packets ? double(inside) / double(packets) : 0.0;
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: fxinspect plan [--run SECONDS] [--threads N] FILE|DIR...\n"
               "  One JSON line per module: the regions the planner makes from every region start of the\n"
               "  module's code (entry points, symbols, displacement-branch targets, the pcs after CALLPs,\n"
               "  ADDKPC addresses), the dispatch units admitted for the headers among them (candidates:\n"
               "  the exit's static targets and fall-through, or for a return through B3 the return points\n"
               "  of the calls into the header's routine), the SPLOOP launches planned at every SPLOOP\n"
               "  packet, and the refusals by tag: `refusals` (declined scans), `ends` (how planned regions\n"
               "  end), `unit_refusals`, `sploop_refusals`.\n"
               "  --run SECONDS runs the two-tone signal through the module's instance twice with recorded\n"
               "  audio calls: the first run collects each header's hint pcs (where execution goes on\n"
               "  after the header's region) and admits a unit per header from them (`run_units`); the\n"
               "  second measures `admitted_share`, the share of executed packets that run inside those\n"
               "  units (a header region run as planned, then the handler it lands on).\n");
  return 2;
}

}  // namespace

int plan(const Args& args) {
  std::optional<double> run_seconds;
  unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--run" && i + 1 < args.size()) {
      char* end = nullptr;
      const double v = std::strtod(args[++i].c_str(), &end);
      if (end == nullptr || *end != 0 || !(v > 0) || v > 3600) {
        std::fprintf(stderr, "fxinspect plan: --run takes 0 to 3600 seconds\n");
        return 2;
      }
      run_seconds = v;
    } else if (a == "--threads" && i + 1 < args.size()) {
      const long v = std::strtol(args[++i].c_str(), nullptr, 10);
      if (v < 1 || v > 64) {
        std::fprintf(stderr, "fxinspect plan: --threads takes 1 to 64\n");
        return 2;
      }
      threads = unsigned(v);
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) return usage();
  std::vector<fs::path> files;
  for (const fs::path& f : expand_modules(paths))
    if (!qe::is_common_library(f)) files.push_back(f);
  if (files.empty()) {
    std::fprintf(stderr, "fxinspect plan: no modules\n");
    return kMissingInput;
  }
  std::vector<std::string> lines(files.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    Libraries libs;
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) lines[i] = plan_module(files[i], run_seconds, libs).dump();
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}

}  // namespace fxinspect
