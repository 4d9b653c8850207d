// The pool.json reader over any bytes: it fails with a message or gives a pool whose document,
// written and read again, is a fixed point (the second writing equals the first).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "import/pool/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quimbo::import;
  auto snapshot = read_snapshot({reinterpret_cast<const char*>(data), size});
  if (!snapshot) return 0;
  auto first = write_snapshot(snapshot->key, snapshot->pool);
  if (!first) std::abort();  // every text read is UTF-8, so every path can be written
  auto again = read_snapshot(*first);
  if (!again) std::abort();
  auto second = write_snapshot(again->key, again->pool);
  if (!second || *second != *first) std::abort();
  return 0;
}
