// A writer process for the native cache's process tests:
//   translate_cache_child ROOT FIRST COUNT MODE CODE_BYTES
// stores COUNT sample entries from key FIRST on, flushing after each and printing its number
// once it is on disk. MODE "plain" then exits; "prune" prunes first (and may compact); "cap"
// prunes with a folder cap of 0 bytes (every finished pair goes); "hold" prints "ready", waits
// for its standard input to close, stores COUNT more and exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cache_fixture.hpp"

int main(int argc, char** argv) {
  using namespace quimbo::test;
  if (argc != 6) return 2;
  const fs::path root = argv[1];
  const uint32_t first = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const std::string mode = argv[4];
  const std::size_t code = std::strtoul(argv[5], nullptr, 10);
  quimbo::translate::NativeCacheOptions options;
  if (mode == "cap") options.folder_cap_bytes = 0;
  auto cache = cache_over(root, options);
  auto write = [&](uint32_t from) {
    for (uint32_t i = from; i < from + count; ++i) {
      cache->store(key_of(i), sample_entry(i, code));
      if (!cache->flush(std::chrono::seconds(60))) return false;
      std::printf("%u\n", i);
      std::fflush(stdout);
    }
    return true;
  };
  if (!write(first)) return 3;
  if (mode == "prune" || mode == "cap") cache->prune();
  if (mode == "hold") {
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    if (!write(first + count)) return 3;
  }
  return cache->counters().appended == (mode == "hold" ? 2 * count : count) ? 0 : 4;
}
