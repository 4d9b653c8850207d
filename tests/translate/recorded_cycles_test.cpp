// Region plans against the interpreter on real modules: the first audio calls of every effect
// module of the shared fixtures are recorded (call kind Record: one record per cycle), and every
// region that starts at a recorded packet boundary with no branch in flight and the loop buffer
// idle is planned. Its packets must be the ones the core ran, at the cycles it ran them, and
// after the plan's cycles the core must stand at the plan's exit pc (or at the target of the
// exit branch it took).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/image/elf.hpp"
#include "emu/image/library_path.hpp"
#include "module_files.hpp"
#include "shared_data.hpp"
#include "translate/plan/region.hpp"

namespace qe = quimbo::emu;
namespace qt = quimbo::translate;
namespace cpu = quimbo::cpu;

namespace {

// One recorded cycle as the comparison needs it.
struct Rec {
  uint64_t cycle = 0;
  uint32_t pc = 0;
  bool packet = false;  // a packet was executed
  bool host = false;    // a host call
  bool replay = false;  // the loop buffer issued instructions
  std::vector<cpu::BranchEvent> branches;
};

std::vector<Rec> records_of(const std::vector<cpu::TraceStep>& steps) {
  std::vector<Rec> out;
  out.reserve(steps.size());
  for (const cpu::TraceStep& t : steps) {
    Rec r;
    r.cycle = t.cycle;
    r.pc = t.pc;
    r.packet = !t.words.empty();
    r.host = !t.notes.empty() && t.notes.front() == "HELPER";
    r.replay = t.mnemonics.size() > t.words.size();
    r.branches = t.branch_events;
    out.push_back(std::move(r));
  }
  return out;
}

struct Tally {
  uint64_t compared = 0;
  uint64_t skipped = 0;  // windows with the loop buffer or a host call inside
  std::map<std::string, uint64_t> ends;
};

// Compares the plan entered at recs[i] with what the core did; returns false when the window
// holds something the plan does not model (the loop buffer, a host call), which skips it.
bool compare(const std::vector<Rec>& recs, std::size_t i, const qt::RegionPlan& plan, const std::string& where) {
  const uint64_t c0 = recs[i].cycle, end = c0 + plan.cycles;
  // The records from the entry to the first one at the end cycle.
  std::size_t j = i;
  std::map<uint64_t, std::size_t> at;  // cycle -> first record of it
  for (; j < recs.size() && recs[j].cycle < end; ++j) {
    if (recs[j].replay || recs[j].host) return false;
    at.emplace(recs[j].cycle, j);
  }
  if (j >= recs.size()) return false;  // the call ended inside the window
  uint64_t cycle = c0;
  for (const qt::PlannedPacket& pk : plan.packets) {
    const auto it = at.find(cycle);
    if (!pk.slots.empty()) {
      EXPECT_TRUE(it != at.end() && recs[it->second].packet && recs[it->second].pc == pk.pc)
          << where << ": packet 0x" << std::hex << pk.pc << " planned at cycle +" << std::dec << (cycle - c0)
          << ", the core ran 0x" << std::hex << (it != at.end() ? recs[it->second].pc : 0);
    } else {
      EXPECT_TRUE(it == at.end() || !recs[it->second].packet) << where << ": an idle cycle ran a packet";
    }
    for (uint64_t c = cycle + 1; c < cycle + pk.cycles; ++c) {
      const auto idle = at.find(c);
      EXPECT_TRUE(idle == at.end() || !recs[idle->second].packet)
          << where << ": the core ran a packet inside the cycles of 0x" << std::hex << pk.pc;
    }
    cycle += pk.cycles;
  }
  EXPECT_EQ(cycle, end) << where;
  // Where the core stands at the end: the exit pc, or the target of the exit branch it took.
  std::set<uint32_t> allowed{plan.exit_pc};
  for (std::size_t k = i; k < j; ++k)
    for (const cpu::BranchEvent& b : recs[k].branches)
      if (b.due == end) allowed.insert(b.target);
  EXPECT_TRUE(allowed.contains(recs[j].pc))
      << where << ": the core is at 0x" << std::hex << recs[j].pc << " after " << std::dec << plan.cycles
      << " cycles, the plan exits at 0x" << std::hex << plan.exit_pc << " (" << qt::refusal_tag(plan.stopped_by) << ")";
  return true;
}

// Plans every clean packet boundary of one call's records (each pc at most three times).
void check_call(const std::vector<Rec>& recs, const cpu::MemoryMap& mem, const qt::TranslateEnv& env,
                const std::string& module, std::map<uint32_t, std::optional<qt::RegionPlan>>& plans,
                std::map<uint32_t, int>& seen, Tally& tally) {
  std::vector<uint64_t> in_flight;  // due cycles of branches issued so far
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const Rec& r = recs[i];
    std::erase_if(in_flight, [&](uint64_t due) { return due <= r.cycle; });
    const bool clean = r.packet && !r.replay && in_flight.empty();
    for (const cpu::BranchEvent& b : r.branches) in_flight.push_back(b.due);
    if (!clean || seen[r.pc] >= 3) continue;
    auto it = plans.find(r.pc);
    if (it == plans.end()) {
      std::optional<qt::Refusal> refusal;
      it = plans.emplace(r.pc, qt::scan_region(mem, r.pc, env, std::nullopt, refusal)).first;
    }
    if (!it->second) continue;
    char where[160];
    std::snprintf(where, sizeof where, "%s: region 0x%08x at cycle %llu", module.c_str(), r.pc,
                  static_cast<unsigned long long>(r.cycle));
    if (compare(recs, i, *it->second, where)) {
      ++seen[r.pc];
      ++tally.compared;
      ++tally.ends[qt::refusal_tag(it->second->stopped_by)];
    } else {
      ++tally.skipped;
    }
  }
}

