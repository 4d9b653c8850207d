/*
 * Runs host services on the firmware's own routines, interpreted on an engine's private world, and
 * reports failure so that the caller can compute its own answer. A plain service goes through
 * resolve, which picks and caches an address, to run_fw_body. A window service looks its routine
 * up directly and copies bytes in and out around the same run. The divide route is a plain call to
 * service 39 on a scratch processor state. Both kinds of call take the world's in_use mark before
 * touching the world, so a nested request falls back, and each ends in one count, real body or
 * fallback.
 */
#include "emu/firmware/fw_service.hpp"

#include <x86intrin.h>

#include <bit>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "cpu/interp/step.hpp"
#include "emu/config.hpp"
#include "emu/engine/engine.hpp"
#include "emu/harness/harness.hpp"
#include "emu/firmware/fw_world.hpp"
#include "emu/levers.hpp"

namespace quimbo::emu {

namespace {

// Indexes into one flat register array: the A registers start at 0 and the B registers at 32, so
// B3 is 32 + 3 = 35 and B15 is 32 + 15 = 47.
constexpr unsigned A4 = 4, A5 = 5, A6 = 6, A8 = 8, B3 = 35, B4 = 36, B6 = 38, B8 = 40, B14 = 46, B15 = 47;
constexpr std::uint64_t kFwStepBudget = 200'000;
constexpr std::uint32_t kPcSlack = 256;  // a pc this far past a code range still counts as inside
// The window is 64 KiB either side of the initial B15: 0x1181CE78 gives 0x1180CE78 up to, but not
// including, 0x1182CE78. report_zero_reads leaves out zero reads that fall inside it.
constexpr std::uint32_t kStackWindowLo = kFwStackTop - 0x10000;
constexpr std::uint32_t kStackWindowHi = kFwStackTop + 0x10000;
constexpr std::size_t kZeroReadLines = 32;

// One record per thread, so count_fallback updates it without a lock. It adds up over all the
// worlds and engines the thread serves.
ServiceState& thread_record() {
  thread_local ServiceState record;
  return record;
}

// The window as its words read from the module's memory, one item per started word, an
// unreadable word shown as 0: "0x{:08x}={}" items separated by one space.
std::string window_words(const cpu::MemoryMap& memory, std::uint32_t address, std::uint32_t length) {
  std::string out;
  // The offset has 64 bits because a 32-bit one could wrap to 0 and never reach a length near
  // 2^32. A partial last word is shown whole: a length of 6 gives items at +0 and +4.
  for (std::uint64_t off = 0; off < length; off += 4) {
    const std::uint64_t a = std::uint64_t(address) + off;
    std::uint32_t w = 0;
    // A word that would cross 2^32 is not read and stays 0, like an unreadable one.
    if (a + 4 <= (std::uint64_t(1) << 32)) w = memory.read_u32(std::uint32_t(a)).value_or(0);
    char item[48];
    std::snprintf(item, sizeof item, "%s0x%08x=%g", off ? " " : "", w, double(std::bit_cast<float>(w)));
    out += item;
  }
  return out;
}

// Holds the world's in-use mark for the length of one service call.
class WorldUse {
 public:
  // The mark is set and cleared without looking at its old value, so create this only after in_use
  // was seen to be false. A second one on the same world would clear the mark while the outer call
  // still runs.
  explicit WorldUse(FwWorld& w) : w_(w) { w_.in_use = true; }
  ~WorldUse() { w_.in_use = false; }
  WorldUse(const WorldUse&) = delete;
  WorldUse& operator=(const WorldUse&) = delete;

