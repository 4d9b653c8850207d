#include "cpu/state/control_regs.hpp"

#include "cpu/state/cpu_state.hpp"

namespace quimbo::cpu {

uint64_t tsc_value(const CpuState& s) {
  if (!s.tsc_running) return 0;
  // The counter reads 0 from the cycle after the starting write. A read later in the packet
  // that started it comes one cycle early; it reads 0 rather than wrapping to 2^64 - 1.
  return s.cycle >= s.tsc_base ? s.cycle - s.tsc_base : 0;
}

uint32_t read_control_reg(CpuState& s, uint8_t num) {
  switch (num) {
    case kCrAmr: return s.amr;
    case kCrCsr: return s.csr;
    case kCrIfr: return s.ifr;
    case kCrIcr: return 0;
    case kCrIer: return s.ier | 1;  // bit 0 (NMI) always reads as set
    case kCrIstp: return s.istp;
    case kCrIrp: return s.irp;
    case kCrNrp: return s.nrp;
    case kCrTscl: {
      if (!s.tsc_running) return 0;
      const uint64_t t = tsc_value(s);
      s.tsch = uint32_t(t >> 32);
      return uint32_t(t);
    }
    case kCrTsch: return s.tsch;
    case kCrIlc: return s.ilc;
    case kCrRilc: return s.rilc;
    case kCrGplya: return s.gplya;
    case kCrGplyb: return s.gplyb;
    case kCrGfpgfr: return s.gfpgfr;
    default: return 0;
  }
}

void write_control_reg(CpuState& s, uint8_t num, uint32_t value) {
  switch (num) {
    case kCrAmr: s.amr = value; break;
    case kCrCsr: s.csr = value; break;
    case kCrIfr: s.ifr |= value; break;  // ISR: sets flags
    case kCrIcr: s.ifr &= ~value; break;
    case kCrIer: s.ier = value; break;
    case kCrIstp: s.istp = value; break;
    case kCrIrp: s.irp = value; break;
    case kCrNrp: s.nrp = value; break;
    case kCrTscl:
      // Starts the counter; it cannot be stopped or set.
      if (!s.tsc_running) {
        s.tsc_running = true;
        s.tsc_base = s.cycle + 1;
      }
      break;
    case kCrIlc: s.ilc = value; break;
    case kCrRilc: s.rilc = value; break;
    case kCrGplya: s.gplya = value; break;
    case kCrGplyb: s.gplyb = value; break;
    case kCrGfpgfr: s.gfpgfr = value & kGfpgfrWriteMask; break;
    default: break;  // TSCH and unknown registers ignore writes
  }
}

}  // namespace quimbo::cpu