TEST(RecordedCycles, PlansMatchTheInterpreterOnRealModules) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const auto all = quimbo::test::modules_below(quimbo::test::fixtures_dir());
  std::vector<std::filesystem::path> files;
  for (const auto& f : all)
    if (!qe::is_common_library(f)) files.push_back(f);
  ASSERT_GE(files.size(), 300u);
  Tally tally;
  std::map<std::filesystem::path, qe::EngineResult<qe::LibraryImage>> libraries;
  // The sanitizer builds plan every twelfth module: every fourth took ThreadSanitizer past the time
  // limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::size_t kStride = 12;
#else
  constexpr std::size_t kStride = 1;
#endif
  for (std::size_t index = 0; index < files.size(); index += kStride) {
    const auto& file = files[index];
    const auto bytes = quimbo::test::read_file(file);
    const qe::LibraryImage* lib = nullptr;
    if (const auto lp = qe::common_library_for(file)) {
      auto it = libraries.find(*lp);
      if (it == libraries.end()) it = libraries.emplace(*lp, qe::load_library_image(quimbo::test::read_file(*lp))).first;
      if (it->second) lib = &*it->second;
    }
    auto fx = qe::open_effect_instance(bytes, lib, qe::OpenOptions{});
    if (!fx || fx->status == qe::EffectStatus::Muted) continue;
    qe::EffectInstance& inst = fx->instance;
    inst.audio_call = qe::CallKind::Record;
    std::set<uint32_t> intercepted;
    for (const auto& h : inst.engine.retargeted) intercepted.insert(h.address);
    const qt::TranslateEnv env = qt::audio_call_env(intercepted);
    std::map<uint32_t, std::optional<qt::RegionPlan>> plans;
    std::map<uint32_t, int> seen;
    const std::vector<float> input = qe::make_signal({qe::SignalKind::TwoTone, 4.0 * qe::kLaneFrames / qe::kRenderRate});
    std::array<float, 16> in{}, out{};
    for (std::size_t lane = 0; lane < 4; ++lane) {
      for (std::size_t k = 0; k < qe::kLaneFrames; ++k) {
        in[k] = input[2 * (lane * qe::kLaneFrames + k)];
        in[qe::kLaneFrames + k] = input[2 * (lane * qe::kLaneFrames + k) + 1];
      }
      auto r = qe::process_frames(inst, in, out);
      if (!r) break;
      check_call(records_of(r->records), inst.engine.memory, env, file.filename().string(), plans, seen, tally);
    }
  }
  // The comparison reached real code of every kind of end.
  EXPECT_GT(tally.compared, 100000u / kStride);
  EXPECT_GT(tally.ends["branch:exit:dynamic"], 0u);
  EXPECT_GT(tally.ends["branch:exit:predicated"], 0u);
  RecordProperty("compared", std::to_string(tally.compared));
  RecordProperty("skipped", std::to_string(tally.skipped));
}

}  // namespace
