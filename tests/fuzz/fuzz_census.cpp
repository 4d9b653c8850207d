// census_zdl_symbols over the object the input parses into, with a header whose derived fields
// come from the input's first bytes.
#include "formats/bytes.hpp"
#include "formats/zdl_validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qf = quimbo::formats;
  const qf::Bytes bytes{data, size};
  const auto elf = qf::parse_elf32(bytes);
  if (!elf) return 0;
  qf::ZdlHeader header;
  header.word40 = qf::le16(bytes, 48);
  header.category_code = qf::le16(bytes, 50);
  (void)qf::census_zdl_symbols(size, header, *elf);
  return 0;
}
