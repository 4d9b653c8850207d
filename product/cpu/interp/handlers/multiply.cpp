// The .M unit: 16- and 32-bit multiplies, packed and dot-product multiplies, complex and
// Galois-field multiplies, and the bit operations, averages and shifts the unit also carries.
// Each result is queued with the operation's own delay; saturation is silent.
#include <bit>

#include "cpu/interp/handlers/unit_ops.hpp"

namespace quimbo::cpu::units {
namespace {

// Write delays of the .M operations.
constexpr uint32_t kMpy16 = 2;   // MPY family, MPYHIR / MPYLIR, bit operations, SSHVL / SSHVR, ROTL
constexpr uint32_t kMpy32 = 4;   // 32-bit, packed and dot-product multiplies, MVD
constexpr uint32_t kMpyi = 9;    // MPYI, MPYID
constexpr uint32_t kAvg = 1;     // AVG2, AVGU4

// The two operands of the common src1 (own side), src2 (cross path) form.
struct Src {
  uint32_t a, b;
};
// The operands come back as raw 32-bit words; each operation picks signedness and half or byte
// lanes itself.
template <class O>
Src srcs(const CpuState& s, const O& o) {
  return {reg(s, side_no(o.side), o.src1), reg(s, xside(o.side, o.cross), o.src2)};
}

// One factor is widened before multiplying, since the product can reach 2^62 and would overflow 32
// bits.
int64_t smul(uint32_t a, uint32_t b) { return int64_t{s32(a)} * s32(b); }
// (v + 0x4000) >> 15, arithmetic.
int64_t round15(int64_t v) { return (v + 0x4000) >> 15; }
// Only the upper end is bounded. The sums passed here are of two signed 16 x 16 products: they can
// reach +2^31, one too many for a signed word, but never go below -2^31.
int64_t limit(int64_t v, int64_t max) { return v > max ? max : v; }

}  // namespace

// Each source half is taken as raw bits and then widened by its own signedness flag. The
// saturating form doubles the product in 64 bits first, so -32768 x -32768 gives 2^30, doubles to
// 2^31 and is held at 0x7FFFFFFF.
void run(CpuState& s, const op::Mpy& o) {
  const MpyForm& f = o.form;
  // With an immediate, src1 is the 5-bit number itself and not a register index. It is
  // sign-extended to a full word before the half is picked, so -1 yields 0xFFFF from either half.
  const uint32_t a = f.immediate_src1 ? static_cast<uint32_t>(sext5(o.src1)) : reg(s, side_no(o.side), o.src1);
  const uint32_t b = reg(s, xside(o.side, o.cross), o.src2);
  const uint32_t xa = f.src1_hi ? uhi16(a) : ulo16(a), xb = f.src2_hi ? uhi16(b) : ulo16(b);
  const int64_t x = f.src1_signed ? int64_t{static_cast<int16_t>(xa)} : int64_t{xa};
  const int64_t y = f.src2_signed ? int64_t{static_cast<int16_t>(xb)} : int64_t{xb};
  const int64_t p = x * y;
  put(s, o.side, o.dst, f.saturating ? u32(sat32(2 * p)) : u32(p), kMpy16);
}

// The low 32 bits of a product are the same for signed and unsigned factors, so an unsigned
// multiply serves: -2 x 3 gives 0xFFFFFFFA.
void run(CpuState& s, const op::Mpyi& o) {
  const uint32_t a = o.cst ? static_cast<uint32_t>(sext5(o.src1)) : reg(s, side_no(o.side), o.src1);
  put(s, o.side, o.dst, a * reg(s, xside(o.side, o.cross), o.src2), kMpyi);
}

void run(CpuState& s, const op::Mpyid& o) {
  const uint32_t a = o.cst ? static_cast<uint32_t>(sext5(o.src1)) : reg(s, side_no(o.side), o.src1);
  put_u64(s, o.side, o.dst, static_cast<uint64_t>(smul(a, reg(s, xside(o.side, o.cross), o.src2))), kMpyi);
}

void run(CpuState& s, const op::Mvd& o) { put(s, o.side, o.dst, reg(s, xside(o.side, o.cross), o.src2), kMpy32); }

// Bit k of the source fills byte k of the result, so 0b0101 becomes 0x00FF00FF; source bits above
// bit 3 are ignored.
void run(CpuState& s, const op::Xpnd4& o) {
  const uint32_t v = reg(s, xside(o.side, o.cross), o.src2);
  uint32_t r = 0;
  for (unsigned k = 0; k < 4; ++k)
    if ((v >> k) & 1) r |= 0xFFu << (8 * k);
  put(s, o.side, o.dst, r, kMpy16);
}

void run(CpuState& s, const op::Xpnd2& o) {
  const uint32_t v = reg(s, xside(o.side, o.cross), o.src2);
  put(s, o.side, o.dst, ((v & 2) ? 0xFFFF0000u : 0u) | ((v & 1) ? 0xFFFFu : 0u), kMpy16);
}

// A byte's count is at most 8, so the four counts never spill into each other: 0xFF010003 gives
// 0x08010002.
void run(CpuState& s, const op::Bitc4& o) {
  const uint32_t v = reg(s, xside(o.side, o.cross), o.src2);
  uint32_t r = 0;
  for (unsigned k = 0; k < 4; ++k) r |= static_cast<uint32_t>(std::popcount(ubyte(v, k))) << (8 * k);
  put(s, o.side, o.dst, r, kMpy16);
}

// Reverses all 32 bits by swapping neighbouring bits, then bit pairs, then nibbles, and last the
// bytes. The value 1 goes through 2, 8 and 0x80 to 0x80000000.
void run(CpuState& s, const op::Bitr& o) {
  uint32_t v = reg(s, xside(o.side, o.cross), o.src2);
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  put(s, o.side, o.dst, std::byteswap(v), kMpy16);
}

// Dealing gathers the even bits in the low half and the odd bits in the high half; the other
// branch is its exact inverse. 0xAAAAAAAA deals to 0xFFFF0000 and shuffles back.
void run(CpuState& s, const op::Shuffle& o) {
  const uint32_t v = reg(s, xside(o.side, o.cross), o.src2);
  uint32_t r = 0;
  for (unsigned k = 0; k < 16; ++k) {
    if (o.deal) {
      r |= ((v >> (2 * k)) & 1) << k;
      r |= ((v >> (2 * k + 1)) & 1) << (16 + k);
    } else {
      r |= ((v >> k) & 1) << (2 * k);
      r |= ((v >> (16 + k)) & 1) << (2 * k + 1);
    }
  }
  put(s, o.side, o.dst, r, kMpy16);
}

void run(CpuState& s, const op::MpyWide& o) {
  // The cross path of this form travels as bit 7 of src2.
  const uint32_t b = reg(s, side_no(o.side) ^ ((o.src2 >> 7) & 1u), o.src2 & 31u);
  // A register operand is zero-extended but a constant is sign-extended to 64 bits. The product
  // wraps modulo 2^64, so constant -1 times 2 gives the 64-bit pattern of -2.
  const uint64_t a = o.lhs.is_reg() ? uint64_t{reg(s, side_no(o.side), o.lhs.value)}
                                    : static_cast<uint64_t>(int64_t{sext5(o.lhs.value)});
  put_u64(s, o.side, o.dst, a * b, kMpy32);
}

void run(CpuState& s, const op::Mpy32& o) {
  const auto [a, b] = srcs(s, o);
  put(s, o.side, o.dst, a * b, kMpy32);
}
void run(CpuState& s, const op::MpyLi& o) {
  const auto [a, b] = srcs(s, o);
  put_u64(s, o.side, o.dst, static_cast<uint64_t>(int64_t{lo16(a)} * s32(b)), kMpy32);
}
void run(CpuState& s, const op::Mpyhi& o) {
  const auto [a, b] = srcs(s, o);
  put_u64(s, o.side, o.dst, static_cast<uint64_t>(int64_t{hi16(a)} * s32(b)), kMpy32);
}
void run(CpuState& s, const op::Smpy32& o) {
  const auto [a, b] = srcs(s, o);
  const int64_t p = smul(a, b);
  // Shifting by 31 keeps the upper word of the doubled product: 0x40000000 squared is 2^60 and
  // gives 0x20000000. Only 0x80000000 squared reaches 2^62, whose result 2^31 would not fit a
  // signed word.
  put(s, o.side, o.dst, p == (int64_t{1} << 62) ? 0x7FFFFFFFu : u32(p >> 31), kMpy32);
}
void run(CpuState& s, const op::Mpy32su& o) {
  const auto [a, b] = srcs(s, o);
  put_u64(s, o.side, o.dst, static_cast<uint64_t>(int64_t{s32(a)} * int64_t{b}), kMpy32);
}
void run(CpuState& s, const op::Mpy32ss& o) {
  const auto [a, b] = srcs(s, o);
  put_u64(s, o.side, o.dst, static_cast<uint64_t>(smul(a, b)), kMpy32);
}
void run(CpuState& s, const op::Mpy32us& o) {
  const auto [a, b] = srcs(s, o);
  put_u64(s, o.side, o.dst, static_cast<uint64_t>(int64_t{a} * s32(b)), kMpy32);
}

// The sum reaches +2^31 when all four halves are -32768. The long form holds that as a positive
// 64-bit value, while the one-word form keeps just the low 32 bits, 0x80000000.
void run(CpuState& s, const op::Dotp2& o) {
  const auto [a, b] = srcs(s, o);
  const int64_t sum = int64_t{hi16(a)} * hi16(b) + int64_t{lo16(a)} * lo16(b);
  if (o.long_) {
    put_u64(s, o.side, o.dst, static_cast<uint64_t>(sum), kMpy32);
  } else {
    put(s, o.side, o.dst, u32(sum), kMpy32);
  }
}

namespace {
struct Complex {
  int64_t re, im;
};
// The high half of each word is the real part and the low half the imaginary part. For 0x00010002
// and 0x00030004 the result is re = 3 - 8 = -5 and im = 6 + 4 = 10. Only im can reach 2^31; re
// stops at 0x7FFF8000.
Complex cmul(uint32_t a, uint32_t b) {
  return {int64_t{hi16(a)} * hi16(b) - int64_t{lo16(a)} * lo16(b),
          int64_t{lo16(a)} * hi16(b) + int64_t{hi16(a)} * lo16(b)};
}
}  // namespace

void run(CpuState& s, const op::Cmpyr1& o) {
  const auto [a, b] = srcs(s, o);
  const Complex c = cmul(a, b);
  // Rounding comes before clamping, so a value that rounds up past 32767 is still caught. Both
  // ends are needed because the sums span nearly 32 bits and only 15 are shifted out.
  const auto q = [](int64_t v) { return static_cast<int32_t>(clamp_to<int64_t>(round15(v), -32768, 32767)); };
  put(s, o.side, o.dst, pack16(q(c.re), q(c.im)), kMpy32);
}

void run(CpuState& s, const op::Cmpyr& o) {
  const auto [a, b] = srcs(s, o);
  const Complex c = cmul(a, b);
  // The bound sits 0x8000 below the largest signed word so that the rounding below ends at 0x7FFF
  // at most; a larger sum would round to 0x8000 and read as negative.
  const int64_t re = limit(c.re, 0x7FFF7FFF), im = limit(c.im, 0x7FFF7FFF);
  put(s, o.side, o.dst, pack16(static_cast<int32_t>((re + 0x8000) >> 16), static_cast<int32_t>((im + 0x8000) >> 16)),
      kMpy32);
}

void run(CpuState& s, const op::Cmpy& o) {
  const auto [a, b] = srcs(s, o);
  const Complex c = cmul(a, b);
  // The imaginary part goes in the first word of the pair and the real part in the second. The
  // real part needs no limit because it cannot reach 2^31.
  put_pair(s, o.side, o.dst, u32(limit(c.im, 0x7FFFFFFF)), u32(c.re), kMpy32);
}

void run(CpuState& s, const op::Avg2& o) {
  const auto [a, b] = srcs(s, o);
  // Adding 1 before the arithmetic shift rounds halves upward for either sign: 3 and 4 give 4, -3
  // and -4 give -3.
  put(s, o.side, o.dst, pack16((hi16(a) + hi16(b) + 1) >> 1, (lo16(a) + lo16(b) + 1) >> 1), kAvg);
}

void run(CpuState& s, const op::AvgU4& o) {
  const auto [a, b] = srcs(s, o);
  uint32_t r = 0;
  for (unsigned k = 0; k < 4; ++k) r |= ((ubyte(a, k) + ubyte(b, k) + 1) >> 1) << (8 * k);
  put(s, o.side, o.dst, r, kAvg);
}

namespace {
// Needs n from 0 to 31: the widened value then stays within 64 bits and saturation sees the true
// result.
uint32_t shift_left_sat(uint32_t v, int32_t n) { return u32(sat32(int64_t{s32(v)} << n)); }
uint32_t shift_right(uint32_t v, int32_t n) { return u32(s32(v) >> n); }
}  // namespace

void run(CpuState& s, const op::SShvl& o) {
  const auto [a, b] = srcs(s, o);
  // Clamping keeps both shift helpers in range and makes negating the count safe even for
  // 0x80000000. Larger counts lose nothing, since 31 already leaves only the sign on the right and
  // saturates on the left. A count of -4 turns 0x100 into 0x10.
  const int32_t n = clamp_to(s32(a), -31, 31);
  put(s, o.side, o.dst, n >= 0 ? shift_left_sat(b, n) : shift_right(b, -n), kMpy16);
}

void run(CpuState& s, const op::SShvr& o) {
  const auto [a, b] = srcs(s, o);
  const int32_t n = clamp_to(s32(a), -31, 31);
  put(s, o.side, o.dst, n >= 0 ? shift_right(b, n) : shift_left_sat(b, -n), kMpy16);
}

void run(CpuState& s, const op::Dotpn2& o) {
  const auto [a, b] = srcs(s, o);
  put(s, o.side, o.dst, u32(int64_t{hi16(a)} * hi16(b) - int64_t{lo16(a)} * lo16(b)), kMpy32);
}

void run(CpuState& s, const op::Dotpsu4& o) {
  const auto [a, b] = srcs(s, o);
  int64_t sum = 0;
  for (unsigned k = 0; k < 4; ++k) sum += int64_t{sbyte(a, k)} * ubyte(b, k);
  put(s, o.side, o.dst, u32(sum), kMpy32);
}

void run(CpuState& s, const op::Dotpu4& o) {
  const auto [a, b] = srcs(s, o);
  uint64_t sum = 0;
  for (unsigned k = 0; k < 4; ++k) sum += uint64_t{ubyte(a, k)} * ubyte(b, k);
  put(s, o.side, o.dst, static_cast<uint32_t>(sum), kMpy32);
}

void run(CpuState& s, const op::Dotprsu2& o) {
  const auto [a, b] = srcs(s, o);
  // The sum can pass 2^32 - 2^18 in size, beyond a signed word, so it is rounded and shifted in 64
  // bits before narrowing.
  const int64_t sum = int64_t{lo16(a)} * ulo16(b) + int64_t{hi16(a)} * uhi16(b);
  put(s, o.side, o.dst, u32((sum + 0x8000) >> 16), kMpy32);
}

void run(CpuState& s, const op::Dotpnrsu2& o) {
  const auto [a, b] = srcs(s, o);
  const int64_t sum = int64_t{hi16(a)} * uhi16(b) - int64_t{lo16(a)} * ulo16(b);
  put(s, o.side, o.dst, u32((sum + 0x8000) >> 16), kMpy32);
}

namespace {
// The two sums of DDOTPL2 / DDOTPH2: src1 is the pair (e, o) on the own side, src2 one register.
struct DdotSums {
  int64_t even, odd;
};
// Taken from low to high, the pair holds four halves h0 to h3, and src2 slides over them as two
// weights, low half first. The low form sums at h0 and h1, the high form at h1 and h2. With halves
// 1, 2, 3, 4 and weights 10, 1 the low form gives 12 and 23, the high form 23 and 34. Sums are
// returned unlimited, so callers must bound +2^31 themselves.
template <class O>
DdotSums ddot_sums(const CpuState& s, const O& op) {
  const unsigned own = side_no(op.side);
  const uint32_t e = reg(s, own, op.src1), od = reg(s, own, (op.src1 + 1) & 31u);
  const uint32_t b = reg(s, xside(op.side, op.cross), op.src2);
  if (op.high)
    return {int64_t{hi16(b)} * lo16(od) + int64_t{lo16(b)} * hi16(e),
            int64_t{lo16(b)} * lo16(od) + int64_t{hi16(b)} * hi16(od)};
  return {int64_t{hi16(b)} * hi16(e) + int64_t{lo16(b)} * lo16(e),
          int64_t{lo16(b)} * hi16(e) + int64_t{hi16(b)} * lo16(od)};
}
}  // namespace

void run(CpuState& s, const op::Ddotp2& o) {
  const DdotSums d = ddot_sums(s, o);
  put_pair(s, o.side, o.dst, u32(limit(d.even, 0x7FFFFFFF)), u32(limit(d.odd, 0x7FFFFFFF)), kMpy32);
}

void run(CpuState& s, const op::Ddotp2r& o) {
  const DdotSums d = ddot_sums(s, o);
  // Limiting before adding 0x8000 keeps the rounded sum within a signed word. The upper half is
  // the result, so an even sum of 0x18000 becomes 2.
  const uint32_t ev = u32(limit(d.even, 0x7FFF7FFF) + 0x8000), od = u32(limit(d.odd, 0x7FFF7FFF) + 0x8000);
  put(s, o.side, o.dst, (od & 0xFFFF0000u) | (ev >> 16), kMpy32);
}

void run(CpuState& s, const op::Ddotp4& o) {
  const auto [a, b] = srcs(s, o);
  put_pair(s, o.side, o.dst, u32(int64_t{hi16(a)} * sbyte(b, 1) + int64_t{lo16(a)} * sbyte(b, 0)),
           u32(int64_t{hi16(a)} * sbyte(b, 3) + int64_t{lo16(a)} * sbyte(b, 2)), kMpy32);
}

void run(CpuState& s, const op::Mpyhir& o) {
  const auto [a, b] = srcs(s, o);
  put(s, o.side, o.dst, u32(round15(int64_t{s32(b)} * hi16(a))), kMpy16);
}

void run(CpuState& s, const op::Mpylir& o) {
  const auto [a, b] = srcs(s, o);
  put(s, o.side, o.dst, u32(round15(int64_t{s32(b)} * lo16(a))), kMpy16);
}

void run(CpuState& s, const op::Mpyu4& o) {
  const auto [a, b] = srcs(s, o);
  // A product is at most 255 x 255 = 65025, so it fits its 16-bit lane and needs no mask.
  const auto p = [&](unsigned k) { return ubyte(a, k) * ubyte(b, k); };
  put_pair(s, o.side, o.dst, (p(1) << 16) | p(0), (p(3) << 16) | p(2), kMpy32);
}

void run(CpuState& s, const op::Mpysu4& o) {
  const auto [a, b] = srcs(s, o);
  // The cast keeps the multiplication signed. Products run from -32640 to 32385 and so fit a
  // signed half.
  const auto p = [&](unsigned k) { return sbyte(a, k) * static_cast<int32_t>(ubyte(b, k)); };
  put_pair(s, o.side, o.dst, pack16(p(1), p(0)), pack16(p(3), p(2)), kMpy32);
}

void run(CpuState& s, const op::Mpy2& o) {
  const auto [a, b] = srcs(s, o);
  put_pair(s, o.side, o.dst, static_cast<uint32_t>(lo16(a) * lo16(b)), static_cast<uint32_t>(hi16(a) * hi16(b)),
           kMpy32);
}

void run(CpuState& s, const op::Mpy2ir& o) {
  const auto [a, b] = srcs(s, o);
  const auto q = [b = b](int32_t half) {
    // This one case rounds to 2^31, which a signed word cannot hold; it is pinned to the maximum.
    if (half == -32768 && b == 0x80000000u) return 0x7FFFFFFFu;
    return u32(round15(int64_t{s32(b)} * half));
  };
  put_pair(s, o.side, o.dst, q(lo16(a)), q(hi16(a)), kMpy32);
}

void run(CpuState& s, const op::Smpy2& o) {
  const auto [a, b] = srcs(s, o);
  const auto q = [](int32_t x, int32_t y) {
    const int32_t p = x * y;
    // 0x40000000 arises only from -32768 squared, and its double would not fit. Other products are
    // doubled as unsigned, which keeps the bits of negative ones.
    return p == 0x40000000 ? 0x7FFFFFFFu : static_cast<uint32_t>(p) * 2;
  };
  put_pair(s, o.side, o.dst, q(lo16(a), lo16(b)), q(hi16(a), hi16(b)), kMpy32);
}

void run(CpuState& s, const op::Gmpy4& o) {
  const auto [a, b] = srcs(s, o);
  // The field degree is t + 1, so elements have 1 to 8 bits. A gfpgfr of 0x0700001D gives t = 7,
  // mask 0xFF and, with the implied top bit added, poly 0x11D.
  const uint32_t t = (s.gfpgfr >> 24) & 7;
  const uint32_t mask = (2u << t) - 1;
  const uint32_t poly = (2u << t) | (s.gfpgfr & mask & 0xFF);
  uint32_t r = 0;
  for (unsigned k = 0; k < 4; ++k) {
    const uint32_t x = ubyte(a, k) & mask, y = ubyte(b, k) & mask;
    uint32_t h = 0;
    for (unsigned e = 0; e < 8; ++e)
      if ((y >> e) & 1) h ^= x << e;
    // Reduction must go from the top bit down, because each XOR can set lower bits that still need
    // clearing. The shift lines up poly's top bit with bit e: for poly 0x11D, 0x80 times 2 gives h
    // = 0x100, which reduces to 0x1D.
    for (int e = static_cast<int>(2 * t + 2); e >= static_cast<int>(t + 1); --e)
      if ((h >> e) & 1) h ^= poly << (e - static_cast<int>(t) - 1);
    r |= (h & mask) << (8 * k);
  }
  put(s, o.side, o.dst, r, kMpy32);
}

void run(CpuState& s, const op::Gmpy& o) {
  const auto [a, b] = srcs(s, o);
  const uint32_t poly = side_no(o.side) == 0 ? s.gplya : s.gplyb;
  // Multiplies by the low nine bits of b, highest first, reducing at each step so that t stays in
  // 32 bits. A bit shifted out of the top is replaced by poly: a = 0x80000000 and b = 2 give poly
  // itself.
  uint32_t t = (b >> 8) & 1 ? a : 0;
  for (int k = 7; k >= 0; --k) {
    const bool top = (t >> 31) & 1;
    t = (t << 1) ^ (top ? poly : 0) ^ (((b >> k) & 1) ? a : 0);
  }
  put(s, o.side, o.dst, t, kMpy32);
}

void run(CpuState& s, const op::Xormpy& o) {
  const auto [a, b] = srcs(s, o);
  uint32_t r = 0;
  // Carry-less product with the low nine bits of src2 and no reduction; bits shifted past 31 are
  // dropped. 3 times 3 gives 3 ^ 6 = 5.
  for (unsigned k = 0; k <= 8; ++k)
    if ((b >> k) & 1) r ^= a << k;
  put(s, o.side, o.dst, r, kMpy32);
}

void run(CpuState& s, const op::RotL& o) {
  const uint32_t v = reg(s, xside(o.side, o.cross), o.src2);
  const uint32_t n = o.amount.is_reg() ? reg(s, side_no(o.side), o.amount.value) : o.amount.value;
  // Only the low five bits of the amount count, so 33 rotates by 1.
  put(s, o.side, o.dst, std::rotl(v, static_cast<int>(n & 31)), kMpy16);
}

}  // namespace quimbo::cpu::units
