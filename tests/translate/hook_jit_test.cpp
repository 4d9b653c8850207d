// A hook's Jit: the process's helper table registered, a compiled function reaching a real float
// helper with the host's flush modes set as translated code runs, and the recipe key's tail
// following what the Jit holds.
#include <gtest/gtest.h>

#include <bit>
#include <immintrin.h>

#include "jit_fixture.hpp"
#include "translate/jit/hook_jit.hpp"
#include "translate/run/helpers.hpp"

namespace quimbo::translate {
namespace {

TEST(HookJit, RegistersEveryHelperOfTheTable) {
  auto jit = create_hook_jit({});
  ASSERT_TRUE(jit) << jit.error();
  for (const HelperShim& h : build_helper_table()) {
    EXPECT_EQ((*jit)->registered_address(h.name), h.host_function) << h.name;
    EXPECT_TRUE(declare_helper(**jit, h.name)) << h.name;
  }
}

// xlf_mpysp on two values whose exact product lies just below 2^-126 and rounds up to it: the
// interpreter keeps 2^-126; under the flush modes translated code runs with, the host flushes the
// product to zero before rounding. The compiled call must give the interpreter's answer.
TEST(HookJit, CompiledCallOfAFloatHelperKeepsTheInterpretersNumerics) {
  auto jit = create_hook_jit({});
  ASSERT_TRUE(jit) << jit.error();
  CodegenContext cc = testing::build_call(**jit, "xc_00000000_1", "xlf_mpysp");
  CompileRequest req;
  req.name = "xc_00000000_1";
  auto compiled = compile_and_publish(**jit, std::move(cc), req, PublishOptions{.code_map = false, .native_cache = false});
  ASSERT_TRUE(compiled) << compiled.error();
  auto fn = reinterpret_cast<NativeEntryFn>(compiled->entry);

  const uint32_t a = 0x00800000;  // 2^-126
  const uint32_t b = 0x3F7FFFFF;  // 1 - 2^-24
  const uint32_t expected = 0x00800000;
  JitContext ctx{};
  ctx.a[1] = a;
  ctx.a[2] = b;
  MemFault fault{};
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // both modes on: the helper must compute as if neither were
  const uint32_t exit = fn(&ctx, nullptr, &fault, 0);
  const unsigned during = _mm_getcsr();
  _mm_setcsr(saved);
  EXPECT_EQ(exit, 0u);
  EXPECT_EQ(ctx.a[0], expected);
  EXPECT_EQ(during, saved | 0x8040) << "the helper left the caller's modes changed";
}

TEST(HookJit, RecipeTailFollowsTheJit) {
  auto jit = create_hook_jit({ExtraSymbol{"callback_x", reinterpret_cast<const void*>(&testing::t_add1), 0x1234, 1}});
  ASSERT_TRUE(jit) << jit.error();
  auto isa = jit_isa_fingerprint(**jit);
  ASSERT_TRUE(isa);
  auto key_of = [&](const Jit& j) {
    RecipeHasher h;
    return finish_recipe_key(recipe_tail(j), *isa, std::move(h));
  };
  const auto base = key_of(**jit);
  ASSERT_TRUE(base);
  EXPECT_EQ(recipe_tail(**jit).helpers.at(0).dsp_address, 0x1234u);

  (*jit)->denied_pcs = {0x80001000};
  const auto denied = key_of(**jit);
  (*jit)->denied_pcs.clear();
  // The float deopt exit is keyed while it may be made: with the switch off, an entry denied the
  // exit compiles to the same code as any other.
  (*jit)->nan_deopt_allowed = false;
  const auto no_deopt_switch_off = key_of(**jit);
  (*jit)->float_deopt_exit = true;
  const auto no_deopt = key_of(**jit);
  (*jit)->nan_deopt_allowed = true;
  const auto with_deopt = key_of(**jit);
  (*jit)->float_deopt_exit = false;
  ASSERT_TRUE(declare_helper(**jit, "xl_load"));
  const auto declared = key_of(**jit);
  EXPECT_NE(*denied, *base);
  EXPECT_EQ(*no_deopt_switch_off, *base);
  EXPECT_NE(*with_deopt, *base);
  EXPECT_NE(*no_deopt, *with_deopt);
  EXPECT_NE(*declared, *base);
  EXPECT_NE(*denied, *no_deopt);
}

}  // namespace
}  // namespace quimbo::translate
