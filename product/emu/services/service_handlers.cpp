#include "emu/services/service_handlers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include <x86intrin.h>

#include "cpu/host_float_mode.hpp"
#include "emu/config.hpp"
#include "emu/engine/engine.hpp"
#include "emu/firmware/fw_service.hpp"
#include "emu/firmware/fw_world.hpp"
#include "emu/levers.hpp"
#include "emu/math/designer.hpp"
#include "emu/math/kernels.hpp"
#include "emu/math/service_math.hpp"
#include "emu/math/tempo.hpp"

namespace quimbo::emu {

namespace {

using cpu::CpuState;
using cpu::MemoryMap;

constexpr unsigned A4 = 4, A5 = 5, A6 = 6, A8 = 8, A10 = 10, B4 = 36, B6 = 38, B8 = 40;
constexpr uint64_t kTop = uint64_t{1} << 32;  // no guest range runs past this

// The guest address BASE + OFFSET, or none when it passes 2^32 (WIDTH bytes from it must fit).
std::optional<uint32_t> at(uint32_t base, uint64_t offset, uint64_t width = 4) {
  const uint64_t a = uint64_t(base) + offset;
  if (a + width > kTop) return std::nullopt;
  return uint32_t(a);
}

bool write_word(MemoryMap& m, std::optional<uint32_t> a, uint32_t v) { return a && m.write_u32(*a, v).has_value(); }

// What a copy that keeps the parameter header saves: the five header words that lie wholly
// inside [d, d + n), put back afterwards when they were non-zero and the copy zeroed them.
struct HeaderGuard {
  std::array<std::pair<uint32_t, uint32_t>, 5> saved{};
  unsigned count = 0;

