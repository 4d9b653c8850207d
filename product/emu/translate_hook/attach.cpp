/*
 * Gives an engine its translation hook or takes it away, and passes boundaries, step counts and
 * figures between the two. An engine without a hook is a normal state: offers come back unhandled,
 * notes are dropped and figures are zero, so callers need no test of their own.
 */
#include "emu/translate_hook/attach.hpp"

#include "emu/levers.hpp"
#include "emu/translate_hook/boundary.hpp"
#include "emu/translate_hook/hook.hpp"

namespace quimbo::emu {

void install_translate_hook(Engine& engine, bool verify, bool census) {
  HookSettings settings = HookSettings::from(levers());
  // The argument can switch census mode on, but a false one does not switch off what the levers
  // ask for.
  settings.census = settings.census || census;
  engine.hook = new_translate_hook(settings, verify, default_jit_factory());
  engine.hook_decided = true;
  engine.hook_env_set = false;
}

void remove_translate_hook(Engine& engine) {
  engine.hook.reset();
  // Stays decided, so that the harness does not make a new hook in place of the dropped one.
  engine.hook_decided = true;
}

bool offers_boundary(const Engine& engine, const cpu::CpuState& cpu) {
  return engine.hook && hook_offers(*engine.hook, cpu);
}

BoundaryResult offer_boundary(Engine& engine, cpu::CpuState& cpu, cpu::MemoryMap& memory, uint64_t budget,
                              uint64_t room, const cpu::RunStops& stops) {
  if (!engine.hook) return {};
  const BoundaryOutcome o = translate_hook_at_boundary(*engine.hook, cpu, memory, budget, ChainLimits{room, stops});
  return {o.handled, o.packets, o.step_next};
}

void note_interpreted_steps(Engine& engine, uint64_t steps) {
  if (!engine.hook) return;
  uint32_t& n = engine.hook->steps_since_native;
  // The sum is taken in 64 bits and held at the 32-bit maximum: 0xFFFFFFF0 + 0x20 gives
  // 0xFFFFFFFF, not 0x10.
  n = uint32_t(std::min<uint64_t>(uint64_t(n) + steps, 0xFFFFFFFFu));
}

HookFigures hook_figures(const TranslateHook* h) {
  if (!h) return {};
  uint64_t pending = h->hot_job ? 1 : 0;
  // A map entry may hold no translation, hence the null test before its flag is read.
  for (const TranslationMap& map : h->translation_maps)
    for (const auto& [pc, entries] : map)
      for (const MapEntry& m : entries) pending += m.translation && m.translation->hot_wanted;
  // The values are matched to the HookFigures fields by position, so their order must follow the
  // struct.
  return {h->call_cycles,   h->native_cycles, h->native_packets, h->native_runs, h->translations_made,
          h->translations_reused, h->translations_from_disk, h->lookup_hits, h->lookup_misses,
          h->request_ns, h->translated_pcs.size(),
          h->verifier.counts.mismatches, h->native_launches, h->interpreted_launches, h->hot_compiles, pending};
}

// The hook keeps ownership; the pointer must not be used after the hook is dropped or replaced.
const HookDiagnostics* hook_diagnostics(const TranslateHook* h) { return h ? h->diagnostics.get() : nullptr; }

const HookDiagnostics* hook_diagnostics(const Engine& engine) { return hook_diagnostics(engine.hook.get()); }

HookFigures hook_figures(const Engine& engine) { return hook_figures(engine.hook.get()); }

void note_call_cycles(Engine& engine, uint64_t cycles, uint64_t interpreted_launches) {
  if (!engine.hook) return;
  engine.hook->call_cycles += cycles;
  engine.hook->interpreted_launches += interpreted_launches;
}

}  // namespace quimbo::emu