 private:
  FwWorld& w_;
};

bool in_code(const FwWorld& w, std::uint32_t pc) {
  for (const auto& [start, end] : w.code_ranges) {
    // The slack applies after the end only: a range ending at 0xC0010000 accepts a pc up to
    // 0xC00100FF. The sum is taken in 64 bits and then capped, since a range near the top would
    // otherwise wrap to a tiny limit and reject its own code.
    const std::uint64_t limit = std::min<std::uint64_t>(std::uint64_t(end) + kPcSlack, 0xFFFFFFFFu);
    if (pc >= start && pc < limit) return true;
  }
  return false;
}

bool in_ranges(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges, std::uint32_t a) {
  for (const auto& [start, end] : ranges)
    if (a >= start && a < end) return true;
  return false;
}

// A routine address taken from the firmware image, checked before anything jumps to it: it
// must lie inside one of the image's segments.
std::optional<std::uint32_t> body_routine(const FwWorld& w, std::uint32_t index) {
  const auto it = w.body->state.find(index);
  // The test uses the body's own ranges, without slack, and not the world's code_ranges, which
  // also grow by the entry wrappers.
  if (it == w.body->state.end() || !in_ranges(w.body->ranges, it->second)) return std::nullopt;
  return it->second;
}

// The entry wrapper of a routine: each instruction its own execute packet; it clears every
// register but A4, B4, B3, A10..A15, B10..B15 and B1, then branches to the routine through B1.
std::array<std::uint32_t, kFwWrapperBytes / 4> wrapper_words(std::uint32_t routine) {
  // 51 of the 56 words are filled. The rest stay zero, which is the encoding of NOP.
  std::array<std::uint32_t, kFwWrapperBytes / 4> w{};
  std::size_t n = 0;
  // The 16-bit constant sits in bits 7..22 of both words. For routine 0xC0012340 the low half
  // 0x2340 gives 0x0091A02A and the high half 0xC001 gives 0x00E000EA. MVK sign-extends its
  // constant over the whole register, so MVKH must come second to set the upper half.
  w[n++] = ((routine & 0xFFFF) << 7) | 0x0080002A;         // MVK .S2 low half, B1
  w[n++] = ((routine >> 9) & ~std::uint32_t{0x7F}) | 0x0080006A;  // MVKH .S2 high half, B1
  for (std::uint32_t r : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u}) w[n++] = (r << 23) | 0x28;
  for (std::uint32_t r = 16; r < 32; ++r) w[n++] = (r << 23) | 0x28;  // MVK .S1 0, An
  // B1 is left out because it holds the branch target, B3 because it holds the return address, and
  // B4 because it carries an argument.
  for (std::uint32_t r : {0u, 2u, 5u, 6u, 7u, 8u, 9u}) w[n++] = (r << 23) | 0x2A;
  for (std::uint32_t r = 16; r < 32; ++r) w[n++] = (r << 23) | 0x2A;  // MVK .S2 0, Bn
  w[n++] = 0x0084A362;  // BNOP .S2 B1, 5; the rest stays NOP
  return w;
}

std::optional<std::uint32_t> wrapper_address(std::uint32_t index) {
  for (const auto& [i, a] : kFwWrappers)
    if (i == index) return a;
  return std::nullopt;
}

// The address to call for service INDEX, resolved once per world.
std::optional<std::uint32_t> resolve(FwWorld& w, std::uint32_t index) {
  // Service numbers index the state table; nothing beyond it can have a routine.
  if (index >= kFwStateCount) return std::nullopt;
  // Both outcomes are remembered, a missing routine as kNoRoutine, so the state table is searched
  // once per index. This stays valid because the body never changes during the world's life.
  if (index < w.routine_cache.size() && w.routine_cache[index] != 0) {
    if (w.routine_cache[index] == kNoRoutine) return std::nullopt;
    return w.routine_cache[index];
  }
  if (w.routine_cache.size() <= index) w.routine_cache.resize(index + 1, 0);
  const auto routine = body_routine(w, index);
  if (!routine) {
    w.routine_cache[index] = kNoRoutine;
    return std::nullopt;
  }
  std::uint32_t target = *routine;
  if (const auto at = wrapper_address(index)) {
    if (const auto it = w.wrappers.find(index); it != w.wrappers.end()) {
      target = it->second;
    } else {
      // If a write fails, the target stays the routine's own address, and the service then runs
      // without having its registers cleared first.
      const auto words = wrapper_words(*routine);
      bool written = true;
      for (std::size_t i = 0; i < words.size() && written; ++i)
        written = w.memory.write_u32(*at + 4 * std::uint32_t(i), words[i]).has_value();
      if (written) {
        // The range is added only once all words are in place. run_fw_body checks each pc against
        // code_ranges, and this entry is what lets it start at the wrapper.
        w.code_ranges.emplace_back(*at, *at + kFwWrapperBytes);
        w.wrappers[index] = *at;
        target = *at;
      }
    }
  }
  w.routine_cache[index] = target;
  return target;
}

std::string step_trace_line(const cpu::CpuState& c,
                            const std::optional<std::vector<std::pair<char32_t, std::uint64_t>>>& regs) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "step 0x%08x |", c.pc);
  std::string line = buf;
  if (regs) {
    for (const auto& [letter, num] : *regs) {
      const bool a = letter == U'A';
      // Only the low five bits of the number count, so a B register given as 35 is shown as B3. A
      // letter other than A selects the B side.
      const unsigned n = unsigned(num & 31);
      std::snprintf(buf, sizeof buf, " %c%u=%08x", a ? 'A' : 'B', n, c.regs[cpu::reg_index(a ? 0 : 1, n)]);
      line += buf;
    }
    return line;
  }
  char rest[160];
  std::snprintf(rest, sizeof rest, " A3=%08x A4=%08x A5=%08x A6=%08x A7=%08x A8=%08x | B4=%08x B5=%08x B6=%08x",
                c.regs[3], c.regs[4], c.regs[5], c.regs[6], c.regs[7], c.regs[8], c.regs[B4], c.regs[B4 + 1],
                c.regs[B6]);
  return line + rest;
}

