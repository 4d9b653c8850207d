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

// audio FILE... [--rate HZ] [--out OUT.wav]: decodes audio files to stereo at the rate (44,100 Hz
// unless given), one JSON line per file; --out writes the one file's clip as a 24-bit WAV.
int audio(const Args& args);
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
// import ZIP... [--data DIR]: imports updater archives into the data folder's content store and
// prints each package record's summary.
int import(const Args& args);
// engine [--library LIB] [--services] FILE|DIR...: one JSON object per line with the engine and
// effect world built for each module (a ZDL effect takes the common library found beside it or
// above it); --services adds each module's host-service census and a closing census line.
int engine(const Args& args);
// plan [--run SECONDS] [--threads N] FILE|DIR...: what the translation planners make of each
// module's code (regions, dispatch units, SPLOOP launches, refusals by tag), one JSON line per
// module; --run adds the share of executed packets inside admitted units (see plan.cpp).
int plan(const Args& args);
// pool --data DIR: one JSON line per catalogue entry of the data folder's effect pool, then the
// pool's problems.
int pool(const Args& args);

// render EFFECT [--library LIB] [--knob NAME=VALUE]... [--off] [--tempo BPM] SIGNAL --out OUT.wav:
// one effect instance turns a test signal into a 24-bit WAV, with one JSON line of figures;
// render --census DIR: the two-tone signal through every module below DIR, one line each.
int render(const Args& args);
// render --chain EFFECT[,KNOB=VALUE...] (up to six) [--stages K] SIGNAL --out OUT.wav: the rack of
// those effects as a chain of K wavefront stages (render hands its arguments on when it sees
// --chain).
int render_chain(const Args& args);
// displays FILE|DIR...: the knob display texts of each module, one JSON line per module.
int displays(const Args& args);

}  // namespace fxinspect
