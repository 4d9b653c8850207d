// The translation verifier. On a stand-in for native code over a page of NOPs, whose interpreter
// replay is known exactly: equal runs write nothing, each kind of difference gives its report
// line, a failed native run is a mismatch only when the interpreter does not fail too, counts the
// code under test produced outside their range are mismatches, and the live CPU and memory are
// never changed. On real effect modules: a verifying render gives the interpreter's output bit
// for bit with no mismatch, and a fault planted in one translated unit is reported exactly.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/interp/step.hpp"
#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "emu/image/library_path.hpp"
#include "emu/translate_hook/attach.hpp"
#include "emu/translate_hook/boundary.hpp"
#include "emu/translate_hook/hook.hpp"
#include "emu/translate_hook/verify.hpp"
#include "shared_data.hpp"
#include "translate/run/context.hpp"

namespace quimbo::emu {
namespace {

namespace fs = std::filesystem;
using translate::JitContext;

constexpr uint32_t kPc = 0x1000;
constexpr uint32_t kData = 0x8000;

// What the stand-in does: by default exactly what the interpreter does over `advance` NOPs.
struct Script {
  uint32_t code = 0;
  uint64_t advance = 5;
  std::optional<uint32_t> exit_pc;  // default: past `advance` NOPs
  uint32_t a5_add = 0;
  std::optional<uint32_t> store;     // a word stored at kData + 4
  bool leave_pending = false;
  uint32_t fault_address = 0;
  bool fill_journal = false;  // leave with every journal entry taken
  int runs = 0;
};
Script g_script;

uint32_t stand_in(JitContext* ctx, void* memory, translate::MemFault* fault, uint64_t) {
  Script& s = g_script;
  ++s.runs;
  auto& mem = *static_cast<cpu::MemoryMap*>(memory);
  ctx->a[5] += s.a5_add;
  if (s.store) (void)mem.write_u32(kData + 4, *s.store);
  ctx->pc = s.exit_pc.value_or(ctx->pc + uint32_t(4 * s.advance));
  ctx->base_cycle += s.advance;
  if (s.leave_pending) {
    ctx->pending[0] = {4, 2, 0xBEEF, -1};  // A4, due two cycles after the exit
    ctx->pending_count = 1;
  }
  if (s.code == 1) {
    fault->faulted = 1;
    fault->address = s.fault_address;
  }
  if (s.fill_journal) ctx->journal_used = ctx->journal_capacity;
  return s.code;
}

struct Rig {
  std::unique_ptr<TranslateHook> hook = new_translate_hook({}, true, default_jit_factory());
  cpu::CpuState cpu;
  cpu::MemoryMap memory;
  translate::Translation made;
  std::string out;

