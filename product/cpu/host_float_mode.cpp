#include "cpu/host_float_mode.hpp"

namespace quimbo::cpu {

// The control word is written only where it changes: a write costs more than a short host
// routine, and the caller's word is most often the mode asked for already.
HostFloatModeGuard::HostFloatModeGuard(HostFloatMode mode) : saved_(_mm_getcsr()) {
  uint32_t wanted = saved_;
  switch (mode) {
    case HostFloatMode::Caller:
      break;
    case HostFloatMode::Exact:
      wanted = saved_ & ~kFlushModes;
      break;
    case HostFloatMode::Translated:
      wanted = (saved_ & ~kFlushModes) | kDenormalsAreZero;
      break;
  }
  if (wanted != saved_) _mm_setcsr(wanted);
}

// Given back exactly as found, the status flags the guarded code raised included.
HostFloatModeGuard::~HostFloatModeGuard() {
  if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
}

}  // namespace quimbo::cpu
