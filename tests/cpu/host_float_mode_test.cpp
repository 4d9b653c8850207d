#include "cpu/host_float_mode.hpp"

#include <gtest/gtest.h>

namespace quimbo::cpu {
namespace {

// Each mode, entered from each caller's setting of the two bits (with a rounding mode that must
// survive): the control word inside the scope, and exactly the caller's word after it, even when
// the code inside changed it.
TEST(HostFloatModeGuard, SetsItsModeAndPutsTheCallersWordBack) {
  const uint32_t outer = _mm_getcsr();
  const uint32_t callers[] = {0x1F80, 0x1F80 | kFlushToZero, 0x1F80 | kDenormalsAreZero, 0x1F80 | kFlushModes,
                              0x5F80 | kFlushModes};
  struct Case {
    HostFloatMode mode;
    uint32_t clear, set;
  };
  const Case cases[] = {{HostFloatMode::Caller, 0, 0},
                        {HostFloatMode::Exact, kFlushModes, 0},
                        {HostFloatMode::Translated, kFlushModes, kDenormalsAreZero}};
  for (const Case& c : cases) {
    for (const uint32_t caller : callers) {
      _mm_setcsr(caller);
      {
        const HostFloatModeGuard guard(c.mode);
        EXPECT_EQ(_mm_getcsr(), (caller & ~c.clear) | c.set) << int(c.mode) << " from " << caller;
        _mm_setcsr(0x1F80 | kFlushToZero);
      }
      EXPECT_EQ(_mm_getcsr(), caller) << int(c.mode) << " from " << caller;
    }
  }
  _mm_setcsr(outer);
}

// The inline form computes in the Exact mode and gives the caller's word back.
TEST(HostFloatModeGuard, InlineFormComputesWithBothModesOff) {
  const uint32_t outer = _mm_getcsr();
  for (const uint32_t caller : {0x1F80u, 0x1F80u | kFlushModes}) {
    _mm_setcsr(caller);
    const uint32_t inside = with_host_float_mode([] { return _mm_getcsr(); });
    EXPECT_EQ(inside & kFlushModes, 0u) << caller;
    EXPECT_EQ(_mm_getcsr(), caller);
  }
  _mm_setcsr(outer);
}

// The latch sets the translated mode once, takes it back after code that changed the word, and
// gives the caller's word back exactly when released or ended; released, it holds nothing.
TEST(TranslatedModeLatch, HoldsTheTranslatedModeUntilReleased) {
  const uint32_t outer = _mm_getcsr();
  for (const uint32_t caller : {0x1F80u, 0x5F80u | kFlushToZero}) {
    _mm_setcsr(caller);
    {
      TranslatedModeLatch latch;
      EXPECT_FALSE(latch.held());
      latch.release();
      EXPECT_EQ(_mm_getcsr(), caller);
      latch.hold();
      const uint32_t translated = (caller & ~kFlushModes) | kDenormalsAreZero;
      EXPECT_EQ(_mm_getcsr(), translated) << caller;
      latch.hold();
      _mm_setcsr(0x1F80 | kFlushToZero);
      latch.settle();
      EXPECT_EQ(_mm_getcsr(), translated) << caller;
      latch.release();
      EXPECT_FALSE(latch.held());
      EXPECT_EQ(_mm_getcsr(), caller);
      latch.settle();
      EXPECT_EQ(_mm_getcsr(), caller);
      latch.hold();
    }
    EXPECT_EQ(_mm_getcsr(), caller);
  }
  _mm_setcsr(outer);
}

}  // namespace
}  // namespace quimbo::cpu
