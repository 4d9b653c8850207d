/*
 * Loads raw bytes with load_zd2 and trims whatever parses, discarding the result.
 */
#include "formats/zd2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto t = quimbo::formats::load_zd2({data, size});
  if (t) (void)quimbo::formats::trim_dummy_knobs(*t);
  return 0;
}
