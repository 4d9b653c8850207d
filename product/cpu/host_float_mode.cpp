#include "cpu/host_float_mode.hpp"

namespace quimbo::cpu {

HostFloatModeGuard::HostFloatModeGuard(HostFloatMode mode) : saved_(_mm_getcsr()) {
  switch (mode) {
    case HostFloatMode::Caller:
      break;
    case HostFloatMode::Exact:
      _mm_setcsr(saved_ & ~kFlushModes);
      break;
    case HostFloatMode::Translated:
      _mm_setcsr((saved_ & ~kFlushModes) | kDenormalsAreZero);
      break;
  }
}

HostFloatModeGuard::~HostFloatModeGuard() { _mm_setcsr(saved_); }

}  // namespace quimbo::cpu
