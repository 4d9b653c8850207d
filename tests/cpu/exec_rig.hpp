// A small rig for the execution tests: instruction words assembled by the GNU tic6x assembler
// (tests/fixtures/exec/insns.txt, made by make_insns.sh), decoded and resolved as the decode
// cache does it, run through their handler on a state whose registers the case sets, and the
// queued writes compared with the expected values and delays.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/isa/decode.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "shared_data.hpp"

namespace quimbo::test {

struct Reg {
  unsigned side;
  unsigned num;
};
constexpr Reg A(unsigned n) { return {0, n}; }
constexpr Reg B(unsigned n) { return {1, n}; }

struct In {
  Reg reg;
  uint32_t value;
};
struct Out {
  Reg reg;
  uint32_t value;
  uint32_t delay;  // due - issue cycle
};

struct ExecCase {
  const char* insn;  // as in insns.s (lower case, operands separated by commas)
  std::vector<In> in;
  std::vector<Out> out;
  const char* why;  // the rule the case checks
};

inline const std::map<std::string, uint32_t>& assembled_words() {
  static const std::map<std::string, uint32_t> words = [] {
    std::map<std::string, uint32_t> m;
    std::ifstream f(repo_fixtures_dir() / "exec" / "insns.txt");
    std::string line;
    while (std::getline(f, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      m[line.substr(tab + 1)] = static_cast<uint32_t>(std::stoul(line.substr(0, tab), nullptr, 16));
    }
    return m;
  }();
  return words;
}

inline std::string reg_name(Reg r) {
  char t[8];
  std::snprintf(t, sizeof t, "%c%u", r.side ? 'B' : 'A', r.num);
  return t;
}

struct ExecRig {
  cpu::CpuState s;
  cpu::MemoryMap mem;

  ExecRig() { s.cycle = 100; }

  void set(Reg r, uint32_t v) { s.regs[cpu::reg_index(r.side, r.num)] = v; }

  // Decodes the assembled word of `text` and runs it through its resolved handler.
  ::testing::AssertionResult run(const std::string& text) {
    const auto& words = assembled_words();
    const auto it = words.find(text);
    if (it == words.end()) return ::testing::AssertionFailure() << "no assembled word for " << text;
    const auto insn = cpu::decode_instruction(it->second, 0, std::nullopt);
    if (!insn) return ::testing::AssertionFailure() << text << ": " << insn.error().display();
    const cpu::ResolvedInsn r = cpu::resolve_insn(*insn, 0, it->second);
    const auto res = r.handler(s, mem, r);
    if (!res) return ::testing::AssertionFailure() << text << ": " << res.error().display();
    return ::testing::AssertionSuccess();
  }

  // The writes queued to r, in queue order.
  std::vector<cpu::PendingWrite> writes_to(Reg r) const {
    std::vector<cpu::PendingWrite> w;
    for (const auto& p : s.pending)
      if (p.side == r.side && p.reg == r.num) w.push_back(p);
    return w;
  }
};

// Runs one case on a fresh rig: every expected register gets exactly one write with the value
// and delay given, and nothing else is written.
inline void check_case(const ExecCase& c, uint32_t csr_before = 0) {
  SCOPED_TRACE(std::string(c.insn) + " (" + c.why + ")");
  ExecRig rig;
  rig.s.csr = csr_before;
  for (const In& i : c.in) rig.set(i.reg, i.value);
  ASSERT_TRUE(rig.run(c.insn));
  EXPECT_EQ(rig.s.pending.size(), c.out.size());
  for (const Out& o : c.out) {
    const auto w = rig.writes_to(o.reg);
    ASSERT_EQ(w.size(), 1u) << reg_name(o.reg);
    char got[64], want[64];
    std::snprintf(got, sizeof got, "0x%08x after %llu", w[0].value,
                  static_cast<unsigned long long>(w[0].due - w[0].issued));
    std::snprintf(want, sizeof want, "0x%08x after %u", o.value, o.delay);
    EXPECT_STREQ(got, want) << reg_name(o.reg);
    EXPECT_EQ(w[0].issued, rig.s.cycle);
  }
  // Saturation and overflow are silent.
  EXPECT_EQ(rig.s.csr, csr_before);
}

inline uint32_t fbits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline uint64_t dbits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}
inline uint32_t dlo(double d) { return static_cast<uint32_t>(dbits(d)); }
inline uint32_t dhi(double d) { return static_cast<uint32_t>(dbits(d) >> 32); }

}  // namespace quimbo::test