using ZeroReadTable = std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>, std::uint64_t>;

void report_zero_reads(const FwWorld& w, std::uint32_t entry, const ZeroReadTable& table) {
  ZeroReadTable boot, context;
  // Each key is a distinct (pc, address, width), so the sizes printed below count places, not
  // reads: a loop that reads one address 100 times from one pc is a single line with count=100.
  // Keys outside the stack window are split by whether the address lies in a code range.
  for (const auto& [key, count] : table) {
    const std::uint32_t addr = std::get<1>(key);
    if (addr >= kStackWindowLo && addr < kStackWindowHi) continue;
    (in_ranges(w.code_ranges, addr) ? boot : context)[key] = count;
  }
  if (!boot.empty()) {
    std::fprintf(stderr, "fw-body[0x%08x] boot-state zero-reads (image globals BOOT would set): %zu\n", entry,
                 boot.size());
    std::size_t n = 0;
    for (const auto& [key, count] : boot) {
      if (n++ == kZeroReadLines) break;
      const auto [pc, addr, width] = key;
      // The live value is read now, after the run, so it can differ from the zero that the routine
      // saw if something wrote there later.
      std::fprintf(stderr, "  pc=0x%08x addr=0x%08x len=%u count=%llu live=0x%08x\n", pc, addr, unsigned(width),
                   static_cast<unsigned long long>(count), w.memory.read_u32(addr).value_or(0));
    }
    if (boot.size() > kZeroReadLines) std::fprintf(stderr, "  ... %zu more\n", boot.size() - kZeroReadLines);
  }
  if (context.empty()) {
    std::fprintf(stderr, "fw-body[0x%08x] context-zero-reads: none (%zu total including stack/image)\n", entry,
                 table.size());
    return;
  }
  std::fprintf(stderr, "fw-body[0x%08x] context-zero-reads: %zu candidate(s) (%zu total including stack/image):\n",
               entry, context.size(), table.size());
  std::size_t n = 0;
  for (const auto& [key, count] : context) {
    if (n++ == kZeroReadLines) break;
    const auto [pc, addr, width] = key;
    std::fprintf(stderr, "  pc=0x%08x addr=0x%08x len=%u count=%llu\n", pc, addr, unsigned(width),
                 static_cast<unsigned long long>(count));
  }
  if (context.size() > kZeroReadLines) std::fprintf(stderr, "  ... %zu more\n", context.size() - kZeroReadLines);
}

}  // namespace

