// The handlers of the state callbacks and of the ZDL and ZD2 service tables (services.hpp says
// which slot reaches which). Each reads its arguments from A4, B4, A6, B6, A8, B8, A10 and
// leaves its result in A4 (some also in A5); none fails: a guest fault skips the word or gives
// the handler's fallback value, and every address range a handler runs through is computed in
// 64 bits and bounded by the mapping it lies in, so a register from the module can neither wrap
// a range round the top of the address space nor run a loop past the memory that is there.
#pragma once

#include <cstdint>

#include "cpu/mem/memory_map.hpp"
#include "cpu/state/cpu_state.hpp"
#include "emu/engine/runtime.hpp"

namespace quimbo::emu {

// Fixed places of the context areas the handlers use.
inline constexpr std::uint32_t kParamHeader = 0x20000100;   // five words the copies protect
inline constexpr std::uint32_t kKnobWords = 0x20000A00;     // knob values read by the knob read
inline constexpr std::uint32_t kStateListCount = 0x20000A40;
inline constexpr std::uint32_t kStateList = 0x20000A44;     // up to five routine addresses
inline constexpr std::uint32_t kStateListMax = 5;
inline constexpr std::uint32_t kServiceRecords = 0x20030200;  // 8 words per record

namespace handlers {

using cpu::CpuState;
using cpu::MemoryMap;

// Returns at once, registers untouched (the callbacks whose handler is "none").
void none(CpuState&, MemoryMap&, HostContext&);

// State callbacks and ZDL context services.
void cb_state7(CpuState&, MemoryMap&, HostContext&);    // guarded word store
void cb_state8(CpuState&, MemoryMap&, HostContext&);    // word store
void cb_state9(CpuState&, MemoryMap&, HostContext&);    // word store, A4 cleared
void cb_state15(CpuState&, MemoryMap&, HostContext&);   // bounded word copy
void cb_state16(CpuState&, MemoryMap&, HostContext&);   // registers a state routine
void cb_state18(CpuState&, MemoryMap&, HostContext&);   // firmware 18
void cb_state21(CpuState&, MemoryMap&, HostContext&);   // firmware 21, else the classic curve
void cb_state22(CpuState&, MemoryMap&, HostContext&);   // firmware 22
void cb_tempo_phase_inc(CpuState&, MemoryMap&, HostContext&);
void cb_tempo_centi_ms(CpuState&, MemoryMap&, HostContext&);
void cb_state25(CpuState&, MemoryMap&, HostContext&);   // window 25 over (A4, 20 bytes)
void cb_state27(CpuState&, MemoryMap&, HostContext&);   // A4 = 0 when A4 > B4
void cb_state28(CpuState&, MemoryMap&, HostContext&);   // the configured slot-29 word
void cb_state31(CpuState&, MemoryMap&, HostContext&);   // read a knob
void cb_state34(CpuState&, MemoryMap&, HostContext&);   // bounded copy keeping the header
void cb_state35(CpuState&, MemoryMap&, HostContext&);   // window 35 over (A4, A6 bytes)
void cb_state40_exp(CpuState&, MemoryMap&, HostContext&);
void cb_state38(CpuState&, MemoryMap&, HostContext&);
void cb_state39(CpuState&, MemoryMap&, HostContext&);
void cb_state43(CpuState&, MemoryMap&, HostContext&);
void cb_state44(CpuState&, MemoryMap&, HostContext&);
void cb_state45(CpuState&, MemoryMap&, HostContext&);
void cb_state46(CpuState&, MemoryMap&, HostContext&);
void cb_state47(CpuState&, MemoryMap&, HostContext&);
void cb_state48(CpuState&, MemoryMap&, HostContext&);
void cb_state49(CpuState&, MemoryMap&, HostContext&);
void cb_state50(CpuState&, MemoryMap&, HostContext&);
void cb_state52(CpuState&, MemoryMap&, HostContext&);   // window 52 over (A4, 20 bytes)
void cb_ctx51_intsp(CpuState&, MemoryMap&, HostContext&);
void cb_ctx39_div(CpuState&, MemoryMap&, HostContext&);
void cb_ctx40(CpuState&, MemoryMap&, HostContext&);
void cb_ctx45_log10(CpuState&, MemoryMap&, HostContext&);
void cb_ctx46_pow(CpuState&, MemoryMap&, HostContext&);

// ZD2 services.
void cb_zd2_commit_if_moved(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_deferred_copy(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_deferred_copy_dw(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_record_w0(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_record_w1(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_record_reset(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_curve(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_curve_int(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_tempo_samples(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_design_biquad(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_design_biquad_div(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_db_to_gain(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_host_config(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_memcpy(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_memset(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_atan(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_atan2(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_cos(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_exp2(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_exp10(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_log(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_log2(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_log10(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_pow(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_recip(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_rsqrt(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_sin(CpuState&, MemoryMap&, HostContext&);
void cb_zd2_sqrt(CpuState&, MemoryMap&, HostContext&);

}  // namespace handlers

// Bytes readable and writable from A within the mapping that holds it (after the fixed alias);
// 0 when A is unmapped.
std::uint64_t mapped_bytes(const cpu::MemoryMap& memory, std::uint32_t a);

}  // namespace quimbo::emu
