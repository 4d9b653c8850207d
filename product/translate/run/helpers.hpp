// The run-time helper routines that translated code calls: the memory routines, which reach the
// emulated memory and report a failed access in the fault record, and the float routines, which
// compute the C674x float operations bit for bit as the interpreter does. All follow one calling
// convention: integer arguments and results, a single as its 32 raw bits, a double argument as
// two words (low first) and a double result as one 64-bit integer (high word in bits 63..32).
// The memory routines take the emulated memory (a cpu::MemoryMap) and the MemFault record first.
//
// The routines keep no state and never unwind. A store routine called while a translation runs
// on this thread (run_translation) journals the bytes it replaces in the running context's
// store journal, so that a rollback takes it back like a direct store; when the journal is full
// it faults instead of storing.
#pragma once

#include <cstdint>
#include <vector>

#include "translate/run/context.hpp"

namespace quimbo::translate {

// The 27 rows of the helper table in their fixed order: xl_load, xl_store, xl_load_dw,
// xl_store_dw, then the xlf_ float routines. A fresh list on every call.
std::vector<HelperShim> build_helper_table();

// The context of the translation running on this thread, or null outside a run.
JitContext* running_context();

// ---- memory ----------------------------------------------------------------------------------------
// Kinds as the decoder gives them: loads LDB 0, LDBU 1, LDH 2, LDHU 3, LDW 4, LDNW 12; stores
// STB 5, STH 6, STW 7, STNW 13. Half-word and word kinds align the address down and note the
// misaligned access in the memory's probe log; other kinds load 0 and store nothing. A fault
// writes {1, address of the failed access as the interpreter reports it, is_store} and a load
// then returns 0.
uint32_t xl_load(void* memory, MemFault* fault, uint32_t kind, uint32_t address);
void xl_store(void* memory, MemFault* fault, uint32_t kind, uint32_t address, uint32_t value);
// Double words: with `aligned` non-zero the address is aligned down to 8 (noted when it was not).
// The low word is at the address, the high word 4 above; the second access is made only when
// the first succeeded, so a store may leave the low word written.
uint64_t xl_load_dw(void* memory, MemFault* fault, uint32_t aligned, uint32_t address);
void xl_store_dw(void* memory, MemFault* fault, uint32_t aligned, uint32_t address, uint32_t low,
                 uint32_t high);

// ---- float -----------------------------------------------------------------------------------------
uint32_t xlf_addsp(uint32_t a, uint32_t b);
uint32_t xlf_subsp(uint32_t a, uint32_t b);
uint32_t xlf_mpysp(uint32_t a, uint32_t b);
uint32_t xlf_intsp(uint32_t a);
uint32_t xlf_intspu(uint32_t a);
uint32_t xlf_spint(uint32_t a);
uint32_t xlf_sptrunc(uint32_t a);
uint32_t xlf_dpsp(uint32_t lo, uint32_t hi);
uint32_t xlf_dpint(uint32_t lo, uint32_t hi);
uint32_t xlf_dptrunc(uint32_t lo, uint32_t hi);
uint64_t xlf_spdp(uint32_t a);
uint64_t xlf_mpyspdp(uint32_t a, uint32_t lo, uint32_t hi);
uint64_t xlf_adddp(uint32_t a_lo, uint32_t a_hi, uint32_t b_lo, uint32_t b_hi);
uint64_t xlf_mpydp(uint32_t a_lo, uint32_t a_hi, uint32_t b_lo, uint32_t b_hi);
uint64_t xlf_subdp(uint32_t a_lo, uint32_t a_hi, uint32_t b_lo, uint32_t b_hi);
// mode 0 equal, 1 greater, any other less; 1 when it holds.
uint32_t xlf_cmpdp(uint32_t mode, uint32_t a_lo, uint32_t a_hi, uint32_t b_lo, uint32_t b_hi);
uint32_t xlf_cmpgtsp(uint32_t a, uint32_t b);
uint32_t xlf_cmpeqsp(uint32_t a, uint32_t b);
uint32_t xlf_cmpltsp(uint32_t a, uint32_t b);
uint32_t xlf_rcpsp(uint32_t a);
uint32_t xlf_rsqrsp(uint32_t a);
uint64_t xlf_rcpdp(uint32_t lo, uint32_t hi);
uint64_t xlf_rsqrdp(uint32_t lo, uint32_t hi);
uint64_t xlf_intdp(uint32_t a);
uint64_t xlf_intdpu(uint32_t a);

}  // namespace quimbo::translate
