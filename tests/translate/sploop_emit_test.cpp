// SPLOOP nodes run natively against the interpreter: every SPLOOP loop of the real modules in the
// shared fixtures is planned, emitted as a node (launch packet, prolog, kernel, epilog, shadow
// code, a sub-steady path for one launch) into a small frame, and run at ILC 0, 1, stages,
// stages + 37 and a large count from the same state as the interpreter's run of the same loop:
// registers when the node ends and once every write in flight has landed, ILC, the memory and
// the cycle count must agree. Small frames also show the run-time declines (budget, the
// per-run cap, counts past 2^31) and a memory fault stopping the kernel.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c6x_image.hpp"
#include "cpu/fetch/fetch.hpp"
#include "cpu/interp/step.hpp"
#include "cpu/isa/decode.hpp"
#include "elf_slice.hpp"
#include "emu/engine/engine.hpp"
#include "lower_rig.hpp"
#include "shared_data.hpp"
#include "sploop_check.hpp"
#include "translate/drive/drive.hpp"
#include "translate/emit/sploop.hpp"
#include "translate/jit/hook_jit.hpp"
#include "translate/plan/region.hpp"
#include "translate/plan/sploop_launch.hpp"
#include "translate/run/run.hpp"

namespace quimbo::translate {
namespace {

using Fn = uint32_t(JitContext*, void*, MemFault*, uint64_t);
constexpr uint32_t kScratchPointer = emu::kArenaBase + emu::kArenaSize / 2;
constexpr uint32_t kDecline = static_cast<uint32_t>(NativeExit::SploopDecline);
constexpr uint32_t kFault = static_cast<uint32_t>(NativeExit::MemFault);
// The sanitizer builds take every eighth module.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kModuleStride = 8;
#else
constexpr std::size_t kModuleStride = 1;
#endif

// What the frame leaves: registers at the node's end in the snapshot (entry_arg), the registers
// once everything in flight has landed in the context, and dyn_cycles in packets_run.
struct Snap {
  std::array<uint32_t, 64> at_end{};
};

void finish_frame(Emitter& e, uint64_t end_cycle, llvm::Value* dyn_cycles) {
  auto& b = e.ir();
  llvm::Value* snaps = b.CreateIntToPtr(e.page_table(), llvm::PointerType::get(e.context(), 0));
  for (unsigned r = 0; r < 64; ++r)
    b.CreateStore(e.read_reg(r >> 5, r & 31), b.CreateConstInBoundsGEP1_32(b.getInt32Ty(), snaps, r));
  uint64_t last = end_cycle;
  for (const PendingRec& p : e.pending()) last = std::max(last, p.due);
  for (uint64_t k = end_cycle + 1; k <= last; ++k) e.land_due_writes(k);
  e.store_registers_to_context();
  b.CreateStore(dyn_cycles, e.context_field(offsetof(JitContext, packets_run)));
  b.CreateRet(b.getInt32(0));
}

// Builds the node `name` of `launch` into `m`; an error text or empty.
std::string build_node(llvm::Module& m, const std::string& name, const SpLoopLaunch& launch,
                       std::span<const TripHint> hints = {}) {
  llvm::LLVMContext& c = m.getContext();
  llvm::Function* fn =
      llvm::Function::Create(quimbo::test::translated_type(c), llvm::Function::ExternalLinkage, name, m);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "entry", fn));
  Emitter e(*fn, b, quimbo::test::rig_helpers(m));
  e.define_registers_from_context();
  e.fault_block = llvm::BasicBlock::Create(c, "fault", fn);
  llvm::BasicBlock* decline = llvm::BasicBlock::Create(c, "decline", fn);
  for (auto [block, code] : {std::pair{e.fault_block, kFault}, std::pair{decline, kDecline}}) {
    llvm::IRBuilder<> xb(block);
    xb.CreateRet(xb.getInt32(code));
  }
  b.CreateStore(b.getInt32(launch.resume_pc), e.next_pc());
  SploopNode node{decline, 0, 1, true, hints};
  auto sites = emit_sploop(e, launch, node);
  if (!sites) {
    fn->eraseFromParent();
    return sites.error();
  }
  const uint64_t end = launch_static_cycles(launch);
  finish_frame(e, end, b.CreateLoad(b.getInt64Ty(), e.dyn_cycles()));
  // Each sub-steady exit: its saved registers are the variables' values on its path; its writes
  // in flight land in due order.
  for (const ExitSite& site : *sites) {
    b.SetInsertPoint(site.block);
    e.pending().clear();
    for (const ExitPend& p : site.pends)
      e.pending().push_back({nullptr, site.base + static_cast<uint64_t>(p.due), 0, static_cast<uint8_t>(p.reg), p.value});
    finish_frame(e, site.base, site.dyn_cycles);
  }
  return {};
}

