// The native cache's readers: entry parsing (a parsed entry must serialise back to the same
// bytes, and the installer places it or refuses it, writing only at its relocation sites) and
// pack loading (an index and a pack written to a scratch folder, every listed key
// looked up through a cache over it).
//   byte 0 = 0 mod 4: bytes 1..32 are the key, the rest the entry
//   byte 0 = 2 mod 4: an entry made field by field (so every digest is right), sealed and read
//                     back as a cached one is, then installed
//   byte 0 odd:       bytes 1..2 (little-endian) the index length, then the index, then the pack
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "translate/cache/cache_state.hpp"
#include "translate/cache/native_entry.hpp"
#include "translate/cache/pack_files.hpp"
#include "translate/jit/native_install.hpp"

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

// Installs a parsed entry with every import far away (some in reach of a 32-bit site, some not).
// Installed, its code bytes must be the entry's except at the relocation sites.
void install(const qt::NativeEntry& e) {
  qt::ImportResolver resolve = [](const std::string& name) -> std::expected<uint64_t, std::string> {
    if (name == "unresolvable") return std::unexpected(std::string("no such import"));
    return (name.size() & 1) ? uint64_t(0x7f0000001000) + name.size() : uint64_t(0x1000) * (name.size() + 1);
  };
  auto code = qt::install_native_entry(e, resolve);
  if (!code) return;
  if (code->size() < e.code.size()) std::abort();
  std::vector<bool> site(e.code.size(), false);
  for (const auto& r : e.relocs) {
    const auto kind = qt::reloc_code_of(r.kind);
    if (!kind) std::abort();
    for (uint32_t i = 0; i < qt::kRelocKinds[*kind].width; ++i) site.at(r.offset + i) = true;
  }
  const auto* placed = reinterpret_cast<const uint8_t*>(code->address());
  for (std::size_t i = 0; i < e.code.size(); ++i)
    if (!site[i] && placed[i] != e.code[i]) std::abort();
}

// The entry of `d`: byte 0 the alignment's exponent, bytes 1..2 the code length, the code, then
// relocation records of 6 bytes (u16 offset, kind row, addend, tag, target or import number).
// Whatever the reader would refuse is not sealed; the rest is read back and installed.
void structural(const uint8_t* d, std::size_t n) {
  if (n < 3) return;
  static const char* const kNames[] = {"a", "bb", "helper", "unresolvable", "t_mix"};
  qt::NativeEntry e;
  e.alignment = uint32_t(1) << (d[0] & 15);
  const std::size_t len = std::min<std::size_t>(d[1] | std::size_t(d[2]) << 8, n - 3);
  e.code.assign(d + 3, d + 3 + len);
  for (std::size_t p = 3 + len; p + 6 <= n; p += 6) {
    qt::NativeReloc r;
    r.offset = d[p] | uint32_t(d[p + 1]) << 8;
    r.kind = qt::kRelocKinds[d[p + 2] % qt::kRelocKinds.size()].generator_kind;
    r.addend = static_cast<int8_t>(d[p + 3]) * int64_t(0x1000001);
    if (d[p + 4] & 1)
      r.target = qt::ImportName{kNames[d[p + 5] % 5]};
    else
      r.target = qt::CodeOffset{d[p + 5]};
    e.relocs.push_back(r);
  }
  qt::RecipeKey key{};
  auto sealed = qt::serialise_native_entry(key, e);
  if (!sealed) return;
  auto back = qt::parse_native_entry(key, *sealed);
  if (!back || !(*back == e)) std::abort();
  install(*back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  if ((data[0] & 3) == 2) {
    structural(data + 1, size - 1);
    return 0;
  }
  if ((data[0] & 1) == 0) {
    if (size < 33) return 0;
    qt::RecipeKey key;
    for (int i = 0; i < 32; ++i) key[i] = data[1 + i];
    std::span<const uint8_t> bytes(data + 33, size - 33);
    if (auto e = qt::parse_native_entry(key, bytes)) {
      auto again = qt::serialise_native_entry(key, *e);
      if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) std::abort();
      install(*e);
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
