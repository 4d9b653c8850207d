/*
 * Dispatches the command line to one of the fxinspect subcommands. The table pairs a command name
 * with its handler and help text; main looks up the first argument in it, and usage prints its
 * help from the same table, so an entry added there is both callable and listed. A handler
 * receives the arguments after its own name, and its return value becomes the exit status. A
 * missing or unknown command prints the usage and exits with 2.
 */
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
    {"audio", fxinspect::audio, "FILE... [--rate HZ] [--out OUT.wav]  decode audio files, optionally write a 24-bit WAV"},
    {"decode-diff", fxinspect::decode_diff, "FILE|DIR...  compare the decoder with tic6x-elf-objdump"},
    {"decode-space", fxinspect::decode_space, "[--words N]  compare the decoder with tic6x-elf-objdump on generated words"},
    {"displays", fxinspect::displays, "FILE|DIR...  derive the knob display texts of each module, one JSON line per file"},
    {"engine", fxinspect::engine, "[--library LIB] [--services] FILE|DIR...  build each module's engine and effect world, one JSON line per file; --services adds the host-service census of init and switch-on"},
    {"formats", fxinspect::formats, "  print the fixed bits of the 32-bit formats (for the random word generator)"},
    {"import", fxinspect::import, "ZIP... [--data DIR]  import updater archives into the store and print their records"},
    {"module", fxinspect::module, "FILE|DIR...  print what the readers find, one JSON line per file"},
    {"plan", fxinspect::plan,
     "[--run SECONDS] [--threads N] FILE|DIR...  the translation planners' regions, units, SPLOOP plans and refusals of each module, one JSON line per file"},
    {"pool", fxinspect::pool, "--data DIR  print the effect pool's catalogue, one JSON line per entry, and its problems"},
    {"render", fxinspect::render,
     "EFFECT [--library LIB] [--firmware FILE] [--knob NAME=VALUE]... [--off] [--tempo BPM] SIGNAL --out OUT.wav | --census DIR  run a signal through one effect instance"},
};

int usage() {
  std::fprintf(stderr, "usage: fxinspect COMMAND ARGS...\n");
  for (const Command& c : kCommands) std::fprintf(stderr, "  %s %s\n", c.name, c.help);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // This check must come before the lookup, since without a command argv[1] is null and strcmp may
  // not be given that.
  if (argc < 2) return usage();
  for (const Command& c : kCommands) {
    // The match is exact and case-sensitive. With no further arguments the two pointers are equal
    // and the handler gets an empty list.
    if (std::strcmp(argv[1], c.name) == 0) return c.run(fxinspect::Args(argv + 2, argv + argc));
  }
  return usage();
}