struct Outcome {
  uint32_t exit = 0;
  std::array<uint32_t, 64> at_end{}, flushed{};
  uint32_t ilc = 0;
  uint64_t cycles = 0;
  std::string fault;
};

Outcome run_interp(const SpLoopLaunch& l, cpu::MemoryMap& mem, const std::array<uint32_t, 64>& in, uint32_t ilc) {
  cpu::CpuState s;
  s.regs = in;
  s.pc = l.launch_pc;
  s.ilc = ilc;
  const uint64_t x = launch_cycles(l, ilc);
  cpu::ExecCensus census;
  Outcome out;
  while (s.cycle < x) {
    cpu::commit_due_writes(s);
    const cpu::StepResult r = cpu::step(s, mem, {census, false});
    if (r.is_fault()) {
      out.fault = r.fault().display();
      return out;
    }
  }
  out.cycles = s.cycle;
  cpu::commit_due_writes(s);
  out.at_end = s.regs;
  out.ilc = s.ilc;
  cpu::flush_pending_writes(s);
  out.flushed = s.regs;
  return out;
}

Outcome run_native(Fn* fn, const SpLoopLaunch& l, cpu::MemoryMap& mem, const std::array<uint32_t, 64>& in,
                   uint32_t ilc, uint64_t budget = UINT64_MAX) {
  JitContext jc{};
  for (unsigned r = 0; r < 32; ++r) {
    jc.a[r] = in[r];
    jc.b[r] = in[32 + r];
  }
  jc.ilc = ilc;
  jc.packet_budget = budget;
  Outcome out;
  MemFault fault{};
  out.exit = fn(&jc, &mem, &fault, reinterpret_cast<uint64_t>(out.at_end.data()));
  for (unsigned r = 0; r < 32; ++r) {
    out.flushed[r] = jc.a[r];
    out.flushed[32 + r] = jc.b[r];
  }
  out.ilc = jc.ilc;
  // A sub-steady exit is at launch_cycles; the steady path ends at the static cycles plus the
  // kernel's.
  out.cycles = ilc + l.delayed_launches < l.stages ? launch_cycles(l, ilc) : launch_static_cycles(l) + jc.packets_run;
  if (out.exit == kDecline) {
    out.ilc = jc.ilc;
    out.cycles = jc.pc;  // the decline's pc
  }
  return out;
}

// Runs `run` on `mem` with its journal armed: the final bytes of every address it wrote; the
// memory is put back as it was.
template <class Run>
std::map<uint32_t, uint8_t> run_undone(cpu::MemoryMap& mem, Run run) {
  mem.arm_journal();
  run();
  const auto j = mem.take_journal();
  std::map<uint32_t, uint8_t> written;
  if (!j) return written;
  for (const cpu::UndoEntry& e : j->entries)
    for (uint32_t i = 0; i < e.len; ++i) written[e.addr + i] = mem.read_u8(e.addr + i).value_or(0);
  for (std::size_t k = j->entries.size(); k-- > 0;) {
    const cpu::UndoEntry& e = j->entries[k];
    for (uint32_t i = 0; i < e.len; ++i) (void)mem.write_u8(e.addr + i, j->bytes[e.offset + i]);
  }
  return written;
}

