// The float routines of the helper table: each one the interpreter's value rule (float_rules.hpp)
// with the operands as the interpreter's handler reads them, computed with the host's
// flush-to-zero and denormals-are-zero modes off whatever mode the calling translation runs in.
#include "cpu/host_float_mode.hpp"
#include "cpu/interp/handlers/float_rules.hpp"
#include "translate/run/helpers.hpp"

namespace quimbo::translate {
namespace {

namespace fp = cpu::fp;
using cpu::with_host_float_mode;

uint64_t pair(uint32_t lo, uint32_t hi) { return (uint64_t{hi} << 32) | lo; }

// The two-operand rules take flushed operands, as the handlers hand them over.
template <class T, T (*Rule)(T, T)>
T flushed(T a, T b) {
  return Rule(fp::flush(a), fp::flush(b));
}

uint32_t cmpdp(uint32_t mode, uint64_t a, uint64_t b) {
  a = fp::flush(a);
  b = fp::flush(b);
  switch (mode) {
    case 0: return static_cast<uint32_t>(fp::dp_cmpeq(a, b));
    case 1: return static_cast<uint32_t>(fp::dp_cmpgt(a, b));
    default: return static_cast<uint32_t>(fp::dp_cmplt(a, b));
  }
}

// MPYSPDP: the single widened (flushed first), then the double multiply on flushed operands.
uint64_t mpyspdp(uint32_t a, uint64_t b) { return fp::dp_mpy(fp::flush(fp::sp_dp(a)), fp::flush(b)); }

}  // namespace

uint32_t xlf_addsp(uint32_t a, uint32_t b) { return with_host_float_mode(&flushed<uint32_t, fp::sp_add>, a, b); }
uint32_t xlf_subsp(uint32_t a, uint32_t b) { return with_host_float_mode(&flushed<uint32_t, fp::sp_sub>, a, b); }
uint32_t xlf_mpysp(uint32_t a, uint32_t b) { return with_host_float_mode(&flushed<uint32_t, fp::sp_mpy>, a, b); }
uint32_t xlf_cmpgtsp(uint32_t a, uint32_t b) { return with_host_float_mode(&flushed<uint32_t, fp::sp_cmpgt>, a, b); }
uint32_t xlf_cmpeqsp(uint32_t a, uint32_t b) { return with_host_float_mode(&flushed<uint32_t, fp::sp_cmpeq>, a, b); }
uint32_t xlf_cmpltsp(uint32_t a, uint32_t b) { return with_host_float_mode(&flushed<uint32_t, fp::sp_cmplt>, a, b); }

uint32_t xlf_intsp(uint32_t a) { return with_host_float_mode(&fp::int_sp, a); }
uint32_t xlf_intspu(uint32_t a) { return with_host_float_mode(&fp::int_spu, a); }
uint32_t xlf_spint(uint32_t a) {
  return with_host_float_mode([](uint32_t v) { return fp::sp_to_int(v, false); }, a);
}
uint32_t xlf_sptrunc(uint32_t a) {
  return with_host_float_mode([](uint32_t v) { return fp::sp_to_int(v, true); }, a);
}
uint32_t xlf_dpsp(uint32_t lo, uint32_t hi) { return with_host_float_mode(&fp::dp_sp, pair(lo, hi)); }
uint32_t xlf_dpint(uint32_t lo, uint32_t hi) { return with_host_float_mode(&fp::dp_to_int, pair(lo, hi), false); }
uint32_t xlf_dptrunc(uint32_t lo, uint32_t hi) { return with_host_float_mode(&fp::dp_to_int, pair(lo, hi), true); }
uint64_t xlf_spdp(uint32_t a) { return with_host_float_mode(&fp::sp_dp, a); }
uint64_t xlf_intdp(uint32_t a) { return with_host_float_mode(&fp::int_dp, a); }
uint64_t xlf_intdpu(uint32_t a) { return with_host_float_mode(&fp::int_dpu, a); }

uint64_t xlf_mpyspdp(uint32_t a, uint32_t lo, uint32_t hi) {
  return with_host_float_mode(&mpyspdp, a, pair(lo, hi));
}
uint64_t xlf_adddp(uint32_t a_lo, uint32_t a_hi, uint32_t b_lo, uint32_t b_hi) {
  return with_host_float_mode(&flushed<uint64_t, fp::dp_add>, pair(a_lo, a_hi), pair(b_lo, b_hi));
}
uint64_t xlf_subdp(uint32_t a_lo, uint32_t a_hi, uint32_t b_lo, uint32_t b_hi) {
  return with_host_float_mode(&flushed<uint64_t, fp::dp_sub>, pair(a_lo, a_hi), pair(b_lo, b_hi));
}
uint64_t xlf_mpydp(uint32_t a_lo, uint32_t a_hi, uint32_t b_lo, uint32_t b_hi) {
  return with_host_float_mode(&flushed<uint64_t, fp::dp_mpy>, pair(a_lo, a_hi), pair(b_lo, b_hi));
}
uint32_t xlf_cmpdp(uint32_t mode, uint32_t a_lo, uint32_t a_hi, uint32_t b_lo, uint32_t b_hi) {
  return with_host_float_mode(&cmpdp, mode, pair(a_lo, a_hi), pair(b_lo, b_hi));
}

// The estimates take the operand as it is: a denormal keeps its value (its reciprocal is large
// but finite), which is why these above all need denormals-are-zero off.
uint32_t xlf_rcpsp(uint32_t a) { return with_host_float_mode(&fp::rcpsp, a); }
uint32_t xlf_rsqrsp(uint32_t a) { return with_host_float_mode(&fp::rsqrsp, a); }
uint64_t xlf_rcpdp(uint32_t lo, uint32_t hi) { return with_host_float_mode(&fp::rcpdp, pair(lo, hi)); }
uint64_t xlf_rsqrdp(uint32_t lo, uint32_t hi) { return with_host_float_mode(&fp::rsqrdp, pair(lo, hi)); }

}  // namespace quimbo::translate
