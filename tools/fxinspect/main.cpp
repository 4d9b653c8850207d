#include <cstdio>
#include <cstring>

#include "commands.hpp"

namespace {

struct Command {
  const char* name;
  int (*run)(const fxinspect::Args&);
  const char* help;
};

constexpr Command kCommands[] = {
    {"decode-diff", fxinspect::decode_diff, "FILE|DIR...  compare the decoder with tic6x-elf-objdump"},
    {"decode-space", fxinspect::decode_space, "[--words N]  compare the decoder with tic6x-elf-objdump on generated words"},
    {"formats", fxinspect::formats, "  print the fixed bits of the 32-bit formats (for the random word generator)"},
    {"module", fxinspect::module, "FILE|DIR...  print what the readers find, one JSON line per file"},
};

int usage() {
  std::fprintf(stderr, "usage: fxinspect COMMAND ARGS...\n");
  for (const Command& c : kCommands) std::fprintf(stderr, "  %s %s\n", c.name, c.help);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (const Command& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) return c.run(fxinspect::Args(argv + 2, argv + argc));
  }
  return usage();
}