// The first address at which the two runs left different bytes, or none.
std::optional<uint32_t> memory_difference(const cpu::MemoryMap& mem, const std::map<uint32_t, uint8_t>& a,
                                          const std::map<uint32_t, uint8_t>& b) {
  const auto byte = [&](const std::map<uint32_t, uint8_t>& m, uint32_t addr) {
    const auto it = m.find(addr);
    return it != m.end() ? it->second : mem.read_u8(addr).value_or(0);
  };
  for (const auto* m : {&a, &b})
    for (const auto& [addr, v] : *m)
      if (byte(a, addr) != byte(b, addr)) return addr;
  return std::nullopt;
}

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

struct Tally {
  std::size_t modules = 0, loops = 0, planned = 0, built = 0, runs = 0, declines = 0, trip_runs = 0;
  std::size_t other_refusals = 0;
  uint64_t native_cycles = 0;
  double build_s = 0, compile_s = 0, run_s = 0;
  std::map<std::string, std::size_t> refused;
  std::vector<std::string> mismatches;
};

std::string compare(const Outcome& want, const Outcome& got, std::optional<uint32_t> memory) {
  if (!want.fault.empty()) return "the interpreter faulted: " + want.fault;
  if (got.exit != 0) return "native exit " + std::to_string(got.exit);
  for (unsigned r = 0; r < 64; ++r) {
    if (got.at_end[r] != want.at_end[r])
      return quimbo::test::reg_text(r) + " at the end: native " + translate::test::hex(got.at_end[r]) + ", interpreter " +
             translate::test::hex(want.at_end[r]);
    if (got.flushed[r] != want.flushed[r])
      return quimbo::test::reg_text(r) + " once landed: native " + translate::test::hex(got.flushed[r]) + ", interpreter " +
             translate::test::hex(want.flushed[r]);
  }
  if (got.ilc != want.ilc) return "ILC native " + std::to_string(got.ilc) + ", interpreter " + std::to_string(want.ilc);
  if (got.cycles != want.cycles)
    return "cycles native " + std::to_string(got.cycles) + ", interpreter " + std::to_string(want.cycles);
  if (memory) return "memory differs at " + translate::test::hex(*memory);
  return {};
}

