// The float helpers of the helper table beside the interpreter: for each helper the instruction
// the interpreter runs for it (assembled by the GNU tic6x assembler, tests/fixtures/exec), run
// through its real handler on a CpuState with the operands in registers, and the helper called
// through the address its table row gives, under the host's default float mode and under
// flush-to-zero with denormals-are-zero (the mode translated code runs in). Operands and results
// are raw bits: a single in the low 32 bits, a double whole.
#pragma once

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec_rig.hpp"
#include "translate/run/helpers.hpp"

namespace quimbo::test {

// How a helper takes its operands (and the registers the instruction reads them from).
enum class Form : uint8_t {
  SpSp,   // (a, b): A1, A2
  Sp,     // (a): A2
  Dp,     // (lo, hi): A5:A4
  DpDp,   // (a_lo, a_hi, b_lo, b_hi): A5:A4, A7:A6
  SpDp,   // (a, lo, hi): A1, A5:A4
  CmpDp,  // (mode, a_lo, a_hi, b_lo, b_hi): A5:A4, A7:A6
};

struct FloatCase {
  const char* helper;
  const char* insn;  // as in tests/fixtures/exec/insns.txt
  Form form;
  unsigned dst;      // A register of the result (the low word of a double)
  bool dp_result;
  uint32_t mode = 0;  // xlf_cmpdp's mode argument
};

// Every float helper, with an instruction of the interpreter that computes the same rule.
inline const std::vector<FloatCase>& float_cases() {
  static const std::vector<FloatCase> cases = {
      {"xlf_addsp", "addsp .l1 a1,a2,a3", Form::SpSp, 3, false},
      {"xlf_subsp", "subsp .l1 a1,a2,a3", Form::SpSp, 3, false},
      {"xlf_mpysp", "mpysp .m1 a1,a2,a3", Form::SpSp, 3, false},
      {"xlf_intsp", "intsp .l1 a2,a3", Form::Sp, 3, false},
      {"xlf_intspu", "intspu .l1 a2,a3", Form::Sp, 3, false},
      {"xlf_spint", "spint .l1 a2,a3", Form::Sp, 3, false},
      {"xlf_sptrunc", "sptrunc .l1 a2,a3", Form::Sp, 3, false},
      {"xlf_dpsp", "dpsp .l1 a5:a4,a3", Form::Dp, 3, false},
      {"xlf_spdp", "spdp .s1 a2,a5:a4", Form::Sp, 4, true},
      {"xlf_mpyspdp", "mpyspdp .m1 a1,a5:a4,a7:a6", Form::SpDp, 6, true},
      {"xlf_adddp", "adddp .l1 a5:a4,a7:a6,a9:a8", Form::DpDp, 8, true},
      {"xlf_mpydp", "mpydp .m1 a5:a4,a7:a6,a9:a8", Form::DpDp, 8, true},
      {"xlf_subdp", "subdp .l1 a5:a4,a7:a6,a9:a8", Form::DpDp, 8, true},
      {"xlf_cmpdp", "cmpeqdp .s1 a5:a4,a7:a6,a3", Form::CmpDp, 3, false, 0},
      {"xlf_cmpdp", "cmpgtdp .s1 a5:a4,a7:a6,a3", Form::CmpDp, 3, false, 1},
      {"xlf_cmpdp", "cmpltdp .s1 a5:a4,a7:a6,a3", Form::CmpDp, 3, false, 2},
      {"xlf_cmpdp", "cmpltdp .s1 a5:a4,a7:a6,a3", Form::CmpDp, 3, false, 5},
      {"xlf_cmpgtsp", "cmpgtsp .s1 a1,a2,a3", Form::SpSp, 3, false},
      {"xlf_cmpeqsp", "cmpeqsp .s1 a1,a2,a3", Form::SpSp, 3, false},
      {"xlf_cmpltsp", "cmpltsp .s1 a1,a2,a3", Form::SpSp, 3, false},
      {"xlf_rcpsp", "rcpsp .s1 a2,a3", Form::Sp, 3, false},
      {"xlf_rsqrsp", "rsqrsp .s1 a2,a3", Form::Sp, 3, false},
      {"xlf_rcpdp", "rcpdp .s1 a5:a4,a7:a6", Form::Dp, 6, true},
      {"xlf_rsqrdp", "rsqrdp .s1 a5:a4,a7:a6", Form::Dp, 6, true},
      {"xlf_intdp", "intdp .l1 a2,a5:a4", Form::Sp, 4, true},
      {"xlf_intdpu", "intdpu .l1 a2,a5:a4", Form::Sp, 4, true},
      {"xlf_dpint", "dpint .l1 a5:a4,a3", Form::Dp, 3, false},
      {"xlf_dptrunc", "dptrunc .l1 a5:a4,a3", Form::Dp, 3, false},
  };
  return cases;
}

inline bool unary(Form f) { return f == Form::Sp || f == Form::Dp; }
inline bool single_a(Form f) { return f == Form::SpSp || f == Form::Sp || f == Form::SpDp; }
inline bool single_b(Form f) { return f == Form::SpSp; }

inline constexpr uint32_t kDefaultMxcsr = 0x1F80;        // all exceptions masked, nearest
inline constexpr uint32_t kFlushMxcsr = 0x1F80 | 0x8040;  // ... with FTZ and DAZ

// The helper, called through its table row's address with the C signature its form gives.
class HelperCall {
 public:
  explicit HelperCall(const FloatCase& c) : c_(c) {
    for (const translate::HelperShim& s : translate::build_helper_table())
      if (s.name == c.helper) fn_ = s.host_function;
  }
  bool found() const { return fn_ != nullptr; }

