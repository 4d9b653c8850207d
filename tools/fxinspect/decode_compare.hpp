// Instruction-by-instruction comparison of our fetch and decoders with the reference
// disassembler, with the table of known, explained differences.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "objdump.hpp"

namespace fxinspect {

// One class of disagreement: how often it was seen and the first example (in input order).
struct DiffClass {
  uint64_t count = 0;
  std::string example;
  size_t example_rank = SIZE_MAX;  // input order of the example (module index, then address)
  const char* exception = nullptr; // the reason when the class is a known difference
  const char* row = nullptr;       // the name of that exception row
};

struct CompareStats {
  uint64_t units = 0;          // objects compared
  uint64_t slots = 0;          // instruction slots compared
  uint64_t packets = 0;        // execute packets walked
  uint64_t both_undefined = 0; // slots neither side decodes
  std::map<std::string, DiffClass> classes;
  std::vector<std::string> errors;  // inputs that could not be compared

  void merge(const CompareStats& other);
  uint64_t unexplained() const;
};

// Compares one ELF object: ELF is the whole object (written to the disassembler as it is);
// ORIGIN names it in examples; RANK orders examples across objects.
void compare_object(std::span<const uint8_t> elf_object, const std::string& origin, size_t rank,
                    CompareStats& stats);

// Prints one line per class (count, "known" or "UNEXPLAINED", class, example), the reasons of
// the exception rows that matched, and a summary line; returns the number of unexplained
// disagreements.
uint64_t print_report(const CompareStats& stats, double seconds);

// Runs FN(i) for i in [0, n) on a few threads; each call gets its own CompareStats, merged into
// the result.
template <class Fn>
CompareStats run_parallel(size_t n, Fn fn);

}  // namespace fxinspect

#include <atomic>
#include <thread>

namespace fxinspect {

template <class Fn>
CompareStats run_parallel(size_t n, Fn fn) {
  unsigned workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 2;
  if (workers > 8) workers = 8;
  if (workers > n) workers = static_cast<unsigned>(n ? n : 1);
  std::vector<CompareStats> parts(workers);
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (size_t i = next++; i < n; i = next++) fn(i, parts[w]);
    });
  }
  for (auto& t : threads) t.join();
  CompareStats all;
  for (const auto& p : parts) all.merge(p);
  return all;
}

}  // namespace fxinspect