void check_module(const std::filesystem::path& file, bool optimised, Tally& t) {
  const std::vector<uint8_t> bytes = quimbo::test::read_file(file);
  const std::string name = std::filesystem::relative(file, quimbo::test::fixtures_dir()).string();
  const auto elf = fxinspect::find_inner_elf(bytes);
  ASSERT_TRUE(elf.has_value()) << name;
  auto engine = emu::build_engine(bytes);
  ASSERT_TRUE(engine.has_value()) << name;
  ASSERT_TRUE(emu::map_effect_world(*engine, emu::module_flavour(bytes)).has_value()) << name;
  cpu::MemoryMap& mem = engine->memory;
  const std::vector<uint32_t> arena(emu::kArenaSize / 4, kScratchPointer);
  ASSERT_TRUE(mem.write_words(emu::kArenaBase, arena));
  mem.set_lenient(true);
  ++t.modules;
  const TranslateEnv env;
  std::vector<SpLoopLaunch> plans;
  for (uint32_t pc : launch_packets(*elf, mem)) {
    ++t.loops;
    auto plan = plan_sploop_launch(mem, pc, env);
    if (!plan) continue;
    ++t.planned;
    plans.push_back(std::move(*plan));
  }
  if (plans.empty()) return;
  quimbo::test::TestJit jit(quimbo::test::rig_helper_symbols(), !optimised);
  ASSERT_EQ(jit.error(), "");
  auto ctx = std::make_unique<llvm::LLVMContext>();
  auto mod = std::make_unique<llvm::Module>("sploops", *ctx);
  std::vector<std::pair<const SpLoopLaunch*, std::string>> built;
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  const auto lap = [&](double& into) {
    const auto now = Clock::now();
    into += std::chrono::duration<double>(now - t0).count();
    t0 = now;
  };
  for (const SpLoopLaunch& l : plans) {
    const TripHint hint{l.launch_pc, 1};
    const std::string fname = "loop" + std::to_string(built.size());
    const std::string err = build_node(*mod, fname, l, std::span(&hint, 1));
    if (!err.empty()) {
      // A family of lowerings still to come refuses a loop by design; anything else is counted
      // apart and must not happen.
      const auto family = err.find(" not lowered yet");
      if (family != std::string::npos) {
        ++t.refused["not lowered yet: " + err.substr(0, family).substr(err.rfind(": ", family) == std::string::npos ? 0 : err.rfind(": ", family) + 2)];
      } else {
        ++t.other_refusals;
        t.mismatches.push_back(name + " loop " + translate::test::hex(l.launch_pc) + " refused: " + err);
      }
      continue;
    }
    built.push_back({&l, fname});
  }
  if (built.empty()) return;
  lap(t.build_s);
  ASSERT_EQ(jit.add(std::move(ctx), std::move(mod)), "");
  for (const auto& [lp, fname] : built) ASSERT_NE(jit.lookup<Fn>(fname), nullptr);
  lap(t.compile_s);
  for (const auto& [lp, fname] : built) {
    const SpLoopLaunch& l = *lp;
    Fn* fn = jit.lookup<Fn>(fname);
    ASSERT_NE(fn, nullptr);
    ++t.built;
    const std::set<uint32_t> ilcs{0, 1, l.stages, l.stages + 37, 500};
    const bool one_trip = !substeady_trips(l, std::array{TripHint{l.launch_pc, 1}}).empty();
    for (uint32_t ilc : ilcs) {
      ++t.runs;
      const uint64_t launches = launch_count(l, ilc);
      // Every register points into the arena; those an MVC moves to ILC hold the count.
      cpu::CpuState regs;
      regs.regs.fill(kScratchPointer);
      translate::test::feed_ilc_moves(l, regs, ilc);
      const std::array<uint32_t, 64> in = regs.regs;
      Outcome got;
      const auto native_written = run_undone(mem, [&] { got = run_native(fn, l, mem, in, ilc); });
      const bool substeady = launches < l.stages;
      if (substeady && !(launches == 1 && one_trip)) {
        // Declined: the hook learns the pc and the count.
        ++t.declines;
        if (got.exit != kDecline || got.cycles != l.launch_pc || got.ilc != launches)
          t.mismatches.push_back(name + " loop " + translate::test::hex(l.launch_pc) + " ILC " + std::to_string(ilc) +
                                 ": no decline (exit " + std::to_string(got.exit) + ")");
        continue;
      }
      t.trip_runs += substeady;
      Outcome want;
      const auto interp_written = run_undone(mem, [&] { want = run_interp(l, mem, in, ilc); });
      t.native_cycles += got.cycles;
      const std::string m = compare(want, got, memory_difference(mem, interp_written, native_written));
      if (!m.empty())
        t.mismatches.push_back(name + " loop " + translate::test::hex(l.launch_pc) + " ILC " + std::to_string(ilc) + ": " + m +
                               " [" + translate::test::describe_plan(l) + "]");
    }
  }
  lap(t.run_s);
}

TEST(SploopEmit, EveryFixtureLoopRunsNativelyAsTheInterpreterRunsIt) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl");
  Tally t;
  const auto files = module_files();
  for (std::size_t k = 0; k < files.size(); k += kModuleStride) {
    // Every twentieth module is compiled as the product compiles, optimised (so that LLVM may
    // exploit any poison the emission leaves); the others quickly.
    check_module(files[k], k % (20 * kModuleStride) == 0, t);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("sploop nodes: %zu modules, %zu loops, %zu planned, %zu built, %zu runs (%zu sub-steady, %zu declined), "
              "%llu native cycles\n",
              t.modules, t.loops, t.planned, t.built, t.runs, t.trip_runs, t.declines,
              static_cast<unsigned long long>(t.native_cycles));
  std::printf("  seconds: emitting %.1f, compiling %.1f, running %.1f\n", t.build_s, t.compile_s, t.run_s);
  for (const auto& [tag, n] : t.refused) std::printf("  refused %-60s %zu\n", tag.c_str(), n);
  std::string first;
  for (std::size_t i = 0; i < std::min<std::size_t>(t.mismatches.size(), 20); ++i) first += "\n  " + t.mismatches[i];
  EXPECT_TRUE(t.mismatches.empty()) << t.mismatches.size() << " of " << t.runs << " runs disagree:" << first;
  EXPECT_EQ(t.other_refusals, 0u);
  EXPECT_GT(t.built, t.planned * 8 / 10);
}

