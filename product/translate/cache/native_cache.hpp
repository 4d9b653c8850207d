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
//
// Setting the root again replaces it for everything the cache does from then on (a tool that
// points the cache elsewhere, a test per folder): lookups search the new root's pairs, and the
// next store starts a new pair there. Entries stored before the change still go under the root
// that was in force when they were stored, and this process's pairs there are closed.
void set_native_cache_root(const std::filesystem::path& root);
std::optional<std::filesystem::path> native_cache_root();
// Gives this process no cache root: lookups miss and stores write nothing, until a root is set.
void clear_native_cache_root();

// The entry filed under `key`, or none (absent, unreadable or damaged: the caller compiles).
std::optional<NativeEntry> lookup_native_entry(const RecipeKey& key);
// Hands a freshly compiled unit to the writer; never waits for the disk and reports nothing.
void store_native_entry(const RecipeKey& key, const NativeEntry& entry);
// Flushes, compacts, caps and tidies; blocks for at most a few seconds waiting for the writer.
// The first form prunes the root in force now; the second the root given, which a caller that
// prunes later (at shut-down, on a worker) takes when it asks for the prune. With no root it
// only flushes.
void prune_native_cache();
void prune_native_cache(const std::optional<std::filesystem::path>& root);

}  // namespace quimbo::translate
