#include "emu/harness/audio_translation.hpp"

#include <set>
#include <string_view>

#include "emu/levers.hpp"
#include "emu/math/kernels.hpp"
#include "emu/translate_hook/attach.hpp"
#include "emu/translate_hook/hook.hpp"

namespace quimbo::emu {
namespace {

// The host services translated code may call directly, by host-call name: the calling form and
// routine, and those used when the engine's firmware world answers the service.
struct BindingRow {
  std::string_view name;
  uint8_t kind;
  const void* handler;
  bool routed;  // the firmware world may answer it
  uint8_t routed_kind;
  const void* routed_handler;
};

const BindingRow kBindingRows[] = {
    {"callback_ctx39_div", 1, reinterpret_cast<const void*>(&counted_divf), true, 1,
     reinterpret_cast<const void*>(&routed_divf)},
    {"callback_ctx40", 0, reinterpret_cast<const void*>(&counted_exp), false, 0, nullptr},
};

std::vector<JitBinding> build_bindings(const Engine& e, const Levers& l) {
  std::vector<JitBinding> out;
  // The firmware layer gives an engine its division route together with a world that runs it.
  const bool world_routes = e.fw_world && e.divide_route;
  for (const BindingRow& row : kBindingRows) {
    uint8_t kind = row.kind;
    const void* handler = row.handler;
    if (row.routed && world_routes) {
      if (!l.harness_switch_b) continue;
      kind = row.routed_kind;
      handler = row.routed_handler;
    }
    for (const RtsNative& n : e.host_calls.entries) {
      if (n.name != row.name) continue;
      out.push_back({kind, handler, n.name, n.stub});
      break;
    }
  }
  return out;
}

bool same_bindings(const std::vector<JitBinding>& a, const std::vector<JitBinding>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].symbol != b[i].symbol || a[i].address != b[i].address || a[i].kind != b[i].kind ||
        a[i].handler != b[i].handler)
      return false;
  return true;
}

translate::TranslateEnv audio_env(const Engine& e) {
  std::set<uint32_t> intercepted;
  for (const RetargetedHelper& h : e.retargeted) intercepted.insert(h.address);
  return translate::audio_call_env(std::move(intercepted));
}

}  // namespace

void prepare_audio_translation(Engine& engine) {
  const Levers& l = levers();
  if (!engine.hook_decided) {
    engine.hook_decided = true;
    if (l.verify || l.harness_hook) install_translate_hook(engine, l.verify);
  }
  TranslateHook* hook = engine.hook.get();
  if (!hook) return;
  hook->verifier.quiet_until = 0;  // a call's cycles start again from 0
  if (!engine.hook_env_set) {
    engine.hook_env_set = true;
    set_translate_env(*hook, audio_env(engine));
  }
  TranslateHook::BindingCache& cache = hook->harness_bindings;
  const void* world_key = engine.fw_world.get();
  const uint32_t version = uint32_t(engine.host_calls.version);
  if (!(l.harness_switch_a && cache.valid && cache.world_key == world_key && cache.table_version == version)) {
    cache.bindings = build_bindings(engine, l);
    cache.valid = true;
    cache.world_key = world_key;
    cache.table_version = version;
  }
  if (same_bindings(hook->jit_bindings, cache.bindings)) return;
  // A different list needs a compiler with those services registered: the one there is bound to
  // the old routines and is never used again. The next boundary makes the new one the way the
  // first boundary makes the first, under the hook's retry policy (a factory that fails waits
  // there instead of being called at every audio call). Before the first boundary there is
  // nothing to replace: the list is taken over.
  reset_translations(*hook);
  hook->intercept_evicted.clear();
  hook->dynamic_exit_census.clear();
  hook->dynamic_hint_lists.clear();
  hook->retranslations.clear();
  hook->jit_bindings = cache.bindings;
  if (hook->jit) {
    hook->jit.reset();
    forget_memory_identity(*hook);
  }
}

}  // namespace quimbo::emu