void count_fallback(ServiceState& state, std::uint32_t index) {
  ++state.fallback_total;
  ++state.fallbacks[index];
  ServiceState& t = thread_record();
  ++t.fallback_total;
  ++t.fallbacks[index];
}

void count_real_body(ServiceState& state, std::uint32_t index) {
  ++state.real_total;
  if (emu_config_count_real_bodies()) ++state.real_by_index[index];
}

const ServiceState& thread_fallbacks() { return thread_record(); }

// Success is recognised by address alone: B3 starts as the return sentinel, so the routine's final
// branch through B3 brings pc there. A failed run changes none of CALLER's registers, but what it
// wrote to the world's memory stays.
bool run_fw_body(FwWorld& world, cpu::CpuState& caller, std::uint32_t entry, bool diagnose, ServiceState& state) {
  const bool profile = levers().profile_calls;
  const std::uint64_t t0 = profile ? __rdtsc() : 0;

  // A fresh core: nothing of the previous routine survives (pipeline, loop buffer, control
  // registers) but its decoded packets, which stay valid: the memory's code epoch moves, and the
  // decode cache drops them, whenever bytes that were decoded as code change.
  cpu::CpuState fresh;
  fresh.decode_cache = std::move(world.cpu.decode_cache);
  fresh.decode_front = std::move(world.cpu.decode_front);
  fresh.decode_epoch = world.cpu.decode_epoch;
  world.cpu = std::move(fresh);
  cpu::CpuState& c = world.cpu;
  // CALLER must not be the world's own cpu, which was replaced just above. B3, B14 and B15 are set
  // after this copy because the caller's values for them belong to the module's machine, not to
  // this one.
  c.regs = caller.regs;
  c.pc = entry;
  c.regs[B3] = cpu::kReturnSentinel;
  c.regs[B14] = kFwDataPage;
  c.regs[B15] = kFwStackTop;
  world.memory.set_zero_read_log(diagnose);

  const bool census_stepping = emu_config_census_steps();
  const bool trace = emu_config_trace_steps();
  const auto trace_regs = trace ? emu_config_trace_registers() : std::nullopt;

  cpu::ExecCensus census;
  ZeroReadTable zero_reads;
  std::uint64_t steps = 0;
  bool returned = false;
  char reason[96] = "";
  for (;;) {
    // Results and branches due now land first, so that a return is seen before the next step.
    cpu::commit_due_writes(c);
    if (trace && c.pc != cpu::kReturnSentinel) std::fprintf(stderr, "%s\n", step_trace_line(c, trace_regs).c_str());
    const std::uint32_t pc = c.pc;
    if (pc == cpu::kReturnSentinel) {
      returned = true;
      break;
    }
    // Tested after the sentinel, so a routine whose return lands right after step 200,000 still
    // counts as returned.
    if (steps >= kFwStepBudget) {
      std::snprintf(reason, sizeof reason, "budget %llu steps exhausted", static_cast<unsigned long long>(kFwStepBudget));
      break;
    }
    if (pc == 0) {
      std::snprintf(reason, sizeof reason, "null branch (pc=0) after %llu step(s)", static_cast<unsigned long long>(steps));
      break;
    }
    if (!in_code(world, pc)) {
      std::snprintf(reason, sizeof reason, "off-segment pc=0x%08x after %llu step(s)", pc,
                    static_cast<unsigned long long>(steps));
      break;
    }
    // The translation hook would be offered this packet boundary here; none exists yet.
    const auto r = census_stepping ? cpu::step_checked(c, world.memory, census) : cpu::step_strict(c, world.memory);
    if (!r) {
      std::snprintf(reason, sizeof reason, "fault at pc=0x%08x after %llu step(s)", pc,
                    static_cast<unsigned long long>(steps));
      break;
    }
    // Only step_checked is given the census, so with strict stepping this list stays empty and the
    // test never fires.
    if (!census.unimplemented.empty()) {
      std::snprintf(reason, sizeof reason, "undecodable word at pc=0x%08x after %llu step(s)", pc,
                    static_cast<unsigned long long>(steps));
      break;
    }
    if (diagnose) {
      auto& log = world.memory.probe_log().zero_reads;
      // The pc was taken before the step, and the log is emptied after each one, so a read is
      // charged once, to the packet that made it.
      for (const cpu::ZeroRead& z : log) ++zero_reads[{pc, z.addr, z.width}];
      log.clear();
    }
    ++steps;
  }
  if (returned) {
    // A result still in its delay slots at the return, such as that of a late load, has to land
    // before A4, A5 and B4 are read.
    cpu::flush_pending_writes(c);
    caller.regs[A4] = c.regs[A4];
    world.ret_a5 = c.regs[A5];
    world.ret_b4 = c.regs[B4];
  }
  world.memory.set_zero_read_log(false);
  state.steps_total += steps;
  if (profile) state.run_ticks += __rdtsc() - t0;
  if (diagnose) {
    if (!returned) std::fprintf(stderr, "fw-body[0x%08x] fell back: %s\n", entry, reason);
    report_zero_reads(world, entry, zero_reads);
  }
  return returned;
}

