/*
 * Condenses SPLOOP reload descriptors into comparable keys and counts how one native run leads to
 * the next, all in the caller's HookDiagnostics. A descriptor becomes a key, and the key becomes
 * the text stored with its first sighting. The transition census works on pairs, so runs must be
 * reported in the order they were committed.
 */
#include "emu/translate_hook/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>

namespace quimbo::emu {

VariantKey variant_key(const cpu::ReloadDescriptor& d) {
  VariantKey k;
  // A known exit takes precedence over an ended pass, so a descriptor with both gets phase 2.
  k.phase = d.exit_known ? 2 : uint8_t(d.pass_ended != 0);
  k.ii = d.ii;
  k.dyn = d.dynlen;
  k.fstg = d.fstgfcyc;
  // Clamped because the field is unsigned: with t 5 and last_launch 7 the difference would wrap to
  // a huge value instead of 0.
  k.ph = d.t > d.last_launch ? d.t - d.last_launch : 0;
  k.lip = d.run_len;
  k.prev = d.before_run;
  k.ahead = d.ahead;
  k.parked = uint8_t(d.parked != 0);
  k.refetch = uint8_t(d.landing_refetch);
  return k;
}

std::string variant_text(const VariantKey& k) {
  static constexpr const char* kPhases[] = {"ordinary", "reload-drain", "exit-drain"};
  std::string s = k.phase < 3 ? kPhases[k.phase] : "phase" + std::to_string(k.phase);
  const std::pair<const char*, uint32_t> fields[] = {{"-ii", k.ii},   {"-dyn", k.dyn},   {"-fstg", k.fstg},
                                                     {"-ph", k.ph},   {"-lip", k.lip},   {"-prev", k.prev},
                                                     {"-ahead", k.ahead}};
  for (const auto& [name, value] : fields) s += name + std::to_string(value);
  if (k.parked) s += "-parked";
  if (k.refetch) s += "-refetch";
  return s;
}

void record_variant(HookDiagnostics* diagnostics, const cpu::CpuState& cpu, const cpu::ReloadDescriptor& d) {
  if (!diagnostics) return;
  const VariantKey k = variant_key(d);
  // Checked before the state is cloned, so a repeated variant costs no copy and the first pc and
  // state are kept.
  if (diagnostics->variants.contains(k)) return;
  char pc[16];
  std::snprintf(pc, sizeof pc, "0x%x", cpu.pc);
  diagnostics->variants.emplace(k, VariantRecord{variant_text(k), pc, d.resume_in, cpu.clone()});
}

void note_transition(HookDiagnostics& d, const CommittedRun& run) {
  // After an exit at 0x140, a run entering there counts as chained only if it also follows
  // natively; otherwise it is loose. The first run has no predecessor and counts as neither.
  if (d.last_exit && run.follows_native && d.last_exit->exit_pc == run.entry_pc) {
    const LastNativeExit& p = *d.last_exit;
    ++d.chained[{p.entry_pc, run.entry_pc, p.pending, run.pending_captured, p.kind_code, run.kind_code, p.flagged}];
  } else if (d.last_exit) {
    const LastNativeExit& p = *d.last_exit;
    ++d.loose[{p.entry_pc, p.exit_pc, run.entry_pc, p.kind_code, run.kind_code, run.steps_since_native}];
  }
  // A run leaves at most the context's pending slots in flight, far below 256.
  if (run.pending_left >= 256) {
    // The depth is narrowed to a byte below, where 256 would be stored as 0.
    std::fprintf(stderr, "generated pending depth exceeds transition census width\n");
    std::abort();
  }
  // Replaced only after counting, which still reads the previous exit.
  d.last_exit = LastNativeExit{run.entry_pc, run.exit_pc, uint8_t(run.pending_left), run.kind_code, run.branch_free};
}

}  // namespace quimbo::emu
