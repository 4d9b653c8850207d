// The SPLOOP loop buffer. The hand-written loop programs of tests/fixtures/c6x (sp_*.s, linked
// by the GNU toolchain) are checked by value, cycle count and the loop buffer's trace lines;
// unit cases pin the resume-time arithmetic, the SPKERNEL field, the launch summary, the
// replay cache and the rarer paths (deferred install, landing parks, SPMASKR without RILC).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fixtures/kernels/kernels.h"
#include "c6x_image.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/interp/decode_cache.hpp"
#include "cpu/state/cpu_state.hpp"
#include "cpu/interp/sploop_engine.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/interp/trace.hpp"
#include "kernel_image.hpp"
#include "shared_data.hpp"

namespace quimbo::cpu {
namespace {

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

class LoopProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(LoopProgram, MatchesValuesCyclesAndTrace) {
  const auto base = test::repo_fixtures_dir() / "c6x" / GetParam();
  const auto elf = std::filesystem::path(base.string() + ".elf");
  QUIMBO_REQUIRE_PATH(elf);
  test::C6xRun run;
  ASSERT_TRUE(test::load_c6x_image(elf, run));
  run.state.trace = std::vector<std::string>{};
  test::run_to_sentinel(run);
  ASSERT_FALSE(run.fault) << run.fault->display();
  ASSERT_TRUE(run.returned);
  test::check_expectations(base.string() + ".expect", run);
  const auto want = read_lines(base.string() + ".trace");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(*run.state.trace, want);
  EXPECT_FALSE(run.state.sploop.active()) << "the loop must have retired";
}

INSTANTIATE_TEST_SUITE_P(Programs, LoopProgram,
                         ::testing::Values("sp_basic", "sp_one_iter", "sp_zero_iter", "sp_ilc_delay", "sp_sploopw",
                                           "sp_reload", "sp_outer", "sp_epilog_mask", "sp_branch_out"));

// A trace never changes what the core computes: the same program without a trace ends in the
// same state.
TEST(LoopBuffer, TraceDoesNotChangeTheRun) {
  const auto elf = test::repo_fixtures_dir() / "c6x" / "sp_outer.elf";
  QUIMBO_REQUIRE_PATH(elf);
  test::C6xRun a, b;
  ASSERT_TRUE(test::load_c6x_image(elf, a));
  ASSERT_TRUE(test::load_c6x_image(elf, b));
  a.state.trace = std::vector<std::string>{};
  test::run_to_sentinel(a);
  test::run_to_sentinel(b);
  EXPECT_EQ(a.state.regs, b.state.regs);
  EXPECT_EQ(a.state.cycle, b.state.cycle);
  EXPECT_EQ(a.state.replayed_packets, b.state.replayed_packets);
  EXPECT_GT(a.state.replayed_packets, 0u);
}

// A traced tick lists every replayed instruction ("sp|" address "|" listing text).
TEST(LoopBuffer, TracedTickListsReplayedSlots) {
  const auto elf = test::repo_fixtures_dir() / "c6x" / "sp_basic.elf";
  QUIMBO_REQUIRE_PATH(elf);
  test::C6xRun run;
  ASSERT_TRUE(test::load_c6x_image(elf, run));
  while (run.state.cycle < 9) {  // t = 1: launch 2 replays the load of buffer entry 0
    commit_due_writes(run.state);
    ASSERT_FALSE(step(run.state, run.mem, {run.census, false}).is_fault());
  }
  commit_due_writes(run.state);
  CpuState s = run.state.clone();
  ExecTrace trace;
  ASSERT_TRUE(sploop_tick(s, run.mem, &trace));
  ASSERT_EQ(trace.sp_mnemonics.size(), 1u);
  EXPECT_STREQ(trace.sp_mnemonics[0], "LDW");
  EXPECT_EQ(trace.sp_texts, (std::vector<std::string>{"sp|0x100020| LDW A5@0x00200004"}));
  EXPECT_TRUE(trace.mnemonics.empty());
}

// The count of executed instructions: sp_basic runs ten outside NOPs and the loop's control
// (two MVKL, two MVKH, MVK, MVC, the fetched iteration's LDW, ADD and STW, the B) and three
// replayed iterations of LDW, ADD and STW, the same whether the replays go in program order, in
// the traced order or under run_checked.
TEST(LoopBuffer, CountsExecutedInstructions) {
  const auto elf = test::repo_fixtures_dir() / "c6x" / "sp_basic.elf";
  QUIMBO_REQUIRE_PATH(elf);
  constexpr uint64_t kWant = 10 + 3 * 3;
  {
    test::C6xRun run;
    ASSERT_TRUE(test::load_c6x_image(elf, run));
    test::run_to_sentinel(run);
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(run.state.slots_run, kWant) << "stepped";
  }
  {
    test::C6xRun run;
    ASSERT_TRUE(test::load_c6x_image(elf, run));
    ExecTrace trace;
    while (run.state.cycle < 100) {
      commit_due_writes(run.state, &trace.changes);
      if (run.state.pc == kReturnSentinel) break;
      ASSERT_FALSE(step_traced(run.state, run.mem, {run.census, false}, trace).is_fault());
    }
    EXPECT_EQ(run.state.pc, kReturnSentinel);
    EXPECT_EQ(run.state.slots_run, kWant) << "traced";
  }
  {
    test::C6xRun run;
    ASSERT_TRUE(test::load_c6x_image(elf, run));
    const RunResult r = run_checked(run.state, run.mem, run.census, 100, RunStops{});
    EXPECT_FALSE(r.fault);
    EXPECT_EQ(run.state.pc, kReturnSentinel);
    EXPECT_EQ(run.state.slots_run, kWant) << "run_checked";
  }
}

// The field as the assembler encodes it: fcyc in the low ceil(log2 ii) bits, fstg above with
// its bits reversed.
TEST(LoopBuffer, KernelFieldSplit) {
  struct Case {
    uint32_t field, ii, fstg, fcyc, offset;
  };
  const Case cases[] = {
      {32, 1, 1, 0, 1},   // spkernel 1,0 is 0b100000 for any ii
      {32, 4, 1, 0, 4},   {32, 8, 1, 0, 8}, {16, 2, 2, 0, 4}, {48, 3, 3, 0, 9},
      {1, 2, 0, 1, 1},    // spkernel 0,1
      {8, 2, 4, 0, 8},    // mix_i32_O2's spkernel 4,0 with ii = 2
      {8, 3, 4, 0, 12},   // and with ii = 3
      {0, 5, 0, 0, 0},    {9, 2, 4, 1, 9},  {63, 32, 1, 31, 63},
  };
  for (const Case& c : cases) {
    const KernelStage k = split_fstgfcyc(c.field, c.ii);
    EXPECT_EQ(k.fstg, c.fstg) << c.field << " ii " << c.ii;
    EXPECT_EQ(k.fcyc, c.fcyc) << c.field << " ii " << c.ii;
    EXPECT_EQ(epilog_offset(c.field, c.ii), c.offset) << c.field << " ii " << c.ii;
  }
}

// The compiled peak search of mix_i32_O2 (sploop 2, spkernel 4,0, a 10-cycle body) stores the
// peak one packet after fetching resumes. The compiler counts on the resume coming fstg x ii +
// fcyc = 8 cycles after the start of the epilog, when the last iteration's update of the peak
// is visible; a resume 2 cycles earlier stores the peak without the last element. A block whose
// largest |a| is its last element shows the difference.
TEST(LoopBuffer, CompiledKernelResumesAfterTheLastUpdate) {
  const auto path = test::repo_fixtures_dir() / "kernels" / "mix_i32_O2.elf";
  QUIMBO_REQUIRE_PATH(path);
  const std::vector<unsigned char> elf = test::read_file(path);
  std::string error;
  const auto segs = test::load_segments(elf, &error);
  ASSERT_TRUE(segs) << error;
  test::KernelMachine m;
  ASSERT_TRUE(m.load(*segs, &error)) << error;
  for (int last : {63, 62, 0}) {
    mix_i32_io io{};
    for (int i = 0; i < MIX_N; ++i) io.a[i] = (i * 7919) % 1000 - 500;
    io.a[last] = -0x40000000;
    io.limit = 1;
    std::vector<uint8_t> block(sizeof io);
    std::memcpy(block.data(), &io, sizeof io);
    ASSERT_EQ(m.run(block), "");
    std::memcpy(&io, block.data(), sizeof io);
    EXPECT_EQ(io.peak, 0x40000000) << "largest |a| at " << last;
  }
}

// A new state whose loop-buffer trace is on.
std::unique_ptr<CpuState> traced_state_ptr() {
  auto s = std::make_unique<CpuState>();
  s->trace.emplace();
  return s;
}
CpuState traced_state() { return std::move(*traced_state_ptr()); }

// The compiled 16-tap FIR of tests/fixtures/sploop_fir: its tap loop runs through the buffer
// (sploop 2, spkernel 5,0) and every output equals the wrapping sum.
TEST(LoopBuffer, CompiledPipelinedFir) {
  const auto path = test::repo_fixtures_dir() / "sploop_fir" / "fir_i32_O2.elf";
  QUIMBO_REQUIRE_PATH(path);
  const std::vector<unsigned char> elf = test::read_file(path);
  std::string error;
  const auto segs = test::load_segments(elf, &error);
  ASSERT_TRUE(segs) << error;
  test::KernelMachine m;
  ASSERT_TRUE(m.load(*segs, &error)) << error;
  constexpr int kTaps = 16, kN = 64;
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::vector<uint32_t> block(kTaps + kN + kTaps - 1 + kN, 0);
    uint32_t x = seed * 0x9E3779B9u;
    for (int i = 0; i < kTaps + kN + kTaps - 1; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      block[i] = x;
    }
    std::vector<uint8_t> bytes(block.size() * 4);
    std::memcpy(bytes.data(), block.data(), bytes.size());
    ASSERT_EQ(m.run(bytes), "");
    EXPECT_GT(m.state.replayed_packets, 0u);
    std::vector<uint32_t> got(block.size());
    std::memcpy(got.data(), bytes.data(), bytes.size());
    for (int n = 0; n < kN; ++n) {
      uint32_t acc = 0;
      for (int k = 0; k < kTaps; ++k) acc += block[k] * block[kTaps + n + k];
      ASSERT_EQ(got[kTaps + kN + kTaps - 1 + n], acc) << "output " << n << " seed " << seed;
    }
  }
}

// ---- the SPKERNEL field in the real modules ------------------------------------------------

// One loop of a module's code: the SPLOOP's ii, the body length in cycles up to and including the
// SPKERNEL packet (NOP counts and the 4-cycle stall of loads in protected fetch packets
// included) and the SPKERNEL field.
struct ModuleLoop {
  uint32_t ii, dynlen, field;
};

uint32_t le32_at(const std::vector<unsigned char>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The loops of the executable sections of the first ELF object inside a module file.
std::vector<ModuleLoop> module_loops(const std::vector<unsigned char>& file) {
  std::vector<ModuleLoop> loops;
  const std::string magic = "\x7f" "ELF";
  const auto it = std::search(file.begin(), file.end(), magic.begin(), magic.end());
  if (it == file.end()) return loops;
  const size_t elf = size_t(it - file.begin());
  if (elf + 52 > file.size()) return loops;
  const uint32_t shoff = le32_at(file, elf + 32);
  const uint32_t shentsize = uint32_t(file[elf + 46] | file[elf + 47] << 8);
  const uint32_t shnum = uint32_t(file[elf + 48] | file[elf + 49] << 8);
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t h = elf + shoff + size_t(i) * shentsize;
    if (shentsize < 40 || h + 40 > file.size()) break;
    const uint32_t type = le32_at(file, h + 4), flags = le32_at(file, h + 8);
    const uint32_t off = le32_at(file, h + 16), size = le32_at(file, h + 20);
    if (type != 1 || !(flags & 4) || size == 0 || elf + off + uint64_t(size) > file.size()) continue;
    const CodeBytes code{0, std::span<const uint8_t>(file.data() + elf + off, size)};
    std::optional<ModuleLoop> open;
    for (uint32_t pc = 0; pc < size;) {
      auto p = decode_packet(code, pc);
      if (!p) {
        open.reset();
        pc = (pc & ~31u) + 32;
        continue;
      }
      const DecodedPacket& d = **p;
      uint32_t cycles = 1;
      bool kernel = false, begin = false, branch = false;
      std::optional<uint32_t> field;
      for (size_t k = 0; k < d.size(); ++k) {
        const ResolvedInsn& in = d.insns[k];
        if (const auto* l = in.op.get_if<op::SpLoop>()) {
          begin = true;
          open = ModuleLoop{std::max<uint32_t>(l->ii, 1), 0, 0};
        } else if (const auto* sk = in.op.get_if<op::SpKernel>()) {
          kernel = true;
          field = sk->fstgfcyc;
        } else if (const auto* n = in.op.get_if<op::Nop>()) {
          cycles = std::max<uint32_t>(cycles, n->cycles);
        } else if (in.handler_id == HandlerId::Branch) {
          branch = true;
        }
        if (in.cls == InsnClass::Load && d.slots[k].prot) cycles = std::max<uint32_t>(cycles, 5);
      }
      if (open && !begin) {
        open->dynlen += cycles;
        if (kernel) {
          open->field = *field;
          loops.push_back(*open);
          open.reset();
        } else if (branch) {
          open.reset();
        }
      }
      pc = d.next_pc;
    }
  }
  return loops;
}

// The field holds fcyc in its low ceil(log2 ii) bits and fstg above them in reverse bit order:
// read that way, every SPKERNEL of the modules names a stage of its loop (fstg below the stage
// count) and a cycle of a stage (fcyc below ii), and fetching resumes within the epilog.
TEST(LoopBuffer, RealModulesKernelFieldsFitTheirLoops) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir() / "zdl");
  size_t files = 0, loops = 0, nonzero = 0, misfits = 0, shifted_misfits = 0, late = 0, shifted_late = 0;
  std::string first_misfit;
  for (const auto& e : std::filesystem::recursive_directory_iterator(test::fixtures_dir())) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".ZDL" && ext != ".ZD2")) continue;
    ++files;
    for (const ModuleLoop& l : module_loops(test::read_file(e.path()))) {
      ++loops;
      if (l.field == 0) continue;
      ++nonzero;
      const uint32_t stages = (l.dynlen + l.ii - 1) / l.ii;
      const KernelStage k = split_fstgfcyc(l.field, l.ii);
      if (!(k.fstg < stages && k.fcyc < l.ii)) {
        if (misfits++ == 0)
          first_misfit = e.path().filename().string() + " ii " + std::to_string(l.ii) + " dynlen " +
                         std::to_string(l.dynlen) + " field " + std::to_string(l.field);
      }
      uint32_t shift = 0;
      while ((l.ii >> shift) != 0) ++shift;
      const uint32_t fstg = l.field >> shift, fcyc = l.field & ((1u << shift) - 1);
      if (!(fstg < stages && fcyc < l.ii)) ++shifted_misfits;
      // The epilog lasts dynlen - ii cycles after its start.
      if (epilog_offset(l.field, l.ii) > l.dynlen - l.ii) ++late;
      if (fcyc + l.ii * (fstg + 1) > l.dynlen - l.ii) ++shifted_late;
    }
  }
  EXPECT_GT(files, 500u);
  EXPECT_GT(nonzero, 200u);
  EXPECT_EQ(misfits, 0u) << first_misfit;
  EXPECT_EQ(late, 0u);
  // The plain split by the bit length of ii (fstg = field >> bitlength(ii)) does not fit.
  EXPECT_GT(shifted_misfits, 0u);
  std::printf("%zu files, %zu loops, %zu non-zero fields; split by bit length: %zu misfits, %zu resume after the "
              "epilog\n",
              files, loops, nonzero, shifted_misfits, shifted_late);
}