bool call_fw_service(FwWorld* world, cpu::CpuState& cpu, std::uint32_t index, ServiceState& state) {
  const bool tracing = emu_config_trace_services();
  std::optional<std::uint32_t> target;
  if (world && !world->in_use) {
    WorldUse use(*world);
    target = resolve(*world, index);
    if (target) {
      // The trace shows the routine's address from the state table, while the run may start at its
      // entry wrapper. The lookup cannot throw: resolve gives an address only for an index the
      // table holds.
      const std::uint32_t listed = world->body->state.at(index);
      if (tracing) {
        std::fprintf(stderr, "fw-body[state[%u]=0x%08x] IN  A4=0x%08x A6=0x%08x A8=0x%08x B4=0x%08x\n", index, listed,
                     cpu.regs[A4], cpu.regs[A6], cpu.regs[A8], cpu.regs[B4]);
      }
      const bool returned = run_fw_body(*world, cpu, *target, tracing, state);
      if (tracing) {
        std::fprintf(stderr, "fw-body[state[%u]=0x%08x] OUT A4=0x%08x (%s)\n", index, listed, cpu.regs[A4],
                     returned ? "real body" : "stub fallback");
      }
      if (returned) {
        count_real_body(state, index);
        return true;
      }
    }
  }
  // Reached with no world, a busy world, no routine or a failed run. The registers in CPU are then
  // as the caller left them, because run_fw_body writes A4 only after a return.
  count_fallback(state, index);
  if (tracing && !target) std::fprintf(stderr, "fw-body[state[%u]] OUT (slot/image absent; stub fallback)\n", index);
  return false;
}

std::optional<std::uint32_t> firmware_divide_route(std::uint32_t a, std::uint32_t b) {
  const std::shared_ptr<FwWorld> world = current_fw_world();
  const std::shared_ptr<ServiceState> state = current_service_state();
  if (!world || !state) return std::nullopt;
  thread_local bool scratch_busy = false;
  // Holds a separate state for a division that starts while another on this thread still uses the
  // scratch one. Sharing it would overwrite the outer call's operands and result.
  std::optional<cpu::CpuState> own;
  cpu::CpuState& cpu = scratch_busy ? own.emplace() : emu_tls_state_init();
  // Read before the flag is set below, so that only the call that took the scratch state releases
  // it.
  const bool took_scratch = !scratch_busy;
  scratch_busy = true;
  cpu.regs[A4] = a;
  cpu.regs[B4] = b;
  const bool real = call_fw_service(world.get(), cpu, kFwDivideIndex, *state);
  if (took_scratch) scratch_busy = false;
  if (!real) return std::nullopt;
  return cpu.regs[A4];
}