  Rig() {
    made.entry = &stand_in;
    made.entry_pc = kPc;
    made.static_packets = 5;
    made.static_cycles = 5;
    made.node_count = 1;
    hook->translator = [this](TranslateHook&, const TranslationRequest&) { return std::optional(made); };
    hook->verifier.sink = [this](std::string_view t) { out += t; };
    EXPECT_TRUE(memory.map_zeroed(kPc, 0x1000));  // zero words are single-cycle NOPs
    memory.mark_code_range(kPc, kPc + 0x1000);
    EXPECT_TRUE(memory.map_zeroed(kData, 0x100));
    EXPECT_TRUE(memory.write_u32(kData, 0x11111111));
    EXPECT_TRUE(memory.write_u32(kData + 4, 0x22222222));
    cpu.pc = kPc;
    cpu.cycle = 1000;
    cpu.regs[5] = 7;
    g_script = Script{};
    // The memory is the one the hook knows: no compiler is made, the stand-in needs none.
    hook->jit_factory = nullptr;
    hook->code_epoch_seen = memory.code_epoch();
    hook->layout_id_seen = memory.layout_id();
  }
  // Offers the boundary, which must never commit, and checks that the live state is unchanged.
  void offer(uint64_t budget = 1000) {
    const cpu::CpuState before = cpu.clone();
    const std::vector<cpu::MappingSnapshot> mem_before = memory.snapshot_mappings();
    EXPECT_FALSE(translate_hook_at_boundary(*hook, cpu, memory, budget).handled);
    EXPECT_EQ(cpu.regs, before.regs);
    EXPECT_EQ(cpu.pc, before.pc);
    EXPECT_EQ(cpu.cycle, before.cycle);
    EXPECT_EQ(cpu.pending, before.pending);
    EXPECT_EQ(cpu.branches, before.branches);
    const std::vector<cpu::MappingSnapshot> mem_after = memory.snapshot_mappings();
    ASSERT_EQ(mem_after.size(), mem_before.size());
    for (std::size_t i = 0; i < mem_after.size(); ++i) EXPECT_EQ(mem_after[i].bytes, mem_before[i].bytes);
  }
  const VerifyCounts& counts() const { return hook->verifier.counts; }
};

const char kPath5[] = "  interp replay path (5 cycles, 5 packet runs): 0x00001000 0x00001004 0x00001008 0x0000100c 0x00001010\n";

TEST(HookVerify, EqualRunWritesNothing) {
  Rig r;
  r.offer();
  EXPECT_EQ(g_script.runs, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.counts().verifications, 1u);
  EXPECT_EQ(r.counts().equal, 1u);
  EXPECT_EQ(r.counts().mismatches, 0u);
}

// Each difference its line; the replay path only the first time a pc is reported.
TEST(HookVerify, DifferencesAreReportedLineByLine) {
  struct Case {
    const char* name;
    void (*set)(Script&);
    std::string lines;
  };
  const Case cases[] = {
      {"register", [](Script& s) { s.a5_add = 100; }, "  A5 interp=0x00000007 native=0x0000006b\n"},
      {"exit pc", [](Script& s) { s.exit_pc = 0x1040; },
       "  exit pc: interp 0x00001014 != native 0x00001040 (region shape or branch model wrong)\n"},
      {"cycle", [](Script& s) { s.advance = 6, s.exit_pc = 0x1014; }, "  cycle interp=1005 native=1006\n"},
      {"pending", [](Script& s) { s.leave_pending = true; },
       "  pending queue at exit: interp [] != native [(4, 3ef, beef, 3ec)] (slot, due, value, issued)\n"},
      {"native store", [](Script& s) { s.store = 0x33333333; },
       "  memory region 0x00008000 differs (first word 0x00008004: entry Some(\"0x22222222\") / interp "
       "Some(\"0x22222222\") != native Some(\"0x33333333\") [NATIVE stored, interp did not]; 4 byte(s) over 1 "
       "word(s))\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.set(g_script);
    r.offer();
    const uint64_t advance = g_script.advance;
    const uint32_t exit_pc = g_script.exit_pc.value_or(kPc + uint32_t(4 * advance));
    char head[200];
    std::snprintf(head, sizeof head,
                  "translate-verify MISMATCH region 0x00001000 [static] (static 5 packets, 5 cycles; native exit "
                  "0x%08x after %llu cycles):\n",
                  exit_pc, (unsigned long long)advance);
    EXPECT_EQ(r.out, head + c.lines + kPath5);
    EXPECT_EQ(r.counts().mismatches, 1u);
    // Reported again without the replay path.
    r.out.clear();
    r.offer();
    EXPECT_EQ(r.out, head + c.lines);
    EXPECT_EQ(r.counts().mismatches, 2u);
  }
}

TEST(HookVerify, FailedNativeRuns) {
  {  // A memory fault the interpreter does not reproduce.
    Rig r;
    g_script.code = 1;
    g_script.fault_address = 0xDEAD0000;
    r.offer();
    EXPECT_EQ(r.out, "translate-verify 0x00001000: native FAULTED at 0xdead0000 (interp did not); ret=1\n");
    EXPECT_EQ(r.counts().mismatches, 1u);
  }
  {  // Both sides fail: nothing to report.
    Rig r;
    r.made.static_cycles = 0x2000;  // the replay runs off the mapped code
    g_script.code = 1;
    r.offer(0x100000);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.counts().skipped, 1u);
  }
  {  // A self-loop or a dispatch unit may fault after its static cycles: the replay goes on to
     // meet the fault (the interpreter runs off the mapped code after 1,024 cycles).
    for (const bool unit : {false, true}) {
      SCOPED_TRACE(unit ? "unit" : "self-loop");
      Rig r;
      if (unit)
        r.made.node_path = std::vector<uint32_t>{0};
      else
        r.made.self_loop = true;
      g_script.code = 1;
      r.offer(0x100000);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.counts().skipped, 1u);
      EXPECT_EQ(r.counts().mismatches, 0u);
    }
  }
  {  // The first SPLOOP node declined at run time: skipped.
    Rig r;
    g_script.code = 2;
    r.offer();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.counts().skipped, 1u);
  }
  {  // A store refused for want of journal room is no fault of the code under test.
    Rig r;
    g_script.code = 1;
    g_script.fill_journal = true;
    r.offer();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.counts().journal_full, 1u);
    EXPECT_EQ(r.counts().mismatches, 0u);
  }
  {  // A direct-memory miss and the float deopt exit are declines, with the live hook's rules:
     // the fourth deopt takes the pc off the deopt exit, as a live run's would.
    Rig r;
    g_script.code = 3;
    r.offer();
    g_script.code = 4;
    for (int i = 0; i < 4; ++i) r.offer();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.counts().declined, 5u);
    EXPECT_EQ(r.counts().mismatches, 0u);
    EXPECT_TRUE(r.hook->no_nan_deopt_pcs.contains(kPc));
  }
  {  // A finished native run whose replay faults is a replay failure, not a mismatch.
    Rig r;
    r.made.static_cycles = 0x2000;
    g_script.advance = 0x2000;
    r.offer(0x100000);
    EXPECT_EQ(r.out.rfind("translate-verify 0x00001000: interpreter replay error ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("; skipping compare\n"), std::string::npos);
    EXPECT_EQ(r.counts().replay_failures, 1u);
    EXPECT_EQ(r.counts().mismatches, 0u);
  }
}

// The bytes a replay wrote over decoded code are put back through the map, so the packet it
// decoded from them is not run afterwards. The replay stores MVK 1, A6 over the NOP of its
// fourth packet and runs it; the live CPU then runs that packet from the bytes put back.
//   tic6x-elf-as: stw .d1t1 a5, *+a4[3] (0x02906274); mvk .s1 1, a6 (0x030000a8)
TEST(HookVerify, BytesPutBackOverCodeAreDecodedAgain) {
  Rig r;
  ASSERT_TRUE(r.memory.write_u32(kPc, 0x02906274));
  r.cpu.regs[4] = kPc;
  r.cpu.regs[5] = 0x030000a8;
  r.hook->code_epoch_seen = r.memory.code_epoch();
  r.offer();
  ASSERT_EQ(r.memory.read_u32(kPc + 12).value_or(1), 0u);
  r.cpu.pc = kPc + 12;
  cpu::commit_due_writes(r.cpu);
  ASSERT_TRUE(cpu::step_strict(r.cpu, r.memory));
  cpu::commit_due_writes(r.cpu);
  EXPECT_EQ(r.cpu.regs[6], 0u) << "the packet decoded from the replay's store ran";
}

// A self-loop replays as many cycles as the run advanced; an advance of zero is skipped. The
// budget counts packets: a run charged more packets than it was given, or advancing more cycles
// than that many packets can take, is a mismatch (counts the code under test produced) and stops
// nothing, while a run whose packets idle (more cycles than packets) is compared as usual.
TEST(HookVerify, SelfLoopCycleCount) {
  {
    Rig r;
    r.made.self_loop = true;
    g_script.advance = 9;
    r.offer();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.counts().self_loop_compared, 1u);
  }
  {
    Rig r;
    r.made.self_loop = true;
    g_script.advance = 0;
    r.offer();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.counts().skipped, 1u);
  }
  {
    // One packet of five cycles a round: 50 cycles are 10 packets, inside a budget of 20.
    Rig r;
    r.made.self_loop = true;
    r.made.static_packets = 1;
    r.made.cycles_per_round = 5;
    g_script.advance = 50;
    r.offer(20);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.counts().self_loop_compared, 1u);
    EXPECT_EQ(r.counts().mismatches, 0u);
  }
  struct Case {
    uint32_t cycles_per_round;
    uint64_t advance, budget;
    const char* exit_and_reason;
  };
  const Case cases[] = {
      {5, 2000, 1000, "0x00002f40 after 2000 cycles):\n  packet count 2000 outside 0..=1000"},
      {0, 500, 10, "0x000017d0 after 500 cycles):\n  cycle advance 500 outside 0..=200"},
  };
  for (const Case& c : cases) {
    Rig r;
    r.made.self_loop = true;
    r.made.cycles_per_round = c.cycles_per_round;
    g_script.advance = c.advance;
    r.offer(c.budget);
    EXPECT_EQ(r.out, std::string("translate-verify MISMATCH region 0x00001000 [self-loop] (static 5 packets, 5 cycles; "
                                 "native exit ") +
                         c.exit_and_reason + "\n  interp replay path (0 cycles, 0 packet runs): \n");
    EXPECT_EQ(r.counts().mismatches, 1u);
  }
}

