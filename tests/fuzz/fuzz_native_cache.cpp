// The native cache's readers: entry parsing (a parsed entry must serialise back to the same
// bytes) and pack loading (an index and a pack written to a scratch folder, every listed key
// looked up through a cache over it).
//   byte 0 even: bytes 1..32 are the key, the rest the entry
//   byte 0 odd:  bytes 1..2 (little-endian) the index length, then the index, then the pack
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "translate/cache/cache_state.hpp"
#include "translate/cache/native_entry.hpp"
#include "translate/cache/pack_files.hpp"

namespace {

namespace qt = quimbo::translate;
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path root = [] {
    std::string t = (fs::temp_directory_path() / "quimbo-fuzz-cache-XXXXXX").string();
    fs::path top = ::mkdtemp(t.data());
    fs::create_directories(top / "native" / "2" / "pack");
    return top / "native";
  }();
  return root;
}

void write(const fs::path& p, const uint8_t* d, std::size_t n) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (n) std::fwrite(d, 1, n, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  if ((data[0] & 1) == 0) {
    if (size < 33) return 0;
    qt::RecipeKey key;
    for (int i = 0; i < 32; ++i) key[i] = data[1 + i];
    std::span<const uint8_t> bytes(data + 33, size - 33);
    if (auto e = qt::parse_native_entry(key, bytes)) {
      auto again = qt::serialise_native_entry(key, *e);
      if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) std::abort();
    }
    return 0;
  }
  const std::size_t idx_len = std::min<std::size_t>(data[1] | std::size_t(data[2]) << 8, size - 3);
  const fs::path dir = scratch() / "2" / "pack";
  write(dir / "1-00000000.idx", data + 3, idx_len);
  write(dir / "1-00000000.pack", data + 3 + idx_len, size - 3 - idx_len);
  auto lp = qt::load_pack_index(dir / "1-00000000.pack", dir / "1-00000000.idx");
  if (!lp) return 0;
  qt::NativeCacheOptions o;
  o.root = [] { return std::optional<fs::path>(scratch()); };
  o.start_writer = false;
  qt::NativeCache cache(std::move(o));
  for (const auto& r : lp->records) {
    if (r.offset + r.length > uint64_t(size)) std::abort();  // the loader keeps records inside the pack
    (void)cache.lookup(r.key);
  }
  return 0;
}