SploopBuffer buffer(uint32_t ii, uint32_t dynlen, std::vector<uint32_t> launches) {
  SploopBuffer b;
  b.ii = ii;
  b.sched.emplace(dynlen);
  b.dynlen = dynlen;
  b.launched = static_cast<uint32_t>(launches.size());
  b.launch_ts = std::move(launches);
  return b;
}

TEST(LoopBuffer, ResumeTime) {
  SploopBuffer b = buffer(2, 10, {0, 2, 4});
  EXPECT_FALSE(sploop_exit_time(b)) << "no end known";
  b.exit_t = 6;
  EXPECT_EQ(sploop_exit_time(b), 10u) << "base = max(end, dynlen)";
  b.fstgfcyc = 8;  // fstg 4, fcyc 0
  b.exit_t = 12;
  EXPECT_EQ(sploop_exit_time(b), 20u);
  b.landing_refetch = true;
  EXPECT_EQ(sploop_exit_time(b), 21u);
  b.park_until = 5;
  EXPECT_EQ(sploop_exit_time(b), 5u) << "a park overrides";
  b.park_until.reset();
  b.landing_refetch = false;
  // A pending reload waits for the drain (last + dynlen) with a non-zero field.
  b.exit_t.reset();
  b.pass_end_t = 6;
  b.reload_pending = true;
  EXPECT_EQ(sploop_exit_time(b), 14u);
  b.fstgfcyc = 0;
  EXPECT_EQ(sploop_exit_time(b), 10u);
  // The saturating forms.
  b.fstgfcyc = 8;
  EXPECT_EQ(sploop_next_time(b, 0xFFFFFFFA), 0xFFFFFFFFu);
  EXPECT_EQ(sploop_next_time(b, 3), 18u);
  EXPECT_EQ(sploop_drain_time(b, 6, 4), 14u);
  EXPECT_EQ(sploop_drain_time(b, 6, 0xFFFFFFFE), 0xFFFFFFFFu);
  b.fstgfcyc = 0;
  EXPECT_EQ(sploop_drain_time(b, 12, 4), 12u);
}

