/*
 * Passes cache-folder and pruning calls through to the translate layer and condenses its counters
 * into two totals, holding no state of its own.
 */
#include "emu/translate_hook/native_cache.hpp"

#include "translate/cache/native_cache.hpp"
#include "translate/jit/publish.hpp"

namespace quimbo::emu {

void set_native_code_cache_root(const std::filesystem::path& root) { translate::set_native_cache_root(root); }

void clear_native_code_cache_root() { translate::clear_native_cache_root(); }

std::function<void()> native_code_cache_pruner() {
  // The init-capture reads the root when the pruner is made, not when it runs.
  return [root = translate::native_cache_root()] { translate::prune_native_cache(root); };
}

void prune_native_code_cache() { native_code_cache_pruner()(); }

NativeCodeFigures native_code_figures() {
  NativeCodeFigures f;
  // Compiles are counted per shape, so the total is their sum.
  for (const auto& s : translate::translation_stats().shapes) f.compiled += s.compiled;
  f.installed = translate::cached_install_count();
  return f;
}

}  // namespace quimbo::emu