  uint64_t operator()(uint64_t a, uint64_t b) const {
    const auto lo = [](uint64_t v) { return static_cast<uint32_t>(v); };
    const auto hi = [](uint64_t v) { return static_cast<uint32_t>(v >> 32); };
    const uint32_t a32 = lo(a), b32 = lo(b);
    switch (c_.form) {
      case Form::SpSp: return as<uint32_t(uint32_t, uint32_t)>()(a32, b32);
      case Form::Sp:
        return c_.dp_result ? as<uint64_t(uint32_t)>()(a32) : as<uint32_t(uint32_t)>()(a32);
      case Form::Dp:
        return c_.dp_result ? as<uint64_t(uint32_t, uint32_t)>()(lo(a), hi(a))
                            : as<uint32_t(uint32_t, uint32_t)>()(lo(a), hi(a));
      case Form::DpDp: return as<uint64_t(uint32_t, uint32_t, uint32_t, uint32_t)>()(lo(a), hi(a), lo(b), hi(b));
      case Form::SpDp: return as<uint64_t(uint32_t, uint32_t, uint32_t)>()(a32, lo(b), hi(b));
      case Form::CmpDp:
        return as<uint32_t(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)>()(c_.mode, lo(a), hi(a), lo(b), hi(b));
    }
    return 0;
  }

 private:
  template <class Sig>
  Sig* as() const {
    return reinterpret_cast<Sig*>(const_cast<void*>(fn_));
  }
  FloatCase c_;
  const void* fn_ = nullptr;
};

// The interpreter: the case's instruction decoded and resolved once, then run by its handler on
// a state that holds the operands.
class InterpCall {
 public:
  explicit InterpCall(const FloatCase& c) : c_(c) {
    const auto& words = assembled_words();
    const auto it = words.find(c.insn);
    if (it == words.end()) return;
    const auto insn = cpu::decode_instruction(it->second, 0, std::nullopt);
    if (!insn) return;
    r_ = cpu::resolve_insn(*insn, 0, it->second);
    s_.cycle = 100;
    s_.pending.reserve(8);
  }
  bool found() const { return r_.has_value(); }

  // Runs under the host mode the caller set (the interpreter's own is the default mode).
  uint64_t operator()(uint64_t a, uint64_t b) {
    auto set = [&](unsigned n, uint32_t v) { s_.regs[n] = v; };
    switch (c_.form) {
      case Form::SpSp: set(1, uint32_t(a)); set(2, uint32_t(b)); break;
      case Form::Sp: set(2, uint32_t(a)); break;
      case Form::Dp: set(4, uint32_t(a)); set(5, uint32_t(a >> 32)); break;
      case Form::DpDp:
      case Form::CmpDp:
        set(4, uint32_t(a)); set(5, uint32_t(a >> 32)); set(6, uint32_t(b)); set(7, uint32_t(b >> 32));
        break;
      case Form::SpDp: set(1, uint32_t(a)); set(4, uint32_t(b)); set(5, uint32_t(b >> 32)); break;
    }
    s_.pending.clear();
    const auto res = r_->handler(s_, mem_, *r_);
    if (!res) return 0xDEADDEADDEADDEADull;
    uint32_t lo = 0, hi = 0;
    for (const cpu::PendingWrite& w : s_.pending) {
      if (w.side != 0) continue;
      if (w.reg == c_.dst) lo = w.value;
      if (c_.dp_result && w.reg == c_.dst + 1) hi = w.value;
    }
    return (uint64_t{hi} << 32) | lo;
  }