TEST(LoopBuffer, LaunchRunSummary) {
  EXPECT_EQ(launch_run_summary(buffer(2, 20, {}), 9, 20).error(), 0);
  // Launches at 0, 2, 4, 7, 9 with ii = 2, all replaying (only launch 0 is never active).
  const auto r = launch_run_summary(buffer(2, 20, {0, 2, 4, 7, 9}), 9, 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (LaunchRun{9, 7, 2, 2, 2, 2}));
  const auto irregular = launch_run_summary(buffer(2, 20, {0, 2, 4, 7, 9, 12}), 12, 20);
  ASSERT_TRUE(irregular);
  EXPECT_EQ(irregular->segments, 3u);
  EXPECT_EQ(launch_run_summary(buffer(4, 20, {0xFFFFFFFE, 2}), 2, 20).error(), 1) << "a run reaching before t = 0";
  // Finished launches drop out of the active ones.
  const auto late = launch_run_summary(buffer(2, 4, {0, 2, 4, 7, 9}), 9, 4);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->first_active, 9u);
  EXPECT_EQ(late->before_run, 0u);
}

TEST(LoopBuffer, DropBranchesTo) {
  CpuState s;
  s.branches = {{10, 0x100, 0}, {11, 0x200, 0}, {12, 0x100, 0}, {13, 0x300, 0}};
  drop_branches_to(s, 0x100);
  ASSERT_EQ(s.branches.size(), 2u);
  EXPECT_EQ(s.branches[0].target, 0x200u);
  EXPECT_EQ(s.branches[1].target, 0x300u);
}