// ---- the counts a chain publishes ---------------------------------------------------------

// The interpreter's run of `cycles` cycles from s and the packets it issued: every cycle of a
// running loop (launch to the end of its shadow code) and every other packet fetched, the idle
// cycles of a multi-cycle NOP not counted.
uint64_t interpret_packets(cpu::CpuState& s, cpu::MemoryMap& mem, uint64_t cycles, uint64_t loop_end,
                           std::string& fault) {
  cpu::ExecCensus census;
  const uint64_t end = s.cycle + cycles;
  uint64_t packets = 0;
  while (s.cycle < end) {
    cpu::commit_due_writes(s);
    packets += s.cycle < loop_end || (s.idle_cycles == 0 && s.prot_idle == 0);
    const cpu::StepResult r = cpu::step(s, mem, {census, false});
    if (r.is_fault()) {
      fault = r.fault().display();
      return packets;
    }
  }
  cpu::commit_due_writes(s);
  return packets;
}

std::string state_difference(const cpu::CpuState& want, const cpu::CpuState& got) {
  for (unsigned r = 0; r < 64; ++r)
    if (want.regs[r] != got.regs[r])
      return quimbo::test::reg_text(r) + ": native " + translate::test::hex(got.regs[r]) + ", interpreter " +
             translate::test::hex(want.regs[r]);
  if (want.pc != got.pc) return "pc native " + translate::test::hex(got.pc) + ", interpreter " + translate::test::hex(want.pc);
  const auto queue = [](const cpu::CpuState& s) {
    std::vector<std::tuple<uint64_t, unsigned, uint32_t>> q;
    for (const cpu::PendingWrite& p : s.pending) q.emplace_back(p.due, p.slot(), p.value);
    std::sort(q.begin(), q.end());
    return q;
  };
  if (queue(want) != queue(got)) return "writes in flight differ";
  return {};
}

