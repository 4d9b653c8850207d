// The pure arithmetic of the math services effects call: the values the handlers compute from
// their argument words when no firmware routine answers, and the newer effects' math library.
// Words in, words out.
#pragma once

#include <cstdint>

namespace quimbo::emu {

uint32_t log10_fallback(uint32_t x);               // base-10 logarithm with fixed special values
uint32_t log2_service(uint32_t x);                 // base-2 logarithm with fixed special values
uint32_t pow_fallback(uint32_t base, uint32_t exponent);
uint32_t atan2_service(uint32_t y, uint32_t x);
uint32_t cos_service(uint32_t x);                  // exact_sin(|x| + pi/2)
uint32_t recip_service(uint32_t x);                // 1/x with the service's own zero and inf cases
uint32_t db_to_gain(uint32_t db);                  // 10^(db / 20), host arithmetic
uint32_t int_to_single(uint32_t i);                // a signed integer word to a single
uint32_t host_expf(uint32_t x);                    // e^x, host single precision

// A knob word (a float) as the unsigned integer the knob read returns: negative and NaN give 0,
// above 4.294967e9 gives 0xFFFFFFFF, otherwise truncated.
uint32_t knob_value(uint32_t word);

// Whether the commit-if-moved service writes new over old: not when their flushed difference
// compares equal to 0 or is denormal; otherwise (a NaN difference included) it does.
bool commit_moves(uint32_t old_word, uint32_t new_word);

}  // namespace quimbo::emu