// ---- small loops built in memory ---------------------------------------------------------

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kNop = 0x00000000;  // NOP 1

// SPLOOP / SPLOOPD ii and SPKERNEL 0,0, each alone in its packet.
uint32_t sploop_word(uint32_t ii, bool delayed) { return ((ii - 1) << 23) | (delayed ? 0x0003A000u : 0x00038000u); }
constexpr uint32_t kSpkernel = 0x00034000;

struct Machine {
  CpuState s;
  MemoryMap mem;
  ExecCensus census;
  explicit Machine(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes(0x1000, 0);
    for (size_t i = 0; i < words.size(); ++i)
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = uint8_t(words[i] >> (8 * b));
    EXPECT_TRUE(mem.map_region(kCode, std::move(bytes), true));
    s.pc = kCode;
    s.trace = std::vector<std::string>{};
  }
  void cycle() {
    commit_due_writes(s);
    const StepResult r = step(s, mem, {census, false});
    ASSERT_FALSE(r.is_fault()) << r.fault().display();
  }
  void run(int n) {
    for (int i = 0; i < n; ++i) cycle();
  }
};

// A loop of two NOP packets (one launch per cycle), ILC = 3: the replay cache holds the
// decoded packets per buffer index, and a code write (a new epoch) forces a new decode.
TEST(LoopBuffer, ReplayCacheFollowsTheCodeEpoch) {
  Machine m({sploop_word(1, false), kNop, kNop, kSpkernel, kNop, kNop, kNop, kNop});
  m.s.ilc = 3;
  m.run(3);
  ASSERT_TRUE(m.s.sploop.active());
  EXPECT_GT(m.s.replayed_packets, 0u);
  ASSERT_FALSE(m.s.replay_cache.empty());
  EXPECT_EQ(m.s.replay_cache_epoch, m.mem.code_epoch());
  const uint64_t before = m.s.decode_misses;
  m.mem.mark_code_range(kCode + 0x100, kCode + 0x120);
  ASSERT_TRUE(m.mem.write_u32(kCode + 0x100, 1));
  m.run(1);
  EXPECT_EQ(m.s.replay_cache_epoch, m.mem.code_epoch());
  EXPECT_GT(m.s.decode_misses, before) << "a new epoch decodes the replayed packets again";
}

