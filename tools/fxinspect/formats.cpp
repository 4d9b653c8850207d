// fxinspect formats: the decoder's table of 32-bit formats, printed for the tools that generate
// instruction words (tests/fixtures/decode32/random_words.py), so that they keep no copy of it.
#include <cstdio>

#include "commands.hpp"
#include "cpu/isa/decode32.hpp"

namespace fxinspect {

int formats(const Args& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: fxinspect formats\n");
    return 2;
  }
  using quimbo::cpu::WordFormat;
  const auto print = [](const char* kind, const WordFormat& f, const char* unit) {
    std::printf("%s 0x%08x 0x%08x %s %s\n", kind, f.mask, f.value, unit, f.name);
  };
  for (const WordFormat& f : quimbo::cpu::word_formats()) print("format", f, quimbo::cpu::name(f.unit));
  for (const WordFormat& f : quimbo::cpu::special_word_formats()) print("special", f, "-");
  return 0;
}

}  // namespace fxinspect
