// The native-code cache as the rest of the program reaches it: the application names its folder
// once at start-up, and the preparation worker flushes and prunes it after a rack is prepared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace quimbo::emu {

// The cache's root folder for this process (the data folder's "native").
void set_native_code_cache_root(const std::filesystem::path& root);
// No cache for this process: nothing is looked up on disk or stored.
void clear_native_code_cache_root();

// A prune of the cache root in force now, to run now or later: it waits a bounded time for the
// entries stored so far to reach the disk, then compacts, caps the folder's size and tidies that
// root, even when the root has been set to another folder meanwhile. Never run it on the audio
// or UI thread.
std::function<void()> native_code_cache_pruner();
// native_code_cache_pruner()(), on the calling thread.
void prune_native_code_cache();

// What translation has cost this process so far: units compiled, and units installed from the
// native-code cache instead.
struct NativeCodeFigures {
  std::uint64_t compiled = 0;
  std::uint64_t installed = 0;
};
NativeCodeFigures native_code_figures();

}  // namespace quimbo::emu
