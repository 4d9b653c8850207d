// What a module's code says statically about where translation can start: the pcs where a
// region may begin, the packets that launch a SPLOOP, and the places a return can go back to.
// The hook finds its regions at run time; the census tool, the benchmarks and the tests use
// these to plan a module's code without running it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "translate/plan/region.hpp"

namespace quimbo::cpu {
class MemoryMap;
}

namespace quimbo::translate {

// A half-open range of code addresses.
struct CodeRange {
  uint32_t lo = 0;
  uint64_t hi = 0;
};

struct CodeStarts {
  // Region starts found in the code: the target of every displacement branch, the pc after
  // every CALLP and the address every ADDKPC forms (the return points of calls), inside code.
  std::set<uint32_t> starts;
  std::vector<uint32_t> sploop_packets;            // packets holding an SPLOOP, SPLOOPD or SPLOOPW
  std::set<uint32_t> routines;                     // routine entries: call targets (and added entries)
  std::map<uint32_t, std::set<uint32_t>> returns;  // routine entry -> return points of its calls

  // Adds an entry point (a routine entry and a start) when it lies inside the code.
  void add_entry(uint32_t pc, std::span<const CodeRange> code);
};

bool in_code(std::span<const CodeRange> code, uint32_t pc);

// Walks the code execute packet by packet (a packet that cannot be fetched is skipped a word at
// a time). A call is a CALLP, or a B whose packet or delay slots hold an ADDKPC to B3.
CodeStarts code_starts(const cpu::MemoryMap& mem, std::span<const CodeRange> code);

// Where the exit branches of a planned header can go, as far as the code says, in pc order: the
// target (unless intercepted) and fall-through of a conditional or predicated branch, the return
// pc of a call form, and for a return through B3 the return points of the calls into the
// header's routine (the nearest routine entry at or below the header).
std::vector<uint32_t> static_candidates(const RegionPlan& header, const TranslateEnv& env, const CodeStarts& code);

}  // namespace quimbo::translate