bool run_window_service(FwWorld* world, cpu::CpuState& cpu, cpu::MemoryMap& memory, std::uint32_t number,
                        std::uint32_t address, std::uint32_t length, ServiceState& state) {
  const bool tracing = emu_config_trace_services();
  std::optional<std::uint32_t> routine;
  if (world && !world->in_use) {
    WorldUse use(*world);
    // Looked up directly and not through resolve, because an entry wrapper would clear A6, A8, B6
    // and B8 before the routine could read them.
    routine = body_routine(*world, number);
    if (routine) {
      if (tracing) {
        std::fprintf(stderr,
                     "fw-body[state[%u]=0x%08x] IN  A4=0x%08x A6=0x%08x A8=0x%08x B4=0x%08x B6=0x%08x B8=0x%08x "
                     "(window out=0x%08x len=%u)\n",
                     number, *routine, cpu.regs[A4], cpu.regs[A6], cpu.regs[A8], cpu.regs[B4], cpu.regs[B6],
                     cpu.regs[B8], address, length);
      }
      // The window's pages, in 64 bits so that a window near the top cannot wrap.
      const std::uint64_t end = std::uint64_t(address) + length;
      // The window is widened to whole 4 KiB pages: address 0x80001FFC with length 8 ends at
      // 0x80002004, so lo is 0x80001000 and hi is 0x80003000, two pages.
      const std::uint32_t lo = address & ~0xFFFu;
      const std::uint64_t hi = std::min<std::uint64_t>((end + 0xFFF) & ~std::uint64_t{0xFFF}, std::uint64_t(1) << 32);
      bool ready = end <= (std::uint64_t(1) << 32);
      if (ready && !world->memory.range_mapped(lo, hi - lo)) ready = world->memory.map_zeroed(lo, hi - lo).has_value();
      if (ready) {
        // Copied afresh on each call, since the world's memory still holds what earlier runs left
        // there. A byte the module cannot read arrives as 0.
        for (std::uint32_t i = 0; i < length; ++i)
          (void)world->memory.write_u8(address + i, memory.read_u8(address + i).value_or(0));
        if (run_fw_body(*world, cpu, *routine, tracing, state)) {
          // Whole words go back first, then the last one to three bytes singly: a length of 10
          // copies words at +0 and +4 and bytes at +8 and +9. This happens only after a return, so
          // a failed run leaves the module's memory as it was.
          std::uint32_t off = 0;
          for (; std::uint64_t(off) + 4 <= length; off += 4)
            if (const auto v = world->memory.read_u32(address + off)) (void)memory.write_u32(address + off, *v);
          for (; off < length; ++off)
            if (const auto v = world->memory.read_u8(address + off)) (void)memory.write_u8(address + off, *v);
          count_real_body(state, number);
          if (tracing) {
            std::fprintf(stderr, "fw-body[state[%u]=0x%08x] OUT window=[%s] (real body)\n", number, *routine,
                         window_words(memory, address, length).c_str());
          }
          return true;
        }
      }
    }
  }
  count_fallback(state, number);
  if (tracing) {
    // A routine that was found but did not finish is told apart here from a slot that gave none.
    // Either way the window printed is the module's own, without firmware results.
    if (routine) {
      std::fprintf(stderr, "fw-body[state[%u]=0x%08x] OUT window=[%s] (stub fallback)\n", number, *routine,
                   window_words(memory, address, length).c_str());
    } else {
      std::fprintf(stderr, "fw-body[state[%u]] OUT window=[%s] (slot/image absent; stub fallback)\n", number,
                   window_words(memory, address, length).c_str());
    }
  }
  return false;
}

}  // namespace quimbo::emu