// A SPLOOP issued while another still drains is parked and installed by the tick that follows
// the old loop's retire; SPMASKR with RILC = 0 skips the reload and exits.
TEST(LoopBuffer, DeferredInstallAndReloadSkip) {
  CpuState s = traced_state();
  // An active loop that is draining: recorded, resumed, exited.
  s.sploop = buffer(1, 3, {0, 1});
  s.sploop.exit_t = 2;
  s.sploop.resumed = true;
  s.sploop.body_start = 10;
  s.cycle = 12;
  s.sploop_event = SploopEvent::begin(false, 2, Pred::absent(), Pred::absent());
  EXPECT_EQ(finish_packet(s, 0x2000), 0x2000u);
  ASSERT_TRUE(s.sploop_event) << "parked";
  EXPECT_FALSE(sploop_fetch_allowed(s));
  MemoryMap mem;
  ASSERT_TRUE(sploop_tick(s, mem, nullptr));  // t = 2: still draining
  ASSERT_TRUE(s.sploop.active());
  s.cycle = 14;  // t = 4 = last + dynlen: retires
  ASSERT_TRUE(sploop_tick(s, mem, nullptr));
  EXPECT_FALSE(s.sploop.active());
  s.cycle = 15;
  s.pc = 0x2000;
  s.ilc = 2;
  ASSERT_TRUE(sploop_tick(s, mem, nullptr));
  ASSERT_TRUE(s.sploop.active());
  EXPECT_EQ(s.sploop.body_start, 15u);
  EXPECT_EQ(s.sploop.ii, 2u);
  EXPECT_TRUE(sploop_fetch_allowed(s));
  const std::vector<std::string> want = {
      "cycle 12 PARK Begin { delayed: false, ii: 2, cond: None, reload_cond: None } at pc 0x00002000 (previous loop "
      "draining)",
      "cycle 14 t=4 RETIRE (launched=2)",
      "cycle 15 INSTALL-DEFERRED ii=2 delayed=false cond=None reload_cond=None body_start=15 body_pc=0x00002000 ilc=2",
      "cycle 15 t=0 LAUNCH#1 (ilc 2 -> 1)",
  };
  EXPECT_EQ(*s.trace, want);

  // SPMASKR with RILC = 0.
  CpuState r = traced_state();
  r.sploop = buffer(1, 2, {0, 1, 2});
  r.sploop.reload_cond = Pred{5, 0};
  r.sploop.pass_end_t = 3;
  r.sploop.reload_pending = true;
  r.sploop.body_start = 100;
  r.cycle = 104;
  sploop_spmaskr_reload(r);
  EXPECT_EQ(r.sploop.exit_t, 4u);
  EXPECT_FALSE(r.sploop.reload_pending);
  ASSERT_EQ(r.trace->size(), 1u);
  EXPECT_EQ(r.trace->back(), "cycle 104 t=4 RELOAD-SKIP (rilc=0 pred=Some(false)) -> EXIT");
}

