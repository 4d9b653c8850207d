// decode-space: feeds the decoder words the modules do not contain and compares with
// tic6x-elf-objdump: the whole 65,536-halfword compact space under each compact-header setting,
// and random words of every 32-bit format (fixed format bits, random fields).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "commands.hpp"
#include "cpu/fetch/fetch.hpp"
#include "cpu/isa/decode32.hpp"
#include "decode_compare.hpp"
#include "elf_slice.hpp"
#include "objdump.hpp"

namespace fxinspect {

namespace {

using quimbo::cpu::CompactBits;
using quimbo::cpu::CompactHeader;
using quimbo::cpu::special_word_formats;
using quimbo::cpu::WordFormat;
using quimbo::cpu::word_formats;

void put32(std::vector<uint8_t>& v, uint32_t w) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// Random p-bits that never chain more than eight slots (an execute packet has at most one
// instruction per functional unit).
struct PbitSource {
  std::mt19937& rng;
  int chain = 0;
  bool next() {
    const bool p = chain < 7 && (rng() & 1);
    chain = p ? chain + 1 : 0;
    return p;
  }
};

// Every halfword once, fourteen to a header-based fetch packet (layout 0x7F) with the header
// fields of BITS; the p-bits come from RNG so that execute packets of every length occur.
std::vector<uint8_t> compact_space(const CompactBits& bits, std::mt19937& rng) {
  PbitSource pbits{rng};
  std::vector<uint8_t> code;
  code.reserve(65536 / 14 * 32 + 64);
  uint32_t h = 0;
  while (h < 65536) {
    CompactHeader hdr;
    hdr.layout = 0x7F;
    hdr.bits = bits;
    hdr.pbits = 0;
    for (int i = 0; i < 14; ++i)
      if (pbits.next()) hdr.pbits = static_cast<uint16_t>(hdr.pbits | (1u << i));
    for (int w = 0; w < 7; ++w) {
      const uint32_t lo = h < 65536 ? h++ : 0x0C6E;  // pad with compact NOPs
      const uint32_t hi = h < 65536 ? h++ : 0x0C6E;
      put32(code, lo | (hi << 16));
    }
    put32(code, hdr.encode());
  }
  return code;
}

// Random words of every format with the predicate field drawn from 0..6 or the unconditional
// space, in plain fetch packets (eight words each, random p-bits).
std::vector<uint8_t> format_words(std::mt19937& rng, int per_format) {
  std::vector<uint32_t> words;
  // The 32-bit formats by their fixed bits as the decoder recognises them, then its special words.
  std::vector<WordFormat> formats(word_formats().begin(), word_formats().end());
  formats.insert(formats.end(), special_word_formats().begin(), special_word_formats().end());
  for (const WordFormat& f : formats) {
    for (int i = 0; i < per_format; ++i) {
      uint32_t w = (rng() & ~f.mask) | f.value;
      uint32_t top;
      const uint32_t pick = rng() % 16;
      if (pick < 3) top = 0x1;                 // the unconditional space
      else if (pick < 6) top = 0x0;            // no predicate
      else top = (rng() % 12) + 2;             // creg 1..6 with z 0 or 1
      if ((f.mask & 0xF0000000u) == 0) w = (w & 0x0FFFFFFF) | (top << 28);
      words.push_back(w);
    }
  }
  std::vector<uint8_t> code;
  PbitSource pbits{rng};
  for (size_t i = 0; i < words.size(); ++i) {
    uint32_t w = (words[i] & ~1u) | (pbits.next() ? 1u : 0u);
    // The last word of a plain fetch packet must not look like a compact header.
    if (i % 8 == 7 && CompactHeader::is_header(w)) w &= 0x1FFFFFFF;
    put32(code, w);
  }
  while (code.size() % 32) put32(code, 0);
  return code;
}

}  // namespace

int decode_space(const Args& args) {
  int per_format = 4000;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--words" && i + 1 < args.size()) {
      per_format = std::max(1, std::atoi(args[++i].c_str()));
    } else {
      std::fprintf(stderr, "usage: fxinspect decode-space [--words N]\n");
      return 2;
    }
  }
  if (!std::filesystem::exists(objdump_program())) {
    std::fprintf(stderr, "fxinspect decode-space: missing %s (the reference disassembler)\n",
                 objdump_program().c_str());
    return kMissingInput;
  }
  struct Job {
    std::string name;
    std::vector<uint8_t> object;
  };
  std::vector<Job> jobs;
  std::mt19937 rng(0x5EED);
  // Every combination of RS, SAT, BR and DSZ; PROT once more with all of them clear.
  for (unsigned combo = 0; combo < 65; ++combo) {
    CompactBits bits;
    if (combo < 64) {
      bits.rs = combo & 1;
      bits.sat = (combo >> 1) & 1;
      bits.br = (combo >> 2) & 1;
      bits.dsz = static_cast<uint8_t>(combo >> 3);
    } else {
      bits.prot = 1;
    }
    char name[96];
    std::snprintf(name, sizeof name, "compact[rs=%u sat=%u br=%u dsz=%u prot=%u]", bits.rs, bits.sat, bits.br,
                  bits.dsz, bits.prot);
    jobs.push_back({name, make_code_object(compact_space(bits, rng))});
  }
  jobs.push_back({"words32", make_code_object(format_words(rng, per_format))});

  const auto t0 = std::chrono::steady_clock::now();
  CompareStats stats = run_parallel(jobs.size(), [&](size_t i, CompareStats& part) {
    compare_object(jobs[i].object, jobs[i].name, i, part);
  });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t bad = print_report(stats, secs);
  return bad == 0 && stats.errors.empty() ? 0 : 1;
}

}  // namespace fxinspect