 private:
  FloatCase c_;
  std::optional<cpu::ResolvedInsn> r_;
  cpu::CpuState s_;
  cpu::MemoryMap mem_;
};

inline std::string hex_of(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
  return t;
}

// Compares one operand pair: the interpreter under the default mode, the helper under both
// modes, and the mode left as the caller had it. Returns an empty text or what differed.
inline std::string compare_once(const FloatCase& c, HelperCall& helper, InterpCall& interp, uint64_t a, uint64_t b) {
  _mm_setcsr(kDefaultMxcsr);
  const uint64_t want = interp(a, b);
  for (const uint32_t mode : {kDefaultMxcsr, kFlushMxcsr}) {
    _mm_setcsr(mode);
    const uint64_t got = helper(a, b);
    const uint32_t after = _mm_getcsr() & ~0x3Fu;  // the sticky exception flags may change
    _mm_setcsr(kDefaultMxcsr);
    if (got != want || after != mode) {
      return std::string(c.helper) + " (" + c.insn + ") of " + hex_of(a) + ", " + hex_of(b) + " under mxcsr " +
             hex_of(mode) + ": helper " + hex_of(got) + ", interpreter " + hex_of(want) + ", mode after " +
             hex_of(after);
    }
  }
  return {};
}

// ---- operands ---------------------------------------------------------------------------------------

// Singles where the C674x rules bite: signed zeros, denormals, the smallest and largest normals,
// infinities, NaNs of both signs (quiet and signalling), the SPINT tie 0.50000006, +-2^31 and
// their neighbours, values that round at the integer conversions, and the band just below 2^-126.
inline const std::vector<uint32_t>& edge_singles() {
  static const std::vector<uint32_t> v = {
      0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00400000, 0x80400000,
      0x00800000, 0x80800000, 0x00800001, 0x80800001, 0x00FFFFFF, 0x01000000, 0x7F7FFFFF, 0xFF7FFFFF,
      0x7F800000, 0xFF800000, 0x7F800001, 0xFF800001, 0x7FC00000, 0xFFC00000, 0x7FFFFFFF, 0xFFFFFFFF,
      0x3F800000, 0xBF800000, 0x3F7FFFFF, 0x3F7FFFFE, 0x3F800001, 0x3F000000, 0xBF000000, 0x3F000001,
      0xBF000001, 0x3EFFFFFF, 0x3FC00000, 0xBFC00000, 0x40200000, 0xC0200000, 0x40600000, 0xC0300000,
      0x4F000000, 0xCF000000, 0x4EFFFFFF, 0xCEFFFFFF, 0x4F000001, 0xCF000001, 0x4B000000, 0x4B7FFFFF,
      0x4B000001, 0xCB7FFFFF, 0x40000000, 0x40400000, 0x40800000, 0x3E800000, 0x7E800000, 0x7EFFFFFF,
      0x01800000, 0x00FFFFFE, 0x7FFFFFFE, 0x80000000 | 0x00800000, 0x01000001, 0x7F000000, 0x33800000,
  };
  return v;
}

// Doubles likewise: the same kinds at double precision, doubles whose single is denormal or lands
// just below 2^-126, and the band just below 2^-1022.
inline const std::vector<uint64_t>& edge_doubles() {
  static const std::vector<uint64_t> v = {
      0x0000000000000000ull, 0x8000000000000000ull, 0x0000000000000001ull, 0x8000000000000001ull,
      0x000FFFFFFFFFFFFFull, 0x800FFFFFFFFFFFFFull, 0x0010000000000000ull, 0x8010000000000000ull,
      0x0010000000000001ull, 0x001FFFFFFFFFFFFFull, 0x7FEFFFFFFFFFFFFFull, 0xFFEFFFFFFFFFFFFFull,
      0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF0000000000001ull, 0xFFF0000000000001ull,
      0x7FF8000000000000ull, 0xFFF8000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
      0x3FF0000000000000ull, 0xBFF0000000000000ull, 0x3FEFFFFFFFFFFFFFull, 0x3FE0000000000000ull,
      0x4000000000000000ull, 0x4008000000000000ull, 0x4010000000000000ull, 0x41E0000000000000ull,
      0xC1E0000000000000ull, 0x3810000000000000ull,  // 2^-126
      0x380FFFFFE0000000ull,                         // 2^-126 (1 - 2^-24): single rounds up to 2^-126
      0x380FFFFFF0000000ull, 0x380FFFFFC0000000ull, 0xB80FFFFFE0000000ull, 0x380FFFFFE0000001ull,
      0x36A0000000000000ull,                         // 2^-149
      0x3690000000000000ull, 0x47EFFFFFE0000000ull, 0x47EFFFFFF0000000ull, 0x7FE0000000000000ull,
      0x0020000000000000ull, 0x001FFFFFFFFFFFFEull,
  };
  return v;
}

// A small deterministic generator (splitmix64).
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// A random single: any bits, an edge value, or a small or large exponent with random mantissa.
inline uint32_t random_single(Rng& r) {
  const uint64_t x = r.next();
  const uint32_t bits = static_cast<uint32_t>(x >> 32);
  switch (x & 7) {
    case 0: return edge_singles()[bits % edge_singles().size()];
    case 1: return (bits & 0x807FFFFFu) | ((bits >> 23) % 4) << 23;             // exponent 0..3
    case 2: return (bits & 0x807FFFFFu) | (uint32_t(60 + (bits >> 23) % 10) << 23);  // ~2^-64
    case 3: return (bits & 0x807FFFFFu) | (uint32_t(252 + (bits >> 23) % 4) << 23);  // huge, inf, NaN
    default: return bits;
  }
}

inline uint64_t random_double(Rng& r) {
  const uint64_t x = r.next();
  const uint64_t m = r.next();
  switch (x & 7) {
    case 0: return edge_doubles()[(x >> 8) % edge_doubles().size()];
    case 1: return (m & 0x800FFFFFFFFFFFFFull) | (((x >> 8) % 4) << 52);
    case 2: return (m & 0x800FFFFFFFFFFFFFull) | ((0x380ull - 1 + (x >> 8) % 3) << 52);  // near 2^-126
    case 3: return (m & 0x800FFFFFFFFFFFFFull) | ((0x7FCull + (x >> 8) % 4) << 52);
    case 4: return (m & 0x800FFFFFFFFFFFFFull) | ((0x1FFull + (x >> 8) % 4) << 52);  // ~2^-512
    default: return m;
  }
}

// Operand pairs whose exact product falls just below the smallest normal (2^-126 single, 2^-1022
// double): b is a near the quotient of a target in the band by a. With flush-to-zero, x86 keeps
// the rounded-up normal only when the unbounded-exponent rounding already reaches it; the
// interpreter's explicit flush keeps it whenever the denormal rounding does.
inline std::pair<uint32_t, uint32_t> band_single_pair(Rng& r) {
  const uint64_t x = r.next();
  const float a = std::bit_cast<float>(0x3F800000u | static_cast<uint32_t>(x & 0x7FFFFF)) *
                  ((x >> 23) & 1 ? 0.5f : 1.0f);
  const double target = 0x1p-126 * (1.0 - std::ldexp(static_cast<double>((x >> 24) & 0xFF) + 1.0, -32));
  uint32_t b = std::bit_cast<uint32_t>(static_cast<float>(target / a));
  b += static_cast<uint32_t>((x >> 32) % 3) - 1;
  const uint32_t sign = (x >> 40) & 1 ? 0x80000000u : 0;
  return {std::bit_cast<uint32_t>(a) ^ sign, b};
}

inline std::pair<uint64_t, uint64_t> band_double_pair(Rng& r) {
  const uint64_t x = r.next();
  const double a = std::bit_cast<double>(0x3FF0000000000000ull | (r.next() & 0xFFFFFFFFFFFFFull));
  const double target = 0x1p-1022 * (1.0 - std::ldexp(static_cast<double>(x & 0xFF) + 1.0, -60));
  uint64_t b = std::bit_cast<uint64_t>(target / a);
  b += ((x >> 8) % 3) - 1;
  return {std::bit_cast<uint64_t>(a) ^ ((x >> 16) & 1 ? 0x8000000000000000ull : 0), b};
}

// A single in [1, 2) times a double just below 2^-1022 / a (MPYSPDP's band).
inline std::pair<uint64_t, uint64_t> band_single_double_pair(Rng& r) {
  const uint64_t x = r.next();
  const uint32_t a = 0x3F800000u | static_cast<uint32_t>(x & 0x7FFFFF);
  const double target = 0x1p-1022 * (1.0 - std::ldexp(static_cast<double>((x >> 24) & 0xFF) + 1.0, -60));
  uint64_t b = std::bit_cast<uint64_t>(target / static_cast<double>(std::bit_cast<float>(a)));
  b += ((x >> 32) % 3) - 1;
  return {a, b};
}

// A random operand pair for a case: singles or doubles as its form takes them; one in four pairs
// of the binary forms aims at the band below the smallest normal.
inline std::pair<uint64_t, uint64_t> random_operands(const FloatCase& c, Rng& r) {
  if ((r.next() & 3) == 0) {
    switch (c.form) {
      case Form::SpSp: return band_single_pair(r);
      case Form::DpDp:
      case Form::CmpDp: return band_double_pair(r);
      case Form::SpDp: return band_single_double_pair(r);
      default: break;
    }
  }
  const uint64_t a = single_a(c.form) ? random_single(r) : random_double(r);
  const uint64_t b = single_b(c.form) ? random_single(r) : random_double(r);
  return {a, b};
}

}  // namespace quimbo::test
