// The native-code cache on disk, process-wide: what the translation driver and the application
// use. Lookups search this process's own pair, then the pairs that existed when the cache was
// first searched; stores hand the entry to one writer thread and return at once; pruning flushes
// the writer, compacts the other processes' finished pairs once per process, caps the folder's
// size and tidies the cache root.
#pragma once

#include <filesystem>
#include <optional>

#include "translate/cache/native_entry.hpp"

namespace quimbo::translate {

// The cache root for this process: the application sets it to its data folder's "native". When
// unset, $XDG_DATA_HOME (if absolute, else ~/.local/share) / "Quimbo" / "native".
void set_native_cache_root(const std::filesystem::path& root);
std::optional<std::filesystem::path> native_cache_root();
// Gives this process no cache root: lookups miss and stores write nothing, until a root is set.
void clear_native_cache_root();

// The entry filed under `key`, or none (absent, unreadable or damaged: the caller compiles).
std::optional<NativeEntry> lookup_native_entry(const RecipeKey& key);
// Hands a freshly compiled unit to the writer; never waits for the disk and reports nothing.
void store_native_entry(const RecipeKey& key, const NativeEntry& entry);
// Flushes, compacts, caps and tidies; blocks for at most a few seconds waiting for the writer.
void prune_native_cache();

}  // namespace quimbo::translate
