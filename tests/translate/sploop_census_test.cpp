// The SPLOOP census: every SPLOOP loop of the real modules in the shared fixtures (zdl/, zd2/)
// is planned with plan_sploop_launch, and every plan is run through the interpreter at ILC 0,
// 1, stages - 1, stages and stages + 5, with the predicate registers set and clear, and checked
// cycle by cycle against it (sploop_check.hpp says what must agree). The module is loaded as an
// engine loads it (build_engine, then the effect world), every register points into the
// arena, and the arena's words point back into it. The figures (loops, plans, refusals by tag,
// runs) are printed; any disagreement fails the test with the first ones listed.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/decode.hpp"
#include "elf_slice.hpp"
#include "emu/engine/engine.hpp"
#include "formats/text.hpp"
#include "shared_data.hpp"
#include "sploop_check.hpp"
#include "translate/plan/sploop_launch.hpp"

namespace quimbo::translate {
namespace {

constexpr uint32_t kScratchPointer = emu::kArenaBase + emu::kArenaSize / 2;

std::vector<std::filesystem::path> module_files() {
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"zdl", "zd2"}) {
    const auto root = quimbo::test::fixtures_dir() / dir;
    if (!std::filesystem::exists(root)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::string ext = e.path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      if (ext == ".zdl" || ext == ".zd2") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The pc of every execute packet of the module's code sections that holds a SPLOOP-family
// instruction.
std::vector<uint32_t> launch_packets(const fxinspect::ElfSlice& elf, const cpu::MemoryMap& mem) {
  std::vector<uint32_t> launches;
  for (const fxinspect::ElfSection& sec : elf.sections) {
    if (!sec.is_code()) continue;
    const uint64_t end = uint64_t{sec.addr} + sec.size;
    for (uint32_t pc = sec.addr; pc < end;) {
      const auto packet = cpu::fetch_execute_packet(mem, pc);
      if (!packet) break;
      for (const cpu::FetchSlot& s : packet->slots) {
        const auto insn = cpu::decode_slot(s);
        if (insn && insn->op.is<cpu::op::SpLoop>()) {
          launches.push_back(pc);
          break;
        }
      }
      pc = packet->next_pc;
    }
  }
  return launches;
}

struct Census {
  std::size_t modules = 0;
  std::size_t loops = 0;
  std::size_t planned = 0;
  std::size_t runs = 0;
  std::size_t writing_ilc = 0;
  std::map<std::string, std::size_t> refusals;
  std::map<uint32_t, std::size_t> planned_by_ii;
  // What the plans hold, so that the figures show which shapes the runs covered.
  std::map<std::string, std::size_t> shapes;
  test::CruiseTally cruises;
  std::vector<std::string> failures;
  std::vector<std::string> mismatches;
};

void census_module(const std::filesystem::path& file, Census& c) {
  const std::vector<uint8_t> bytes = quimbo::test::read_file(file);
  const std::string name = std::filesystem::relative(file, quimbo::test::fixtures_dir()).string();
  const auto elf = fxinspect::find_inner_elf(bytes);
  if (!elf) {
    c.failures.push_back(name + ": " + elf.error());
    return;
  }
  auto engine = emu::build_engine(bytes);
  if (!engine) {
    c.failures.push_back(name + ": " + engine.error().text());
    return;
  }
  if (auto r = emu::map_effect_world(*engine, emu::module_flavour(bytes)); !r) {
    c.failures.push_back(name + ": " + r.error().text());
    return;
  }
  cpu::MemoryMap& mem = engine->memory;
  const std::vector<uint32_t> arena(emu::kArenaSize / 4, kScratchPointer);
  if (!mem.write_words(emu::kArenaBase, arena)) {
    c.failures.push_back(name + ": arena not writable");
    return;
  }
  ++c.modules;
  const TranslateEnv env;
  for (uint32_t pc : launch_packets(*elf, mem)) {
    ++c.loops;
    const auto plan = plan_sploop_launch(mem, pc, env);
    if (!plan) {
      ++c.refusals[refusal_reason(plan.error())];
      continue;
    }
    ++c.planned;
    ++c.planned_by_ii[plan->ii];
    c.writing_ilc += test::writes_ilc(*plan);
    for (const auto& [what, has] : test::plan_shapes(*plan))
      if (has) ++c.shapes[what];
    const uint32_t st = plan->stages;
    const std::set<uint32_t> ilcs{0, 1, st - 1, st, st + 5};
    bool described = false;
    for (uint32_t ilc : ilcs) {
      for (bool zero : {false, true}) {
        ++c.runs;
        const std::string m = test::check_launch(*plan, mem, ilc, {kScratchPointer, zero, &c.cruises});
        if (m.empty()) continue;
        c.mismatches.push_back(name + " loop " + test::hex(pc) + " ILC " + std::to_string(ilc) +
                               (zero ? " (predicates 0): " : ": ") + m +
                               (described ? std::string() : " [plan: " + test::describe_plan(*plan) + "]"));
        described = true;
      }
    }
  }
}

TEST(SploopCensus, EveryFixtureLoopAgreesWithTheInterpreter) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl");
  Census c;
  for (const auto& file : module_files()) census_module(file, c);

  std::printf("sploop census: %zu modules, %zu loops, %zu planned, %zu refused, %zu interpreter runs\n", c.modules,
              c.loops, c.planned, c.loops - c.planned, c.runs);
  std::printf("  planned by ii:");
  for (const auto& [ii, n] : c.planned_by_ii) std::printf(" %u:%zu", ii, n);
  std::printf("\n  planned loops that write ILC themselves: %zu\n", c.writing_ilc);
  for (const auto& [what, n] : c.shapes) std::printf("  plans with %-30s %zu\n", what.c_str(), n);
  for (const auto& [tag, n] : c.refusals) std::printf("  refused %-60s %zu\n", tag.c_str(), n);
  std::printf("  cruises from the resume checked: %zu\n", c.cruises.checked);
  for (const auto& [tag, n] : c.cruises.refused) std::printf("  cruise refused %-52s %zu\n", tag.c_str(), n);

  EXPECT_TRUE(c.failures.empty()) << c.failures.size() << " modules did not load, first: " << c.failures.front();
  EXPECT_GT(c.loops, 2000u);
  EXPECT_GT(c.planned, c.loops / 2);
  std::string first;
  for (std::size_t i = 0; i < std::min<std::size_t>(c.mismatches.size(), 25); ++i) first += "\n  " + c.mismatches[i];
  EXPECT_TRUE(c.mismatches.empty()) << c.mismatches.size() << " of " << c.runs << " runs disagree:" << first;
}

}  // namespace
}  // namespace quimbo::translate
