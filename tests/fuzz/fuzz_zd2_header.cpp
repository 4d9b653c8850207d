// parse_zd2_header and the "INFO" chunk reader over its chunk list.
#include "formats/zd2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quimbo::formats::Bytes bytes{data, size};
  const auto h = quimbo::formats::parse_zd2_header(bytes);
  if (h) (void)quimbo::formats::read_zd2_info(bytes, *h);
  return 0;
}
