// The helper table: one row per run-time routine, in the order translated code and the JIT
// object rely on.
#include "translate/run/helpers.hpp"

namespace quimbo::translate {
namespace {

// These aliases keep each signature on one row; host pointers are described as I64, while raw
// single bits and the halves of a double argument are I32.
constexpr IrType I32 = IrType::I32;
constexpr IrType I64 = IrType::I64;

// The initializer follows the field order of HelperShim (params, name, host_function, ret), not
// the parameter order here; a ret of nullopt marks a routine that returns void.
HelperShim row(const char* name, const void* fn, std::vector<IrType> params, std::optional<IrType> ret) {
  return HelperShim{std::move(params), name, fn, ret};
}

}  // namespace

// Each signature must be kept in step by hand with the declaration in helpers.hpp, since the
// stored address no longer carries the function's type. For example, xl_store takes two pointers
// and three words, hence {I64, I64, I32, I32, I32}.
std::vector<HelperShim> build_helper_table() {
  // The generic pointer parameter accepts a routine of any signature and erases it to the one
  // address type a row stores.
  const auto fn = [](auto* f) { return reinterpret_cast<const void*>(f); };
  // Position matters: a row inserted after xlf_intspu (index 8) would move xlf_spint from 9 to 10
  // and shift every later row.
  return {
      row("xl_load", fn(&xl_load), {I64, I64, I32, I32}, I32),
      row("xl_store", fn(&xl_store), {I64, I64, I32, I32, I32}, std::nullopt),
      row("xl_load_dw", fn(&xl_load_dw), {I64, I64, I32, I32}, I64),
      row("xl_store_dw", fn(&xl_store_dw), {I64, I64, I32, I32, I32, I32}, std::nullopt),
      row("xlf_addsp", fn(&xlf_addsp), {I32, I32}, I32),
      row("xlf_subsp", fn(&xlf_subsp), {I32, I32}, I32),
      row("xlf_mpysp", fn(&xlf_mpysp), {I32, I32}, I32),
      row("xlf_intsp", fn(&xlf_intsp), {I32}, I32),
      row("xlf_intspu", fn(&xlf_intspu), {I32}, I32),
      row("xlf_spint", fn(&xlf_spint), {I32}, I32),
      row("xlf_sptrunc", fn(&xlf_sptrunc), {I32}, I32),
      row("xlf_dpsp", fn(&xlf_dpsp), {I32, I32}, I32),
      row("xlf_spdp", fn(&xlf_spdp), {I32}, I64),
      row("xlf_mpyspdp", fn(&xlf_mpyspdp), {I32, I32, I32}, I64),
      row("xlf_adddp", fn(&xlf_adddp), {I32, I32, I32, I32}, I64),
      row("xlf_mpydp", fn(&xlf_mpydp), {I32, I32, I32, I32}, I64),
      row("xlf_subdp", fn(&xlf_subdp), {I32, I32, I32, I32}, I64),
      row("xlf_cmpdp", fn(&xlf_cmpdp), {I32, I32, I32, I32, I32}, I32),
      row("xlf_cmpgtsp", fn(&xlf_cmpgtsp), {I32, I32}, I32),
      row("xlf_cmpeqsp", fn(&xlf_cmpeqsp), {I32, I32}, I32),
      row("xlf_cmpltsp", fn(&xlf_cmpltsp), {I32, I32}, I32),
      row("xlf_rcpsp", fn(&xlf_rcpsp), {I32}, I32),
      row("xlf_rsqrsp", fn(&xlf_rsqrsp), {I32}, I32),
      row("xlf_rcpdp", fn(&xlf_rcpdp), {I32, I32}, I64),
      row("xlf_rsqrdp", fn(&xlf_rsqrdp), {I32, I32}, I64),
      row("xlf_intdp", fn(&xlf_intdp), {I32}, I64),
      row("xlf_intdpu", fn(&xlf_intdpu), {I32}, I64),
      row("xlf_dpint", fn(&xlf_dpint), {I32, I32}, I32),
      row("xlf_dptrunc", fn(&xlf_dptrunc), {I32, I32}, I32),
  };
}

}  // namespace quimbo::translate
