// The Xvfb servers of the window tests: each takes a display of its build's range that no other
// server holds, so that tests of one run and runs of other builds side by side never share one.
#include <gtest/gtest.h>

#include <string>

#include "shared_data.hpp"

#include "x_session.hpp"

namespace {

namespace x = quimbo::test::x;

// Far enough into the build's range that the window tests of the same run, which take its first
// numbers, are not in the way.
constexpr x::DisplayRange kRange{x::kBuildDisplays.first + 60, 20};

}  // namespace

TEST(XSession, ServersTakeDisplaysNoOtherServerHolds) {
  QUIMBO_REQUIRE_PATH("/usr/bin/Xvfb");
  x::Session first;
  ASSERT_EQ(first.start_server(kRange), "");
  const int held = first.display_number();
  EXPECT_GE(held, kRange.first);
  EXPECT_LT(held, kRange.first + kRange.count);

  // A second server in the same range moves past the held display and serves its own.
  x::Session second;
  ASSERT_EQ(second.start_server(kRange), "");
  EXPECT_GT(second.display_number(), held);
  EXPECT_LT(second.display_number(), kRange.first + kRange.count);
  EXPECT_EQ(std::string(DisplayString(second.display())), ":" + std::to_string(second.display_number()));

  // A range whose only display is held gives a clear error, and takes nothing.
  x::Session refused;
  EXPECT_EQ(refused.start_server({held, 1}),
            "no free display in :" + std::to_string(held) + " to :" + std::to_string(held));
  EXPECT_EQ(refused.display_number(), -1);
  EXPECT_EQ(refused.display(), nullptr);
}

TEST(XSession, BuildsHaveRangesOfTheirOwn) {
  // The plain, AddressSanitizer and ThreadSanitizer builds start at 100, 200 and 300.
#if defined(__SANITIZE_THREAD__)
  EXPECT_EQ(x::kBuildDisplays.first, 300);
#elif defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(x::kBuildDisplays.first, 200);
#else
  EXPECT_EQ(x::kBuildDisplays.first, 100);
#endif
  EXPECT_LE(x::kBuildDisplays.count, 100);  // no range reaches into the next
}