  HeaderGuard(const MemoryMap& m, uint32_t d, uint64_t n) {
    for (uint32_t k = 0; k < 5; ++k) {
      const uint32_t w = kParamHeader + 4 * k;
      if (w < d || uint64_t(w) + 4 > uint64_t(d) + n) continue;
      if (const auto v = m.read_u32(w)) saved[count++] = {w, *v};
    }
  }
  void restore(MemoryMap& m) const {
    for (unsigned i = 0; i < count; ++i) {
      const auto [w, v] = saved[i];
      if (v == 0) continue;
      if (const auto now = m.read_u32(w); now && *now == 0) (void)m.write_u32(w, v);
    }
  }
};

// One step per 32 bytes beyond the first 32, as the run-time copy charges.
void charge_bytes(HostContext& ctx, uint64_t bytes) {
  if (bytes > kStubSize) ctx.charged += (bytes - kStubSize) / kStubSize;
}

// Copies WORDS words from S to D, word by word, stopping at the first failed read or write.
// The count is bounded by the mappings both ends start in, so a length from the module ends at
// the memory that is there even in lenient mode (where unmapped accesses do not fail).
void copy_words(MemoryMap& m, uint32_t d, uint32_t s, uint64_t words, HostContext& ctx) {
  words = std::min({words, mapped_bytes(m, s) / 4, mapped_bytes(m, d) / 4});
  uint64_t i = 0;
  for (; i < words; ++i) {
    const auto v = m.read_u32(s + uint32_t(4 * i));
    if (!v || !m.write_u32(d + uint32_t(4 * i), *v)) break;
  }
  charge_bytes(ctx, 4 * i);
}

// The bounded copy of the context copy callbacks (whole words into the context areas).
// Returns false when the destination is refused.
bool bounded_copy(MemoryMap& m, uint32_t d, uint32_t s, uint32_t requested, bool keep_header) {
  uint64_t n;
  uint64_t limit;
  if (d >= 0x20000700) {
    n = std::min<uint64_t>(requested, 256);
    limit = 0x20000900;
  } else if (d >= 0x20000100) {
    n = std::min<uint64_t>(requested, 1536);
    limit = 0x20000700;
  } else {
    return false;
  }
  if (uint64_t(d) + n > limit) return false;  // 64 bits: the end cannot wrap below the limit
  std::optional<HeaderGuard> guard;
  if (keep_header) guard.emplace(m, d, n);
  for (uint64_t i = 0; i + 4 <= n; i += 4) {
    // A source running past 2^32 ends the copy rather than wrapping to address 0.
    const auto src = at(s, i);
    if (!src) break;
    if (const auto v = m.read_u32(*src)) (void)m.write_u32(d + uint32_t(i), *v);
  }
  if (guard) guard->restore(m);
  return true;
}

// Registers ROUTINE in the state-routine list: at most five distinct addresses.
void register_state_routine(MemoryMap& m, uint32_t routine) {
  const auto count = m.read_u32(kStateListCount);
  if (!count || *count >= kStateListMax) return;
  for (uint32_t i = 0; i < *count; ++i) {
    if (m.read_u32(kStateList + 4 * i) == routine) return;
  }
  if (m.write_u32(kStateList + 4 * *count, routine)) (void)m.write_u32(kStateListCount, *count + 1);
}

// Adds the time-stamp ticks since START and one call to the profile counters.
void profile(HostContext& ctx, uint64_t start) {
  ctx.service_state.profile_ticks += __rdtsc() - start;
  ++ctx.service_state.profile_calls;
}

// Firmware-first: true when the firmware routine answered (A4 already holds its result).
bool firmware(CpuState& s, HostContext& ctx, uint32_t number) {
  if (!levers().profile_calls) return call_fw_service(ctx.fw_world, s, number, ctx.service_state);
  const uint64_t start = __rdtsc();
  const bool real = call_fw_service(ctx.fw_world, s, number, ctx.service_state);
  profile(ctx, start);
  return real;
}

// A window service over LENGTH bytes from ADDRESS, the window clamped below 2^32.
bool window(CpuState& s, MemoryMap& m, HostContext& ctx, uint32_t number, uint32_t address, uint32_t length) {
  const uint32_t clamped = uint32_t(std::min<uint64_t>(length, kTop - address));
  if (!levers().profile_calls) return run_window_service(ctx.fw_world, s, m, number, address, clamped, ctx.service_state);
  const uint64_t start = __rdtsc();
  const bool real = run_window_service(ctx.fw_world, s, m, number, address, clamped, ctx.service_state);
  profile(ctx, start);
  return real;
}

// The five coefficient words of a design, each written singly (a faulting word is skipped, a
// word past 2^32 is not written).
void write_design(MemoryMap& m, uint32_t dst, const std::optional<BiquadWords>& words) {
  if (!words) return;
  for (uint32_t i = 0; i < words->size(); ++i) write_word(m, at(dst, 4 * uint64_t(i)), (*words)[i]);
}

// The service record N's word W: 0x20030200 + 32 x N + 4 x W, in 64 bits.
std::optional<uint32_t> record_word(uint32_t n, uint32_t w) { return at(kServiceRecords, 32 * uint64_t(n) + 4 * w); }

}  // namespace

std::uint64_t mapped_bytes(const MemoryMap& m, uint32_t a) {
  for (const cpu::MemAlias& al : m.aliases()) {
    if (a >= al.from && uint64_t(a) < uint64_t(al.from) + al.len) {
      const uint64_t left = uint64_t(al.from) + al.len - a;
      return std::min(left, mapped_bytes(m, al.to + (a - al.from)));
    }
  }
  const auto maps = m.mappings();
  auto it = std::upper_bound(maps.begin(), maps.end(), a, [](uint32_t x, const cpu::Mapping& mp) { return x < mp.base; });
  if (it == maps.begin()) return 0;
  --it;
  return it->contains(a, 1) ? it->end() - a : 0;
}

namespace handlers {

void none(CpuState&, MemoryMap&, HostContext&) {}

void cb_state7(CpuState& s, MemoryMap& m, HostContext&) {
  if (s.regs[A4] >= 0x10000000) (void)m.write_u32(s.regs[A4], s.regs[B4]);
  s.regs[A4] = 0;
}
void cb_state8(CpuState& s, MemoryMap& m, HostContext&) { (void)m.write_u32(s.regs[A4], s.regs[B4]); }
void cb_state9(CpuState& s, MemoryMap& m, HostContext&) {
  (void)m.write_u32(s.regs[A4], s.regs[B4]);
  s.regs[A4] = 0;
}
void cb_state15(CpuState& s, MemoryMap& m, HostContext&) { bounded_copy(m, s.regs[A4], s.regs[B4], s.regs[A6], false); }
void cb_state16(CpuState& s, MemoryMap& m, HostContext&) { register_state_routine(m, s.regs[A4]); }

// When the firmware routine answers, its second and third result words (the world's A5 and B4
// after the run) go to A5 and B4.
void cb_state18(CpuState& s, MemoryMap&, HostContext& ctx) {
  if (firmware(s, ctx, 18) && ctx.fw_world) {
    s.regs[A5] = ctx.fw_world->ret_a5;
    s.regs[B4] = ctx.fw_world->ret_b4;
  }
}

void cb_state21(CpuState& s, MemoryMap&, HostContext& ctx) {
  if (firmware(s, ctx, 21)) return;
  cpu::HostFloatModeGuard g;
  s.regs[A4] = zdl_curve(s.regs[A4], s.regs[B4], s.regs[A6], s.regs[B6], s.regs[A8]);
}
void cb_state22(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 22); }

void cb_tempo_phase_inc(CpuState& s, MemoryMap&, HostContext& ctx) {
  const PhaseIncrement p = tempo_phase_increment(s.regs[A4], ctx.tempo_bpm);
  s.regs[A4] = p.a4;
  s.regs[A5] = p.a5;
}
void cb_tempo_centi_ms(CpuState& s, MemoryMap&, HostContext& ctx) {
  s.regs[A4] = tempo_centi_ms(s.regs[A4], s.regs[B4], ctx.tempo_bpm);
}
void cb_state25(CpuState& s, MemoryMap& m, HostContext& ctx) {
  if (!window(s, m, ctx, 25, s.regs[A4], 20)) s.regs[A4] = 0;
}
void cb_state27(CpuState& s, MemoryMap&, HostContext&) {
  if (s.regs[A4] > s.regs[B4]) s.regs[A4] = 0;
}
void cb_state28(CpuState& s, MemoryMap&, HostContext&) {
  if (const auto w = emu_config_slot29_word()) s.regs[A4] = w->first;
}

void cb_state31(CpuState& s, MemoryMap& m, HostContext& ctx) {
  const uint32_t k = s.regs[B4];
  if (k == 1) {
    s.regs[A4] = 0;
  } else if (k == 0) {
    // The on/off state as 0 or 1: modules test it, and some index a two-entry table with it
    // (VOICE_WH.ZD2 picks its off/on coefficient from Fx_PDL_VoiceWah_Q_tbl), so an address
    // here would read far past the table.
    s.regs[A4] = ctx.knob_state.onf != 0 ? 1 : 0;
  } else {
    const uint32_t i = k - 2;  // the knob count is not consulted
    if (i >= 0x40000000 || 4 * i >= 0xDFFFF600) {
      s.regs[A4] = 0;
      return;
    }
    const auto w = m.read_u32(kKnobWords + 4 * i);
    cpu::HostFloatModeGuard g;
    s.regs[A4] = w ? knob_value(*w) : 0;
  }
}

void cb_state34(CpuState& s, MemoryMap& m, HostContext&) {
  if (!bounded_copy(m, s.regs[A4], s.regs[B4], s.regs[A6], true)) s.regs[A4] = 0;
}
void cb_state35(CpuState& s, MemoryMap& m, HostContext& ctx) {
  const int32_t len = static_cast<int32_t>(s.regs[A6]);
  if (s.regs[A4] != 0 && len > 0 && len <= 0x10000) window(s, m, ctx, 35, s.regs[A4], uint32_t(len));
}
void cb_state40_exp(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = host_expf(s.regs[A4]);
}
void cb_state38(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 38); }
void cb_state39(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 39); }
void cb_state43(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 43); }
void cb_state44(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 44); }
void cb_state45(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 45); }
void cb_state46(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 46); }
void cb_state47(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 47); }
void cb_state48(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 48); }
void cb_state49(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 49); }
void cb_state50(CpuState& s, MemoryMap&, HostContext& ctx) { firmware(s, ctx, 50); }
void cb_state52(CpuState& s, MemoryMap& m, HostContext& ctx) { window(s, m, ctx, 52, s.regs[A4], 20); }

