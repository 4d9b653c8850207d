// The translation verifier of a verifying hook. At a boundary whose translation was found, the
// hook does not commit the translation: verify_translation runs its code on a copy of the memory
// with a fresh context, replays the interpreter from the same entry on copies of the CPU and the
// memory, compares the two end states field by field and reports what differs, one block of
// lines per mismatching run ("translate-verify MISMATCH region ..."). The live CPU and memory are
// never changed; the hook's exit bookkeeping sees a finished native run as it would a real one.
//
// Nothing here stops the program on what the code under test produced: a count outside its range
// is reported as a mismatch. A failed write of the report is ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/mem/memory_map.hpp"
#include "cpu/pipeline/sploop_passes.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/translate_hook/hook.hpp"
#include "translate/run/context.hpp"

namespace quimbo::emu {

// The entry a translation is verified from, as the boundary prepared it.
struct VerifyEntry {
  EntryShape shape;
  EntryPendingShape pending;             // the captured writes in flight, with their values
  std::optional<CarriedBranch> branch;   // a queued branch the translation takes over
  uint64_t budget = 0;                   // the steps the boundary still allows
  bool in_sploop_drain = false;          // a plain entry inside a drained SPLOOP
};

// `cpu` and `memory` are left as they were. Where the memory carries no instrumentation that an
// access would feed (lenient probes, an armed journal or store log, watches), both runs are made
// on the live memory with its undo journal armed and every byte they wrote is put back, so that
// a verification costs what the two runs cost; otherwise each runs on its own copy. The CPU's
// decode cache is lent to the interpreter's replay and given back (with what it decoded).
void verify_translation(TranslateHook& hook, cpu::CpuState& cpu, cpu::MemoryMap& memory,
                        const TranslationRef& translation, const VerifyEntry& entry);

// The SPLOOP state after a native run of a reload-fire whose tail runs without a cruise: passes
// of (fire, `window` cycles, park of `park` cycles) as many as `advance` covers, each fired and
// parked on `cpu` in turn from `first`. False when the state is not what the passes expect, when
// the advance covers no pass, or when a count it forms leaves 32 bits (the cycles still to come
// after a pass are a product of the pass count); `cpu` may then be partly published.
bool publish_cruiseless_tail(cpu::CpuState& cpu, const cpu::FireRecord& first, uint32_t fire_rel, uint32_t park,
                             uint32_t window, uint64_t advance, bool stage_guard);

// ---- comparison and report --------------------------------------------------------------------

// The native side of a comparison: the context the run left and the CPU the hook would commit
// (with the SPLOOP state published; its loop fields are compared only for SPLOOP shapes).
struct NativeEnd {
  const translate::JitContext& ctx;
  const cpu::CpuState* sploop_state = nullptr;  // present for SPLOOP shapes
};

// The bytes a run wrote into the entry memory: their values after it and before it.
struct WrittenBytes {
  std::map<uint32_t, uint8_t> after, before;
};

// The memory each side ended with: its own copy, or what it wrote into the entry memory.
struct MemoryEnds {
  const cpu::MemoryMap* native = nullptr;
  const cpu::MemoryMap* interp = nullptr;
  const WrittenBytes* native_writes = nullptr;
  const WrittenBytes* interp_writes = nullptr;
};

// One line per difference, in a fixed order: registers, cycle, exit pc, the loop state, the
// writes and the branches in flight, memory.
std::vector<std::string> compare_end_states(const TranslateHook& hook, const translate::Translation& t,
                                            const cpu::CpuState& entry_cpu, const cpu::MemoryMap& entry_memory,
                                            const NativeEnd& native, const cpu::CpuState& interp,
                                            const MemoryEnds& memory, bool in_sploop_drain,
                                            const std::optional<CarriedBranch>& carried);

// Writes the mismatch block for `lines` (none: counts an equal verification and writes nothing)
// and files the entry pc as reported; an already reported pc gets at most 12 lines.
void write_verify_report(TranslateHook& hook, const translate::Translation& t, const cpu::CpuState& entry_cpu,
                         const translate::JitContext& ctx, const std::vector<std::string>& lines,
                         std::span<const uint32_t> replay_path);

// The guest addresses (at most 8) of the aligned little-endian words equal to `value`.
std::vector<uint32_t> find_value_in_memory(std::span<const cpu::MappingSnapshot> snapshots, uint32_t value);

// The replay path as runs of equal pcs: "0x00001000x3 0x00001020", the middle elided past 64 runs.
std::string replay_path_text(std::span<const uint32_t> path);

// Writes `text` where the hook's report goes; a failed write is ignored.
void write_verify_text(const TranslateHook& hook, std::string_view text);

// printf into a string, for the verifier's report lines.
std::string verify_format(const char* f, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quimbo::emu
