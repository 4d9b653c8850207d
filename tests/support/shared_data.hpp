// Where the tests find data that does not live in this repository: the real effect modules
// (fixtures/ of the shared folder) and the GNU tic6x toolchain. A test that needs one of them
// calls QUIMBO_REQUIRE_PATH, which skips the test with a message naming what is missing.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quimbo::test {

inline std::filesystem::path shared_dir() { return QUIMBO_SHARED_DIR; }
inline std::filesystem::path fixtures_dir() { return shared_dir() / "fixtures"; }
inline std::filesystem::path tic6x_dir() { return QUIMBO_TIC6X_DIR; }
// Committed fixtures of this repository (tests/fixtures).
inline std::filesystem::path repo_fixtures_dir() { return QUIMBO_TEST_FIXTURES; }
inline std::filesystem::path objdump_path() { return tic6x_dir() / "bin" / "tic6x-elf-objdump"; }

inline std::vector<unsigned char> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quimbo::test

// Skips the current test when PATH does not exist. CI treats any skip as a failure, since it
// always has the shared folder and the toolchain.
#define QUIMBO_REQUIRE_PATH(required_path)                                          \
  do {                                                                              \
    const std::filesystem::path quimbo_required_(required_path);                    \
    if (!std::filesystem::exists(quimbo_required_)) {                               \
      GTEST_SKIP() << "missing " << quimbo_required_.string()                       \
                   << " (set QUIMBO_SHARED_DIR / QUIMBO_TIC6X_DIR, see README.md)"; \
    }                                                                               \
  } while (0)