// Branch landings on the resume address of a loop with a reload condition.
TEST(LoopBuffer, LandingParks) {
  // Mid-launch: the pass is still launching.
  CpuState s = traced_state();
  s.sploop = buffer(2, 6, {0, 2, 4});
  s.sploop.reload_cond = Pred{5, 0};
  s.sploop.resume_pc = 0x3000;
  s.sploop.resumed = true;
  s.sploop.body_start = 0;
  s.pc = 0x3000;
  s.idle_cycles = 3;
  sploop_branch_landing(s, 5);
  EXPECT_EQ(s.idle_cycles, 0u);
  EXPECT_FALSE(s.sploop.resumed);
  EXPECT_TRUE(s.sploop.landing_refetch);
  EXPECT_EQ(s.trace->back(), "cycle 5 t=5 LANDING-PARK (mid-launch; no fire; unpark at pass-end resume + 1)");

  // Draining: ended, landing before the drain window; unpark = drain_end - ii with field 0.
  s.sploop.exit_t = 6;
  s.sploop.resumed = true;
  sploop_branch_landing(s, 6);
  EXPECT_EQ(s.sploop.park_until, 8u);
  EXPECT_EQ(s.trace->back(), "cycle 6 t=6 LANDING-PARK (buffer draining; no fire; unpark t=8)");
  EXPECT_EQ(sploop_exit_time(s.sploop), 8u);

  // A landing elsewhere, or on a loop without a reload condition, only clears the countdowns.
  s.sploop.park_until.reset();
  const size_t lines = s.trace->size();
  s.pc = 0x3004;
  sploop_branch_landing(s, 7);
  s.pc = 0x3000;
  s.sploop.reload_cond = Pred::absent();
  sploop_branch_landing(s, 7);
  EXPECT_EQ(s.trace->size(), lines);
  EXPECT_FALSE(s.sploop.park_until);
}

}  // namespace
}  // namespace quimbo::cpu
