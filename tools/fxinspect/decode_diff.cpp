// decode-diff: decodes every execute packet of the code sections of effect modules (or ELF
// objects) with our fetch and decoders and compares each instruction with tic6x-elf-objdump.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.hpp"
#include "decode_compare.hpp"
#include "objdump.hpp"

namespace fxinspect {

namespace {

namespace fs = std::filesystem;

// Lower-cases the extension first, so ".ZDL" and ".zdl" both match. The cast to unsigned char is
// needed because tolower is undefined for negative char values. Only files found by walking a
// directory pass through here; a file named on the command line is taken whatever its extension.
bool wanted(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".zdl" || ext == ".zd2" || ext == ".o" || ext == ".elf";
}

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int decode_diff(const Args& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: fxinspect decode-diff FILE|DIR...\n");
    return 2;
  }
  if (!fs::exists(objdump_program())) {
    std::fprintf(stderr, "fxinspect decode-diff: missing %s (the reference disassembler)\n",
                 objdump_program().c_str());
    return kMissingInput;
  }
  std::vector<fs::path> files;
  for (const std::string& a : args) {
    const fs::path p(a);
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so a missing
    // path falls through to the last branch.
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> found;
      for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file(ec) && wanted(it->path())) found.push_back(it->path());
      }
      // Directory iteration order is unspecified. Sorting fixes each file's index, which later
      // serves as its rank when examples are chosen.
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "fxinspect decode-diff: missing %s\n", a.c_str());
      return kMissingInput;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "fxinspect decode-diff: no .ZDL, .ZD2, .o or .elf files found\n");
    return kMissingInput;
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The lambda runs on several threads: it only reads the file list and writes to the part it is
  // given.
  CompareStats stats = run_parallel(files.size(), [&](size_t i, CompareStats& part) {
    const std::vector<uint8_t> bytes = read_bytes(files[i]);
    compare_object(bytes, files[i].string(), i, part);
  });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t bad = print_report(stats, secs);
  // Inputs that could not be compared fail the run too, even with no unexplained difference.
  return bad == 0 && stats.errors.empty() ? 0 : 1;
}

}  // namespace fxinspect