void cb_ctx51_intsp(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = int_to_single(s.regs[A4]);
}
void cb_ctx39_div(CpuState& s, MemoryMap&, HostContext& ctx) {
  if (firmware(s, ctx, 39)) return;
  cpu::HostFloatModeGuard g;
  s.regs[A4] = exact_divide(s.regs[A4], s.regs[B4]);
}
void cb_ctx40(CpuState& s, MemoryMap&, HostContext& ctx) {
  if (firmware(s, ctx, 40)) return;
  cpu::HostFloatModeGuard g;
  s.regs[A4] = exact_exp(kExpBaseE, s.regs[A4]);
}
void cb_ctx45_log10(CpuState& s, MemoryMap&, HostContext& ctx) {
  if (firmware(s, ctx, 45)) return;
  cpu::HostFloatModeGuard g;
  s.regs[A4] = log10_fallback(s.regs[A4]);
}
void cb_ctx46_pow(CpuState& s, MemoryMap&, HostContext& ctx) {
  if (firmware(s, ctx, 46)) return;
  cpu::HostFloatModeGuard g;
  s.regs[A4] = pow_fallback(s.regs[A4], s.regs[B4]);
}

// ---- ZD2 ------------------------------------------------------------------------------------

void cb_zd2_commit_if_moved(CpuState& s, MemoryMap& m, HostContext&) {
  const uint32_t old = m.read_u32(s.regs[A4]).value_or(0);
  cpu::HostFloatModeGuard g;
  if (commit_moves(old, s.regs[B4])) (void)m.write_u32(s.regs[A4], s.regs[B4]);
}
void cb_zd2_deferred_copy(CpuState& s, MemoryMap& m, HostContext& ctx) {
  if (s.regs[A6] >= 4) copy_words(m, s.regs[A4], s.regs[B4], s.regs[A6] / 4, ctx);
}
void cb_zd2_deferred_copy_dw(CpuState& s, MemoryMap& m, HostContext& ctx) {
  if (s.regs[A6] >= 8) copy_words(m, s.regs[A4], s.regs[B4], 2 * uint64_t(s.regs[A6] / 8), ctx);
}
void cb_zd2_record_w0(CpuState& s, MemoryMap& m, HostContext&) {
  write_word(m, record_word(s.regs[A6], 0), s.regs[A4]);
  register_state_routine(m, s.regs[A4]);
}
void cb_zd2_record_w1(CpuState& s, MemoryMap& m, HostContext&) { write_word(m, record_word(s.regs[A6], 1), s.regs[A4]); }
void cb_zd2_record_reset(CpuState& s, MemoryMap& m, HostContext&) {
  const uint32_t n = m.read_u32(s.regs[A4]).value_or(0);
  if (n > 6) return;
  for (uint32_t w = 0; w < 8; ++w) write_word(m, record_word(n, w), 0);
}
void cb_zd2_curve(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = zd2_curve(s.regs[A4], s.regs[B4], s.regs[A6], s.regs[B6], s.regs[A8]);
}
void cb_zd2_curve_int(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = zd2_curve_int(s.regs[A4], s.regs[B4], s.regs[A6], s.regs[B6], s.regs[A8]);
}
void cb_zd2_tempo_samples(CpuState& s, MemoryMap&, HostContext& ctx) {
  s.regs[A4] = tempo_samples(s.regs[A4], s.regs[B4], ctx.tempo_bpm);
}
void cb_zd2_design_biquad(CpuState& s, MemoryMap& m, HostContext&) {
  cpu::HostFloatModeGuard g;
  write_design(m, s.regs[A4], design_biquad(s.regs[B8], s.regs[B4], s.regs[A8], s.regs[A6], kDesignRate44k));
}
void cb_zd2_design_biquad_div(CpuState& s, MemoryMap& m, HostContext&) {
  cpu::HostFloatModeGuard g;
  const uint32_t fs = design_rate_multiplied(s.regs[A10]);
  write_design(m, s.regs[A4], design_biquad(s.regs[B8], s.regs[B4], s.regs[A8], s.regs[A6], fs));
}
void cb_zd2_db_to_gain(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = db_to_gain(s.regs[A4]);
}
void cb_zd2_host_config(CpuState& s, MemoryMap&, HostContext&) { s.regs[A4] = 12; }