// Chains of a real loop (the loop alone, and the loop with the region behind it) translated
// through the driver with sub-steady hints, run at short counts (one launch, stages - 1), at
// stages and above: every exit publishes the cycles it ran and the packets the interpreter
// steps over them, and leaves the interpreter's state. A short-count path ends before the
// loop's static count in the chain's node tables, so its counts come out of the tables' sums
// below zero unless the exit corrects them.
TEST(SploopEmit, ChainsWithALoopPublishTheInterpretersCountsAtEveryCount) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir() / "zdl");
  const auto files = module_files();
  std::size_t runs = 0, short_runs = 0, chains = 0;
  std::vector<std::string> bad;
  // A sample of the modules, two loops of each: every translation is its own compile.
  for (std::size_t k = 0; k < files.size(); k += 4 * kModuleStride) {
    const std::vector<uint8_t> bytes = quimbo::test::read_file(files[k]);
    const std::string name = std::filesystem::relative(files[k], quimbo::test::fixtures_dir()).string();
    const auto elf = fxinspect::find_inner_elf(bytes);
    auto engine = emu::build_engine(bytes);
    if (!elf || !engine || !emu::map_effect_world(*engine, emu::module_flavour(bytes))) continue;
    cpu::MemoryMap& mem = engine->memory;
    ASSERT_TRUE(mem.write_words(emu::kArenaBase, std::vector<uint32_t>(emu::kArenaSize / 4, kScratchPointer)));
    mem.set_lenient(true);
    const TranslateEnv env;
    std::vector<SpLoopLaunch> plans;
    for (uint32_t pc : launch_packets(*elf, mem)) {
      auto plan = plan_sploop_launch(mem, pc, env);
      if (plan && plan->stages >= 2 && plans.size() < 2) plans.push_back(std::move(*plan));
    }
    if (plans.empty()) continue;
    auto made = create_hook_jit({});
    ASSERT_TRUE(made) << made.error();
    Jit& jit = **made;
    for (const SpLoopLaunch& l : plans) {
      jit.substeady_hints = {{l.launch_pc, 1}, {l.launch_pc, l.stages - 1}};
      std::optional<Refusal> refusal;
      const auto after = scan_region(mem, l.resume_pc, env, std::nullopt, refusal);
      std::vector<std::vector<NodeRef>> shapes{{NodeRef{NodeRef::Kind::Sploop, nullptr, &l}}};
      // A loop whose shadow code branches cannot lead a chain (the drivers refuse it).
      bool branches = false;
      for (const auto* list : {&l.overlap, &l.tail})
        for (const PlannedPacket& p : *list)
          for (const PlannedSlot& slot : p.slots)
            branches = branches || std::holds_alternative<ExitBranch>(slot.exit) || std::holds_alternative<PendingBranch>(slot.exit);
      if (after && !branches) shapes.push_back({NodeRef{NodeRef::Kind::Sploop, nullptr, &l}, NodeRef{NodeRef::Kind::Linear, &*after, nullptr}});
      for (const std::vector<NodeRef>& nodes : shapes) {
        auto t = translate_nodes(jit, nodes, nullptr, nullptr, nullptr, nullptr, {}, false, nullptr);
        if (!t) continue;  // a lowering still to come, a boundary the chain refuses
        ++chains;
        for (uint32_t launches : {1u, l.stages - 1, l.stages, l.stages + 3}) {
          if (launches < l.delayed_launches) continue;
          const uint32_t ilc = launches - l.delayed_launches;
          const std::string where = name + " loop " + translate::test::hex(l.launch_pc) + " (" +
                                    std::to_string(nodes.size()) + " nodes) ILC " + std::to_string(ilc);
          cpu::CpuState s;
          s.regs.fill(kScratchPointer);
          translate::test::feed_ilc_moves(l, s, ilc);
          s.pc = l.launch_pc;
          s.ilc = ilc;
          JitContext jc{};
          for (unsigned r = 0; r < 32; ++r) {
            jc.a[r] = s.regs[cpu::reg_index(0, r)];
            jc.b[r] = s.regs[cpu::reg_index(1, r)];
          }
          jc.pc = s.pc;
          jc.ilc = s.ilc;
          jc.packet_budget = UINT64_MAX;
          std::vector<JournalEntry> journal(1 << 12);
          jc.journal = reinterpret_cast<uint64_t>(journal.data());
          jc.journal_capacity = static_cast<uint32_t>(journal.size());
          MemFault fault{};
          uint32_t exit = 0;
          const auto native_written = run_undone(mem, [&] { exit = run_translation(*t, jc, &mem, fault); });
          if (exit != 0) continue;  // a count the chain declines, a fault: nothing to count
          ++runs;
          short_runs += launches < l.stages;
          cpu::CpuState got = s.clone();
          commit_context_to_cpu(jc, got);
          const uint64_t advanced = got.cycle - s.cycle;
          cpu::CpuState want = s.clone();
          std::string interp_fault;
          uint64_t steps = 0;  // the interpreter's packets
          const uint64_t loop_end = s.cycle + launch_cycles(l, ilc);
          const auto interp_written =
              run_undone(mem, [&] { steps = interpret_packets(want, mem, advanced, loop_end, interp_fault); });
          if (!interp_fault.empty()) continue;
          const auto packets = packets_within_hook_width(*t, advanced, jc);
          std::string m;
          if (!packets) m = packets.error();
          else if (*packets != steps) m = "packets " + std::to_string(*packets) + ", interpreter " + std::to_string(steps);
          else if (translation_cycles(*t, advanced, jc) != advanced)
            m = "cycles " + std::to_string(translation_cycles(*t, advanced, jc)) + ", advanced " + std::to_string(advanced);
          else if (m = state_difference(want, got); m.empty()) {
            if (const auto at = memory_difference(mem, interp_written, native_written))
              m = "memory differs at " + translate::test::hex(*at);
          }
          if (!m.empty()) bad.push_back(where + ": " + m);
        }
      }
    }
  }
  std::printf("chains %zu, runs %zu (%zu at short counts), disagreeing %zu\n", chains, runs, short_runs, bad.size());
  std::string first;
  for (std::size_t i = 0; i < std::min<std::size_t>(bad.size(), 20); ++i) first += "\n  " + bad[i];
  EXPECT_TRUE(bad.empty()) << first;
  EXPECT_GT(short_runs, 20u / kModuleStride);
}