// The cruise-less tail of a reload-fire counts its passes from the advance; the cycles of the
// passes still to come are a product of that count, checked: 2^32 passes of 4 cycles are refused
// before anything is published, where a wrapped product would place the first fire at a cycle
// the loop below is at and publish it.
TEST(HookVerify, CruiselessTailRefusesCountsOutsideThirtyTwoBits) {
  cpu::FireRecord f;
  f.at = 1000;
  f.fire_pc = f.resume_pc = 0x1040;
  f.body_pc = 0x1000;
  f.origin = 12;
  f.ii = 2;
  f.dynlen = 6;
  f.fstgfcyc = 32;
  f.launches = 2;
  f.reload_cond = cpu::Pred{5, 0};
  f.resumes = true;
  cpu::CpuState s;  // waiting for the reload after its pass ended at t = 8
  cpu::SploopBuffer& b = s.sploop;
  b.ii = 2;
  b.delayed = true;
  b.sched.emplace(6);
  (*b.sched)[0] = cpu::SpPacket{0x1000, 0};
  b.dynlen = 6;
  b.resume_pc = 0x1040;
  b.fstgfcyc = 32;
  b.reload_cond = f.reload_cond;
  b.launch_ts = {0, 2, 4, 6};
  b.launched = 4;
  b.pass_end_t = 8;
  b.reload_pending = true;
  b.next_boundary = 10;
  s.rilc = 2;
  s.pc = 0x1040;
  s.cycle = f.at + 3 + 0xFFFFFFFDu;  // where the wrapped count would put the first fire
  const std::vector<uint32_t> launches = b.launch_ts;
  EXPECT_FALSE(publish_cruiseless_tail(s, f, 0, 0, 0, 100, false)) << "no period";
  EXPECT_FALSE(publish_cruiseless_tail(s, f, 0, 1, 3, 3, false)) << "no whole pass";
  EXPECT_FALSE(publish_cruiseless_tail(s, f, 0, 1, 3, uint64_t{4} << 32, false));
  EXPECT_EQ(s.sploop.launch_ts, launches);
  EXPECT_TRUE(s.sploop.reload_pending);
}

