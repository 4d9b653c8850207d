/*
 * Runs parse_zdl_header on raw bytes and ignores its result.
 */
#include "formats/zdl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quimbo::formats::parse_zdl_header({data, size});
  return 0;
}
