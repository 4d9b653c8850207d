// The native cache tests' helpers: a scratch cache root (a real folder named "native" in a
// fresh temporary folder), keys made from a number, sample entries with relocations of every
// kind, and a cache object over a root.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "translate/cache/cache_state.hpp"
#include "translate/cache/native_entry.hpp"

namespace quimbo::test {

namespace qt = quimbo::translate;
namespace fs = std::filesystem;

struct ScratchRoot {
  fs::path top;   // the temporary folder
  fs::path root;  // top/native
  ScratchRoot() {
    std::string t = (fs::temp_directory_path() / "quimbo-cache-XXXXXX").string();
    top = ::mkdtemp(t.data());
    root = top / "native";
    fs::create_directories(root);
  }
  ~ScratchRoot() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  fs::path pack_dir() const { return root / "2" / "pack"; }
};

inline qt::RecipeKey key_of(uint32_t n) {
  qt::RecipeKey k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  k[31] = 0x5A;
  return k;
}

// An entry of `code_len` bytes derived from `seed`, with a relocation of every stored kind.
inline qt::NativeEntry sample_entry(uint32_t seed, std::size_t code_len = 64) {
  qt::NativeEntry e;
  for (std::size_t i = 0; i < code_len; ++i) e.code.push_back(static_cast<uint8_t>(seed * 31 + i * 7));
  if (code_len >= 64) {
    uint32_t off = 0;
    for (const auto& k : qt::kRelocKinds) {
      qt::NativeReloc r{off, k.generator_kind, -4 - int64_t(off), qt::CodeOffset{off + 1}};
      if (off % 16 == 8) r.target = qt::ImportName{"helper_" + std::to_string(off)};
      e.relocs.push_back(r);
      off += 8;
    }
    e.relocs.push_back({56, qt::kRelocKinds[3].generator_kind, INT64_MIN, qt::ImportName{""}});
  }
  e.ir_digest.fill(static_cast<uint8_t>(seed));
  for (uint32_t i = 0; i < 10; ++i) e.metrics[i] = seed * 100 + i;
  e.alignment = 16;
  return e;
}

inline std::unique_ptr<qt::NativeCache> cache_over(const fs::path& root, qt::NativeCacheOptions o = {}) {
  o.root = [root] { return std::optional<fs::path>(root); };
  return std::make_unique<qt::NativeCache>(std::move(o));
}

inline std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quimbo::test
