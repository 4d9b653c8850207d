// The host's flush-to-zero and denormals-are-zero modes (MXCSR bits 15 and 6) around translated
// code. Translated float code runs with denormals-are-zero on and flush-to-zero off: it flushes
// its results explicitly as the interpreter does, because x86 decides tininess after rounding,
// so with flush-to-zero on a result just below the smallest normal single would become zero
// where the interpreter rounds it up to the smallest normal. Every host routine it calls computes
// with both off, as the interpreter does, and gives the caller's mode back before it returns.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace quimbo::translate {

inline constexpr uint32_t kFlushModes = 0x8040;  // FTZ | DAZ
inline constexpr uint32_t kDenormalsAreZero = 0x0040;

// Keeps the compiler from moving the computation of `v` across a change of the float mode: the
// value passes through an empty volatile statement, which stays in order with the mode writes.
template <class T>
[[gnu::always_inline]] inline void float_mode_fence(T& v) {
  asm volatile("" : "+r"(v));
}

// Calls f(args...) with flush-to-zero and denormals-are-zero off and restores the caller's mode
// (the control word is written only when one of them was on).
template <class F, class... A>
[[gnu::always_inline]] inline auto with_host_float_mode(F f, A... args) {
  const uint32_t saved = _mm_getcsr();
  const bool on = (saved & kFlushModes) != 0;
  if (on) _mm_setcsr(saved & ~kFlushModes);
  (float_mode_fence(args), ...);
  auto r = f(args...);
  float_mode_fence(r);
  if (on) _mm_setcsr(saved);
  return r;
}

// For the length of a scope: the control word saved at construction is put back exactly at
// destruction, whatever the code in between did to it; `float_mode` also switches
// denormals-are-zero on and flush-to-zero off, the mode translated float code runs in.
class FloatModeScope {
 public:
  explicit FloatModeScope(bool float_mode) : saved_(_mm_getcsr()) {
    if (float_mode) _mm_setcsr((saved_ & ~kFlushModes) | kDenormalsAreZero);
  }
  ~FloatModeScope() { _mm_setcsr(saved_); }
  FloatModeScope(const FloatModeScope&) = delete;
  FloatModeScope& operator=(const FloatModeScope&) = delete;

 private:
  uint32_t saved_;
};

}  // namespace quimbo::translate
