// find_dll_table over the object the input parses into.
#include "formats/dll.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto elf = quimbo::formats::parse_elf32({data, size});
  if (!elf) return 0;
  const auto t = quimbo::formats::find_dll_table(*elf);
  if (t) {
    for (const auto& k : t->knobs) (void)quimbo::formats::knob_summary(k);
  }
  return 0;
}
