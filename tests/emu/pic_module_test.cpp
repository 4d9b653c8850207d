// A module compiled from C by tic6x-elf-gcc -fPIC (tests/fixtures/engine/pic_module.c, built by
// build.sh there), wrapped in the ZDL container, loaded with its companion library and called
// through the harness with every call kind: each result equals the host build of the same C.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "emu/effect/world.hpp"
#include "emu/harness/harness.hpp"
#include "module_builder.hpp"
#include "shared_data.hpp"

namespace host {
#include "../fixtures/engine/pic_module.c"
// The qualified std::memcpy matters: this function sits in namespace host beside the included C
// source, and an unqualified call here could pick itself and recurse.
void* memcpy(void* d, const void* s, size_t n) { return std::memcpy(d, s, n); }
}  // namespace host

namespace qe = quimbo::emu;

namespace {

std::vector<std::uint8_t> fixture(const char* name) {
  return quimbo::test::read_file(quimbo::test::repo_fixtures_dir() / "engine" / name);
}

// Linear search that returns the first match. A missing name records a non-fatal failure and
// yields 0, so the caller still goes on with address 0.
uint32_t sym(const qe::Engine& e, std::string_view name) {
  for (const auto& s : e.image.symbols) {
    if (s.name == name) return s.value;
  }
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace

TEST(PicModule, LoadsWithEveryReferenceAnswered) {
  const auto lib = qe::load_library_image(quimbo::test::zdl_file(fixture("pic_lib.so")));
  ASSERT_TRUE(lib) << lib.error().text();
  auto w = qe::build_effect_world(quimbo::test::zdl_file(fixture("pic_module.so")), &*lib);
  ASSERT_TRUE(w) << w.error().text();
  const qe::Engine& e = w->engine;
  EXPECT_TRUE(e.undefined.empty());
  EXPECT_EQ(e.stub_relocations, 4u);     // MVKL/MVKH of the two helpers
  EXPECT_EQ(e.library_relocations, 2u);  // MVKL/MVKH of memcpy
  // Without the library memcpy stays undefined and is named.
  const auto bare = qe::build_engine(quimbo::test::zdl_file(fixture("pic_module.so")));
  // An unanswered reference does not fail the build: the engine is still returned and lists the
  // name in undefined.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->undefined, std::vector<std::string>{"memcpy"});
}

TEST(PicModule, ResultsEqualTheHostBuildUnderEveryCallKind) {
  const auto lib = qe::load_library_image(quimbo::test::zdl_file(fixture("pic_lib.so")));
  ASSERT_TRUE(lib);
  // host::table is a mutable global of this program, so its starting values are saved here and put
  // back before each call kind.
  int initial[8];
  std::copy(std::begin(host::table), std::end(host::table), initial);
  for (qe::CallKind kind : {qe::CallKind::Strict, qe::CallKind::Record, qe::CallKind::Handler, qe::CallKind::Audio}) {
    SCOPED_TRACE(testing::Message() << "kind " << int(kind));
    std::copy(initial, initial + 8, host::table);
    // A new world per kind gives the module its own starting table again, matching the host table
    // just reset.
    auto w = qe::build_effect_world(quimbo::test::zdl_file(fixture("pic_module.so")), &*lib);
    ASSERT_TRUE(w);
    qe::Engine& e = w->engine;
    // Arguments and result travel as raw 32-bit words. A failed call is reported without ending
    // the test and returns 0xDEADBEEF, so the comparison that follows still runs.
    const auto run = [&](std::string_view fn, std::vector<uint32_t> args) -> uint32_t {
      const auto r = qe::call_module_function(e, sym(e, fn), args, qe::kHandlerBudget, kind);
      EXPECT_TRUE(r) << fn << ": " << r.error().text();
      return r ? r->ret : 0xDEADBEEF;
    };
    for (auto [a, b] : {std::pair{7, 2}, {-7, 2}, {100, -3}, {5, 0}, {INT32_MIN, -1}, {12345, 7}}) {
      // Division by zero and INT32_MIN / -1 are undefined in host C++, so host::quotient_plus is
      // not called for them. The expected quotient is written out instead, 0 or INT32_MIN, plus
      // the table entry picked by the low three bits of a: 5 / 0 expects 0 + table[5].
      EXPECT_EQ(int32_t(run("quotient_plus", {uint32_t(a), uint32_t(b)})),
                b == 0 || (a == INT32_MIN && b == -1) ? (b == 0 ? 0 : INT32_MIN) + host::table[unsigned(a) & 7]
                                                      : host::quotient_plus(a, b))
          << a << " / " << b;
    }
    for (auto [a, b] : {std::pair{1.0f, 3.0f}, {-2.5f, 0.1f}, {1e30f, 1e-10f}, {3.0f, 0.0f}}) {
      // Comparing bit patterns makes the match exact, down to the sign of a zero.
      EXPECT_EQ(run("ratio", {bits(a), bits(b)}), bits(host::ratio(a, b))) << a << " / " << b;
    }
    for (int n : {0, 1, 5, 8}) EXPECT_EQ(int32_t(run("copy_sum", {uint32_t(n)})), host::copy_sum(n)) << n;
    // Scaling runs on both sides before the entries are read back, so this also checks that the
    // module's data persists between calls in one engine.
    run("scale_table", {3});
    host::scale_table(3);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(int32_t(run("table_at", {uint32_t(i)})), host::table_at(i)) << i;
  }
  std::copy(initial, initial + 8, host::table);
}
