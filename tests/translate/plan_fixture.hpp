// The planner programs of tests/fixtures/plan: an image mapped as the core runs it, its labels,
// and a run of the interpreter from a label, for comparing plans with what the core does.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../cpu/c6x_image.hpp"
#include "shared_data.hpp"

namespace quimbo::test {

inline std::filesystem::path plan_fixture(const std::string& name) { return repo_fixtures_dir() / "plan" / name; }

// A planner program: its memory, as the core maps it, and its labels.
struct PlanProgram {
  C6xRun run;
  std::map<std::string, uint32_t> labels;

  uint32_t at(const std::string& label) const {
    const auto it = labels.find(label);
    if (it == labels.end()) {
      ADD_FAILURE() << "no label " << label;
      return 0;
    }
    return it->second;
  }
};

// Loads name.elf and name.sym.
inline bool load_plan_program(const std::string& name, PlanProgram& p) {
  if (!load_c6x_image(plan_fixture(name + ".elf"), p.run)) return false;
  std::ifstream in(plan_fixture(name + ".sym"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string addr, type, label;
    if (ls >> addr >> type >> label) p.labels[label] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  return !p.labels.empty();
}

// The pc of a fresh core started at pc (B3 = the return sentinel, every other register 0 but the
// stack pointer) after `cycles` cycles, with the writes due at that cycle committed.
inline uint32_t interpreter_pc_after(const std::string& program, uint32_t pc, uint64_t cycles) {
  C6xRun run;
  if (!load_c6x_image(plan_fixture(program + ".elf"), run)) return 0;
  run.state.pc = pc;
  while (run.state.cycle < cycles) {
    cpu::commit_due_writes(run.state);
    if (run.state.pc == cpu::kReturnSentinel) return run.state.pc;
    const cpu::StepResult r = cpu::step(run.state, run.mem, {run.census, false});
    if (r.is_fault()) {
      ADD_FAILURE() << r.fault().display();
      return 0;
    }
  }
  cpu::commit_due_writes(run.state);
  return run.state.pc;
}

}  // namespace quimbo::test
