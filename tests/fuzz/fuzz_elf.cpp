// parse_elf32 and the runtime reads over what it found.
#include "formats/elf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qf = quimbo::formats;
  const auto elf = qf::parse_elf32({data, size});
  if (!elf) return 0;
  for (const qf::ElfSymbol& s : elf->symbols) {
    (void)qf::read_runtime_u32(elf->segments, s.value);
    (void)qf::read_runtime_cstring(elf->segments, s.value, 64);
  }
  return 0;
}
