#include "emu/translate_hook/native_cache.hpp"

#include "translate/cache/native_cache.hpp"

namespace quimbo::emu {

void set_native_code_cache_root(const std::filesystem::path& root) { translate::set_native_cache_root(root); }

void clear_native_code_cache_root() { translate::clear_native_cache_root(); }

void prune_native_code_cache() { translate::prune_native_cache(); }

}  // namespace quimbo::emu
