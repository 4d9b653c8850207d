// The host's flush-to-zero and denormals-are-zero modes (MXCSR bits 15 and 6) for a scope.
//
// The interpreter's float rules, the runtime's float kernels and every host routine compute with
// both modes off: the C674x rules flush denormals themselves. Translated float code runs with
// denormals-are-zero on and flush-to-zero off: the first flushes its operands (translated code
// relies on it and flushes only constants itself), and it flushes its results explicitly as the
// interpreter does, because x86 decides tininess after rounding, so with flush-to-zero on a
// result just below the smallest normal single would become zero where the interpreter rounds it
// up to the smallest normal. A host routine that translated code calls switches both off and
// gives the caller's mode back before it returns.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace quimbo::cpu {

inline constexpr uint32_t kFlushToZero = 0x8000;
inline constexpr uint32_t kDenormalsAreZero = 0x0040;
inline constexpr uint32_t kFlushModes = kFlushToZero | kDenormalsAreZero;

// The mode a guard sets for its scope.
enum class HostFloatMode : uint8_t {
  Caller,      // left as the caller had it
  Exact,       // both off: the mode of the interpreter's rules and of the host routines
  Translated,  // denormals-are-zero on, flush-to-zero off: the mode of translated float code
};

// Sets the mode for its lifetime and then puts back exactly the control word it found, whatever
// the code in between did to it.
class HostFloatModeGuard {
 public:
  explicit HostFloatModeGuard(HostFloatMode mode = HostFloatMode::Exact);
  ~HostFloatModeGuard();
  HostFloatModeGuard(const HostFloatModeGuard&) = delete;
  HostFloatModeGuard& operator=(const HostFloatModeGuard&) = delete;

 private:
  uint32_t saved_;
};

// The translated mode held across a chain of native runs: set by the first run that needs it and
// given back (the caller's control word exactly as found) only when something else is to run or
// the latch ends, so that runs which follow each other do not write the control word twice each.
// Whoever holds it releases it before any code that may compute in floats in the exact mode (the
// interpreter, planning, the compiler).
class TranslatedModeLatch {
 public:
  TranslatedModeLatch() = default;
  ~TranslatedModeLatch() { release(); }
  TranslatedModeLatch(const TranslatedModeLatch&) = delete;
  TranslatedModeLatch& operator=(const TranslatedModeLatch&) = delete;

  bool held() const { return held_; }
  void hold() {
    if (held_) return;
    saved_ = _mm_getcsr();
    mode_ = (saved_ & ~kFlushModes) | kDenormalsAreZero;
    if (mode_ != saved_) _mm_setcsr(mode_);
    held_ = true;
  }
  // After a run: the held mode again if the run left another control word.
  void settle() {
    if (held_ && _mm_getcsr() != mode_) _mm_setcsr(mode_);
  }
  void release() {
    if (!held_) return;
    if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
    held_ = false;
  }

 private:
  bool held_ = false;
  uint32_t saved_ = 0;
  uint32_t mode_ = 0;
};

// Keeps the compiler from moving the computation of `v` across a change of the float mode: the
// value passes through an empty volatile statement, which stays in order with the mode writes.
template <class T>
[[gnu::always_inline]] inline void float_mode_fence(T& v) {
  asm volatile("" : "+r"(v));
}

// Calls f(args...) in the Exact mode and restores the caller's mode, writing the control word
// only when one of the two modes was on (the inline form for short host routines).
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

}  // namespace quimbo::cpu
