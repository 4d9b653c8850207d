// The subcommands of fxinspect. Each takes the arguments after its own name and returns the
// process exit status.
#pragma once

#include <string>
#include <vector>

namespace fxinspect {

using Args = std::vector<std::string>;

// Exit status of a command whose inputs or reference tools are missing (nothing was checked);
// the test suite treats it as a skip.
inline constexpr int kMissingInput = 77;

// decode-diff FILE|DIR...: compares our decoder with tic6x-elf-objdump over every executable
// section of each module or ELF object.
int decode_diff(const Args& args);
// decode-space [--words N]: compares our decoder with tic6x-elf-objdump over the whole compact
// halfword space under every header setting and over random words of every 32-bit format.
int decode_space(const Args& args);
// formats: the fixed bits of every 32-bit format and special word the decoder recognises, one
// line each: "format|special MASK VALUE UNIT NAME" (UNIT S, L, D, M, or - for a special word).
int formats(const Args& args);
// module FILE|DIR...: one JSON object per line with what the readers found in each file.
int module(const Args& args);

}  // namespace fxinspect