// ---- run-time limits and faults, on the core's copy loop ------------------------------------

constexpr uint32_t kSmallScratch = 0x20100000;
constexpr uint32_t kSmallScratchSize = 0x10000;

// sp_basic's loop (ii 1, 7 body cycles: a load, the add, a store through post-incremented
// pointers) with a scratch area for its pointers, compiled as a node.
struct CopyLoop {
  quimbo::test::C6xRun run;
  SpLoopLaunch plan;
  std::unique_ptr<quimbo::test::TestJit> jit;
  Fn* fn = nullptr;

  explicit CopyLoop(const std::map<std::string, const void*>& symbols = quimbo::test::rig_helper_symbols()) {
    const auto elf = quimbo::test::repo_fixtures_dir() / "c6x" / "sp_basic.elf";
    if (!quimbo::test::load_c6x_image(elf, run)) return;
    EXPECT_TRUE(run.mem.map_region(kSmallScratch, std::vector<uint8_t>(kSmallScratchSize, 0), true).has_value());
    auto p = plan_sploop_launch(run.mem, 0x0010001c, TranslateEnv{});
    if (!p) {
      ADD_FAILURE() << refusal_reason(p.error());
      return;
    }
    plan = std::move(*p);
    jit = std::make_unique<quimbo::test::TestJit>(symbols);
    auto ctx = std::make_unique<llvm::LLVMContext>();
    auto mod = std::make_unique<llvm::Module>("copy", *ctx);
    EXPECT_EQ(build_node(*mod, "copy", plan), "");
    EXPECT_EQ(jit->add(std::move(ctx), std::move(mod)), "");
    fn = jit->lookup<Fn>("copy");
  }

  // Copies from the scratch area's start to its middle.
  std::array<uint32_t, 64> registers() const {
    std::array<uint32_t, 64> in{};
    in[4] = kSmallScratch;                          // A4: source
    in[32 + 4] = kSmallScratch + kSmallScratchSize / 2;  // B4: destination
    in[32 + 3] = 0x00100040;                        // B3: where the loop returns
    return in;
  }
};