TEST(HookVerify, ReportDetails) {
  // The replay path: runs of equal pcs merged, the middle of more than 64 runs elided.
  std::vector<uint32_t> path = {0x10, 0x10, 0x10, 0x14};
  EXPECT_EQ(replay_path_text(path), "0x00000010x3 0x00000014");
  path.clear();
  for (uint32_t i = 0; i < 100; ++i) path.push_back(0x1000 + 4 * i);
  const std::string text = replay_path_text(path);
  EXPECT_NE(text.find("0x0000107c ... [36 elided] ... 0x00001110"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("0x00001000 ", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 10), "0x0000118c");

  // At most 8 addresses per value, aligned words only.
  cpu::MappingSnapshot m;
  m.base = 0x100;
  m.bytes.assign(64, 0);
  m.bytes[1] = 0xAB;  // an unaligned 0xAB: not a word
  const std::vector<cpu::MappingSnapshot> snaps{m};
  EXPECT_EQ(find_value_in_memory(snaps, 0).size(), 8u);
  EXPECT_EQ(find_value_in_memory(snaps, 0xAB).size(), 0u);
  EXPECT_EQ(find_value_in_memory(snaps, 0).front(), 0x104u);

  // The second report of a pc writes at most 12 lines, then the first words of the rest.
  Rig r;
  translate::JitContext ctx{};
  ctx.pc = 0x1014;
  ctx.base_cycle = 1005;
  std::vector<std::string> lines;
  for (int i = 0; i < 15; ++i) lines.push_back("L" + std::to_string(i) + " x");
  write_verify_report(*r.hook, r.made, r.cpu, ctx, lines, {});
  r.out.clear();
  write_verify_report(*r.hook, r.made, r.cpu, ctx, lines, {});
  EXPECT_NE(r.out.find("  L11 x\n  ... and 3 more: L12 L13 L14\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("L12 x"), std::string::npos);
  EXPECT_EQ(r.out.find("replay path"), std::string::npos);
}

// The memory lines: which side stored, and a mapping that differs only in length.
TEST(HookVerify, MemoryTags) {
  struct Case {
    std::optional<uint32_t> interp, native;
    const char* tag;
  };
  const Case cases[] = {{0x5, std::nullopt, " [INTERP stored, native did not]"},
                        {std::nullopt, 0x6, " [NATIVE stored, interp did not]"},
                        {0x5, 0x6, " [both stored, values differ]"}};
  for (const Case& c : cases) {
    Rig r;
    cpu::MemoryMap in = cpu::clone_memory(r.memory), nat = cpu::clone_memory(r.memory);
    if (c.interp) {
      ASSERT_TRUE(in.write_u32(kData, *c.interp));
    }
    if (c.native) {
      ASSERT_TRUE(nat.write_u32(kData, *c.native));
    }
    JitContext ctx{};
    ctx.a[5] = 7;
    ctx.base_cycle = r.cpu.cycle;
    ctx.pc = r.cpu.pc;
    const std::vector<std::string> lines =
        compare_end_states(*r.hook, r.made, r.cpu, r.memory, {ctx, nullptr}, r.cpu, {&nat, &in}, false, std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.tag), std::string::npos) << lines[0];
  }
  Rig r;
  cpu::MemoryMap in = cpu::clone_memory(r.memory), nat;
  ASSERT_TRUE(nat.map_zeroed(kPc, 0x1000));
  ASSERT_TRUE(nat.map_zeroed(kData, 0x104));
  ASSERT_TRUE(nat.write_u32(kData, 0x11111111));
  ASSERT_TRUE(nat.write_u32(kData + 4, 0x22222222));
  JitContext ctx{};
  ctx.a[5] = 7;
  ctx.base_cycle = r.cpu.cycle;
  ctx.pc = r.cpu.pc;
  const std::vector<std::string> lines =
      compare_end_states(*r.hook, r.made, r.cpu, r.memory, {ctx, nullptr}, r.cpu, {&nat, &in}, false, std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "memory region 0x00008000 differs (length or base differs)");
}

// 1,000 verifying hooks, each with a verification behind it, built and dropped: the sanitizer
// build's leak check sees everything released.
TEST(HookVerify, HooksBuiltAndDroppedReleaseEverything) {
  for (int i = 0; i < 1000; ++i) {
    Rig r;
    g_script.a5_add = i & 1;
    const uint64_t before = r.counts().verifications;
    r.offer();
    ASSERT_EQ(r.counts().verifications, before + 1);
  }
}

// ---- real modules ---------------------------------------------------------------------------

struct Rendered {
  std::vector<float> samples;
  VerifyCounts counts;
  std::string report;
  std::optional<uint32_t> planted_pc;
  uint64_t translations = 0;  // units compiled
  uint64_t native_runs = 0;   // runs a live hook made natively
};

Rendered render(const fs::path& file, int mode, double seconds, std::optional<PlantedFault> plant = std::nullopt) {
  Rendered out;
  const std::vector<unsigned char> bytes = quimbo::test::read_file(file);
  std::optional<LibraryImage> library;
  if (const auto lib = common_library_for(file)) {
    auto l = load_library_image(quimbo::test::read_file(*lib));
    if (l) library = std::move(*l);
  }
  auto fx = open_effect_instance(bytes, library ? &*library : nullptr, OpenOptions{});
  EXPECT_TRUE(fx.has_value()) << file;
  if (!fx) return out;
  if (mode != 0) install_translate_hook(fx->instance.engine, mode == 2);
  TranslateHook* hook = fx->instance.engine.hook.get();
  if (hook) {
    hook->verifier.sink = [&out](std::string_view t) { out.report += t; };
    hook->verifier.planted = plant;
  }
  render_signal(fx->instance, make_signal({SignalKind::TwoTone, seconds}), out.samples,
                fx->status == EffectStatus::Muted);
  if (hook) {
    out.counts = hook->verifier.counts;
    if (hook->verifier.planted) out.planted_pc = hook->verifier.planted->pc;
    out.translations = hook->translations_made;
    out.native_runs = hook->native_runs;
  }
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(HookVerify, VerifyingRenderIsTheInterpreters) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const fs::path dir = quimbo::test::fixtures_dir();
  std::vector<fs::path> modules = {dir / "zdl/BOOSTER.ZDL", dir / "zdl/160_COMP.ZDL", dir / "zd2/G3n/AIR.ZD2"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  modules.resize(1);
#endif
  for (const fs::path& m : modules) {
    SCOPED_TRACE(m.string());
    const Rendered off = render(m, 0, 0.05);
    const Rendered verified = render(m, 2, 0.05);
    ASSERT_FALSE(off.samples.empty());
    EXPECT_TRUE(same_bits(off.samples, verified.samples));
    EXPECT_GT(verified.counts.equal, 0u);
    EXPECT_EQ(verified.counts.mismatches, 0u) << verified.report;
    EXPECT_EQ(verified.report, "");
    // The interpreter runs the span of each verified run without offering a boundary inside it,
    // so the verifying hook meets about the live hook's boundaries and verifies about one run
    // for each run the live hook makes, not one from every packet. (160_COMP and AIR match the
    // live hook exactly; some of BOOSTER's entries fall a packet apart: 27,333 runs of 31 units
    // against 20,809 of 47. Verifying from every packet made 471,132 runs of 523 units there.)
    const Rendered live = render(m, 1, 0.05);
    EXPECT_LE(verified.translations, 2 * live.translations);
    EXPECT_LE(verified.counts.verifications, 2 * live.native_runs);
    EXPECT_GT(verified.counts.verifications, live.native_runs / 2);
  }
}

// One bit of B15 flipped in the native result of the first unit verified: reported with that
// unit's pc, the register and both values, and nothing else differs.
TEST(HookVerify, PlantedFaultIsReportedExactly) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const fs::path m = quimbo::test::fixtures_dir() / "zdl/BOOSTER.ZDL";
  PlantedFault plant;
  plant.reg = 32 + 15;
  plant.mask = 1;
  const Rendered r = render(m, 2, 0.02, plant);
  ASSERT_TRUE(r.planted_pc.has_value());
  ASSERT_GT(r.counts.mismatches, 0u);
  char head[64];
  std::snprintf(head, sizeof head, "translate-verify MISMATCH region 0x%08x [", *r.planted_pc);
  ASSERT_EQ(r.report.rfind(head, 0), 0u) << r.report.substr(0, 400);
  // The block: the head line, one register line, the replay path.
  const std::size_t l1 = r.report.find('\n');
  const std::size_t l2 = r.report.find('\n', l1 + 1);
  const std::string reg = r.report.substr(l1 + 1, l2 - l1 - 1);
  unsigned interp = 0, native = 0;
  ASSERT_EQ(std::sscanf(reg.c_str(), "  B15 interp=0x%08x native=0x%08x", &interp, &native), 2) << reg;
  EXPECT_EQ(native, interp ^ 1u);
  EXPECT_EQ(r.report.compare(l2 + 1, 22, "  interp replay path ("), 0) << r.report.substr(l2 + 1, 80);
  // Every mismatch is that unit's.
  std::size_t blocks = 0, of_unit = 0;
  for (std::size_t at = 0; (at = r.report.find("translate-verify", at)) != std::string::npos; ++at) {
    ++blocks;
    of_unit += r.report.compare(at, std::strlen(head), head) == 0;
  }
  EXPECT_EQ(blocks, of_unit);
  EXPECT_EQ(blocks, r.counts.mismatches);
}

// Verification runs the code the live hook runs, direct host memory included: one byte of the
// first store of the first translation that reaches guest memory in place, flipped, is reported
// as that translation's memory difference, and only that.
TEST(HookVerify, PlantedFaultInADirectStoreIsCaught) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const fs::path m = quimbo::test::fixtures_dir() / "zdl/BOOSTER.ZDL";
  PlantedFault plant;
  plant.store = true;
  plant.mask = 0x80;
  const Rendered r = render(m, 2, 0.02, plant);
  ASSERT_TRUE(r.planted_pc.has_value()) << "no translation stored in place";
  ASSERT_GT(r.counts.mismatches, 0u);
  char head[64];
  std::snprintf(head, sizeof head, "translate-verify MISMATCH region 0x%08x [", *r.planted_pc);
  ASSERT_EQ(r.report.rfind(head, 0), 0u) << r.report.substr(0, 400);
  const std::size_t l1 = r.report.find('\n');
  const std::size_t l2 = r.report.find('\n', l1 + 1);
  const std::string mem = r.report.substr(l1 + 1, l2 - l1 - 1);
  EXPECT_EQ(mem.rfind("  memory region 0x", 0), 0u) << mem;
  EXPECT_NE(mem.find("1 byte(s) over 1 word(s)"), std::string::npos) << mem;
  std::size_t blocks = 0, of_unit = 0;
  for (std::size_t at = 0; (at = r.report.find("translate-verify", at)) != std::string::npos; ++at) {
    ++blocks;
    of_unit += r.report.compare(at, std::strlen(head), head) == 0;
  }
  EXPECT_EQ(blocks, of_unit);
}

}  // namespace
}  // namespace quimbo::emu