// Byte copies and fills run only through mapped bytes (guest_copy, guest_fill), so a length
// from the module is bounded by the mappings it runs through.
void cb_zd2_memcpy(CpuState& s, MemoryMap& m, HostContext& ctx) {
  const HeaderGuard guard(m, s.regs[A4], s.regs[A6]);
  guest_copy(m, s.regs[A4], s.regs[B4], s.regs[A6], ctx);
  guard.restore(m);
}
void cb_zd2_memset(CpuState& s, MemoryMap& m, HostContext& ctx) {
  guest_fill(m, s.regs[A4], uint8_t(s.regs[B4]), s.regs[A6], ctx);
}

void cb_zd2_atan(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = exact_atan(s.regs[A4]);
}
void cb_zd2_atan2(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = atan2_service(s.regs[A4], s.regs[B4]);
}
void cb_zd2_cos(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = cos_service(s.regs[A4]);
}
void cb_zd2_exp2(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = exact_exp(kExpBase2, s.regs[A4]);
}
void cb_zd2_exp10(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = exact_exp(kExpBase10, s.regs[A4]);
}
void cb_zd2_log(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = exact_ln(s.regs[A4]);
}
void cb_zd2_log2(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = log2_service(s.regs[A4]);
}
void cb_zd2_log10(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = log10_fallback(s.regs[A4]);
}
void cb_zd2_pow(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = pow_fallback(s.regs[A4], s.regs[B4]);
}
void cb_zd2_recip(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = recip_service(s.regs[A4]);
}
void cb_zd2_rsqrt(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = exact_rsqrt(s.regs[A4]);
}
void cb_zd2_sin(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = exact_sin(s.regs[A4]);
}
void cb_zd2_sqrt(CpuState& s, MemoryMap&, HostContext&) {
  cpu::HostFloatModeGuard g;
  s.regs[A4] = exact_sqrt(s.regs[A4]);
}

}  // namespace handlers

}  // namespace quimbo::emu