// A steady run is declined, with the pc and the count left for the hook, when its kernel trips
// exceed what the packet budget allows (budget / ii) or the per-run cap, and at any count whose
// trips do not fit 31 bits; otherwise it runs.
TEST(SploopEmit, KernelTripsAreBoundedByTheBudgetAndTheCap) {
  CopyLoop loop;
  ASSERT_NE(loop.fn, nullptr);
  const uint32_t st = loop.plan.stages, ii = loop.plan.ii;
  ASSERT_EQ(ii, 1u);
  const struct {
    uint64_t ilc;
    uint64_t budget;
    bool runs;
  } cases[] = {
      {st + 10, 10 * ii, true},
      {st + 10, 10 * ii - 1, false},
      {st, 0, true},  // no kernel trip needs no budget
      {st + 1, 0, false},
      {st + 1000, UINT64_MAX, true},
      {st + kMaxKernelTrips + 1, UINT64_MAX, false},
      {0x80000000u + st, UINT64_MAX, false},
      {0xFFFFFFFFu, UINT64_MAX, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("ILC " + std::to_string(k.ilc) + ", budget " + std::to_string(k.budget));
    const std::array<uint32_t, 64> in = loop.registers();
    Outcome got;
    const auto written = run_undone(loop.run.mem, [&] {
      got = run_native(loop.fn, loop.plan, loop.run.mem, in, static_cast<uint32_t>(k.ilc), k.budget);
    });
    if (!k.runs) {
      EXPECT_EQ(got.exit, kDecline);
      EXPECT_EQ(got.cycles, loop.plan.launch_pc) << "the decline's pc";
      EXPECT_EQ(got.ilc, static_cast<uint32_t>(k.ilc));
      EXPECT_TRUE(written.empty()) << "a declined run stored";
      continue;
    }
    Outcome want;
    const auto interp_written =
        run_undone(loop.run.mem, [&] { want = run_interp(loop.plan, loop.run.mem, in, static_cast<uint32_t>(k.ilc)); });
    EXPECT_EQ(compare(want, got, memory_difference(loop.run.mem, interp_written, written)), "");
    EXPECT_EQ(written.size(), 4 * (k.ilc));  // one word stored per launch
  }
}

// The loads of a run are counted; the one numbered `fault_at` faults. Calls made after the fault
// are counted apart.
struct LoadFaults {
  uint32_t seen = 0, fault_at = UINT32_MAX, after_fault = 0;
};
thread_local LoadFaults g_loads;

uint32_t faulting_load(void* mem, MemFault* f, uint32_t kind, uint32_t addr) {
  if (f->faulted != 0) ++g_loads.after_fault;
  if (g_loads.seen++ == g_loads.fault_at) {
    *f = {1, addr, 0};
    return 0;
  }
  return xl_load(mem, f, kind, addr);
}
void counting_store(void* mem, MemFault* f, uint32_t kind, uint32_t addr, uint32_t value) {
  if (f->faulted != 0) ++g_loads.after_fault;
  xl_store(mem, f, kind, addr, value);
}

// A load that faults in the prolog, the kernel or the epilog ends the run with the fault exit at
// the next test at the latest, the kernel's back edge: of 2000 launches, at most one trip's and
// the epilog's helper calls follow the fault, and none of those stores lands.
TEST(SploopEmit, AFaultInsideTheLoopStopsItAtTheBackEdge) {
  std::map<std::string, const void*> symbols = quimbo::test::rig_helper_symbols();
  symbols["xl_load"] = reinterpret_cast<const void*>(&faulting_load);
  symbols["xl_store"] = reinterpret_cast<const void*>(&counting_store);
  CopyLoop loop(symbols);
  ASSERT_NE(loop.fn, nullptr);
  const uint32_t st = loop.plan.stages;
  const uint32_t ilc = 2000;
  for (uint32_t fault_at : {0u, 3u, st + 5, 1000u, ilc - 2, ilc - 1}) {
    SCOPED_TRACE("load " + std::to_string(fault_at) + " faults");
    g_loads = LoadFaults{0, fault_at, 0};
    Outcome got;
    const auto written = run_undone(loop.run.mem, [&] {
      got = run_native(loop.fn, loop.plan, loop.run.mem, loop.registers(), ilc);
    });
    EXPECT_EQ(got.exit, kFault);
    // Up to the fault, one store per completed launch at most: its loads were all before it.
    EXPECT_LE(written.size(), 4u * fault_at);
    EXPECT_LE(g_loads.after_fault, 2u * st + 2) << "helper calls after the fault";
  }
}

// Once a load has raised the fault record the memory routines neither read nor write.
TEST(SploopEmit, MemoryRoutinesDoNothingOnceALoadFaulted) {
  cpu::MemoryMap mem;
  ASSERT_TRUE(mem.map_region(kSmallScratch, std::vector<uint8_t>(64, 0x5a), true).has_value());
  MemFault f{1, 0x1234, 0};
  xl_store(&mem, &f, 7, kSmallScratch, 0x01020304);
  xl_store_dw(&mem, &f, 1, kSmallScratch + 8, 1, 2);
  EXPECT_EQ(xl_load(&mem, &f, 4, kSmallScratch), 0u);
  EXPECT_EQ(xl_load_dw(&mem, &f, 1, kSmallScratch), 0u);
  for (uint32_t a = 0; a < 16; a += 4) EXPECT_EQ(mem.read_u32(kSmallScratch + a).value_or(0), 0x5a5a5a5au);
  EXPECT_EQ(f.address, 0x1234u) << "the faulted load's record stays";
  MemFault clear{};
  EXPECT_EQ(xl_load(&mem, &clear, 4, kSmallScratch), 0x5a5a5a5au);
}

}  // namespace
}  // namespace quimbo::translate
