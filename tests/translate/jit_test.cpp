// The JIT object: creation with its helpers and bound services, declarations, compiling and
// running code, far helpers, the lifetime of published and unpublished code, and the retry
// policy for a failed creation.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>

#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/IR/DerivedTypes.h>

#include "jit_fixture.hpp"
#include "translate/jit/jit.hpp"
#include "translate/jit/publish.hpp"

namespace quimbo::translate {
namespace {

using namespace testing;

// Takes a Jit through its whole life: create_jit registers a helper table and extra services,
// declare_helper and import_into_function make them callable from IR, compile_and_publish turns a
// built function into an entry address, and run_entry calls it. Each Jit has its own dylib inside
// one session shared by the process. Code compiled from a plain request goes away with its Jit, so
// the entry must be called while the Jit lives; code published under a key stays. make_jit records
// a failure and returns null, so callers check the pointer before use.
std::unique_ptr<Jit> make_jit(std::vector<ExtraSymbol> extras = {}, JitSettings settings = {}) {
  auto table = test_helpers();
  auto jit = create_jit(table, std::move(extras), settings);
  EXPECT_TRUE(jit.has_value()) << jit.error();
  return jit ? std::move(*jit) : nullptr;
}

// What the session resolves `name` to in the Jit's dylib, or 0.
uint64_t resolve(Jit& jit, const std::string& name) {
  auto& es = jit_session();
  auto sym = es.lookup({&jit.dylib()}, es.intern(name));
  if (!sym) {
    // An llvm::Expected in the error state must have its error taken and consumed, or LLVM builds
    // with checks on abort when it is destroyed.
    llvm::consumeError(sym.takeError());
    return 0;
  }
  return sym->getAddress();
}

TEST(JitCreate, RegistersTheHelperTableByName) {
  auto jit = make_jit();
  ASSERT_TRUE(jit);
  for (const HelperShim& h : test_helpers()) {
    EXPECT_EQ(resolve(*jit, h.name), reinterpret_cast<uint64_t>(h.host_function)) << h.name;
    EXPECT_EQ(jit->registered_address(h.name), h.host_function);
  }
  EXPECT_EQ(resolve(*jit, "xl_load"), 0u) << "a name outside the table is not registered";
  EXPECT_EQ(jit->registered_address("xl_load"), nullptr);
  EXPECT_TRUE(jit->extra_symbols().empty());
  EXPECT_TRUE(jit->declared().empty());
  EXPECT_EQ(jit->function_counter, 0u);
  EXPECT_TRUE(jit->nan_deopt_allowed);
  EXPECT_FALSE(jit->published());
}

TEST(JitCreate, EveryJitHasItsOwnDylib) {
  auto a = make_jit();
  auto b = make_jit();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->dylib_name(), b->dylib_name());
  EXPECT_NE(&a->dylib(), &b->dylib());
  // An LLVM context must not be used by two threads at once, so separate contexts are what lets
  // Jits compile in parallel.
  EXPECT_NE(&a->context(), &b->context());
}

// Arity 0 and 3 lie just outside the 1 and 2 that other tests bind successfully. memset is refused
// although the test table has no such routine, so the reserved names reach beyond the table.
TEST(JitCreate, RefusesServicesItCannotCallSafely) {
  struct Case {
    ExtraSymbol symbol;
    const char* error;
  } cases[] = {
      {{"svc", reinterpret_cast<const void*>(&t_add1), 0x100, 0}, "helper shim svc has unsupported arity 0"},
      {{"svc", reinterpret_cast<const void*>(&t_add1), 0x100, 3}, "helper shim svc has unsupported arity 3"},
      {{"t_load", reinterpret_cast<const void*>(&t_add1), 0x100, 1},
       "helper shim t_load is named like a run-time helper"},
      {{"memset", reinterpret_cast<const void*>(&t_add1), 0x100, 1},
       "helper shim memset is named like a run-time helper"},
  };
  for (const Case& c : cases) {
    auto table = test_helpers();
    auto jit = create_jit(table, {c.symbol}, {});
    ASSERT_FALSE(jit.has_value()) << c.error;
    EXPECT_EQ(jit.error(), c.error);
  }
}

TEST(JitCreate, RefusesAnUnknownOptimisationLevel) {
  auto table = test_helpers();
  auto jit = create_jit(table, {}, JitSettings{3, false});
  ASSERT_FALSE(jit.has_value());
  EXPECT_NE(jit.error().find("opt_level 3"), std::string::npos) << jit.error();
}

// A service carries only an arity, so its signature is that many I32 parameters and an I32 result;
// a table routine brings its own types, and a missing return type becomes void in LLVM.
TEST(JitDeclare, SignaturesComeFromTheServiceOrTheTable) {
  auto jit = make_jit({{"svc2", reinterpret_cast<const void*>(&t_mix), 0x200, 2},
                       {"svc1", reinterpret_cast<const void*>(&t_add1), 0x204, 1}});
  ASSERT_TRUE(jit);
  struct Case {
    const char* name;
    std::vector<IrType> params;
    std::optional<IrType> ret;
  } cases[] = {
      {"svc2", {IrType::I32, IrType::I32}, IrType::I32},
      {"svc1", {IrType::I32}, IrType::I32},
      {"t_load", {IrType::I64, IrType::I64, IrType::I32, IrType::I32}, IrType::I32},
      {"t_note", {IrType::I32}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto id = declare_helper(*jit, c.name);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(jit->import_name(*id), c.name);
    EXPECT_EQ(jit->import_signature(*id).params, c.params) << c.name;
    EXPECT_EQ(jit->import_signature(*id).ret, c.ret) << c.name;
    // The declaration made in a function has the LLVM form of that signature.
    CodegenContext cc = new_codegen_context(*jit, std::string("sig_") + c.name);
    llvm::Function* f = import_into_function(*jit, *id, *cc.function);
    EXPECT_EQ(f->getName(), c.name);
    EXPECT_TRUE(f->isDeclaration());
    EXPECT_EQ(f->arg_size(), c.params.size());
    EXPECT_EQ(f->getReturnType()->isVoidTy(), !c.ret.has_value());
  }
}

TEST(JitDeclare, ASecondDeclarationReturnsTheFirstAndUnknownNamesFail) {
  auto jit = make_jit();
  ASSERT_TRUE(jit);
  auto a = declare_helper(*jit, "t_mix");
  auto b = declare_helper(*jit, "t_add1");
  auto c = declare_helper(*jit, "t_mix");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *c);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(jit->declared().size(), 2u);
  auto bad = declare_helper(*jit, "xl_nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown shim xl_nope");
  EXPECT_EQ(jit->declared().size(), 2u);
}

TEST(JitCompile, AFreshFunctionHasTheTranslatedSignatureAndAttributes) {
  auto jit = make_jit();
  ASSERT_TRUE(jit);
  CodegenContext cc = new_codegen_context(*jit, "xr_00000040_1");
  ASSERT_NE(cc.function, nullptr);
  EXPECT_EQ(cc.function->getName(), "xr_00000040_1");
  EXPECT_EQ(cc.module->getTargetTriple(), "x86_64-pc-linux-gnu");
  EXPECT_FALSE(cc.module->getDataLayout().getStringRepresentation().empty());
  llvm::FunctionType* t = cc.function->getFunctionType();
  ASSERT_EQ(t->getNumParams(), 4u);
  for (unsigned i = 0; i < 3; ++i) EXPECT_TRUE(t->getParamType(i)->isPointerTy()) << i;
  EXPECT_TRUE(t->getParamType(3)->isIntegerTy(64));
  EXPECT_TRUE(t->getReturnType()->isIntegerTy(32));
  EXPECT_EQ(cc.function->getCallingConv(), llvm::CallingConv::C);
  EXPECT_TRUE(cc.function->doesNotThrow());
  EXPECT_FALSE(cc.function->hasUWTable());
  // Without this attribute a dense switch could compile to a table of data placed beside the code.
  EXPECT_EQ(cc.function->getFnAttribute("no-jump-tables").getValueAsString(), "true");
  EXPECT_EQ(cc.function->getFnAttribute("target-cpu").getValueAsString(), "x86-64");
}

TEST(JitCompile, CompiledCodeCallsHelpersAndServices) {
  auto jit = make_jit({{"svc", reinterpret_cast<const void*>(&t_mix), 0x300, 2}});
  ASSERT_TRUE(jit);
  // t_mix is a * 3 + b, so 5 and 7 give 22, and svc, the same routine under a service name, gives
  // 10 * 3 + 1 = 31.
  struct Case {
    const char* name;
    const char* callee;
    uint32_t a1, a2, a0;
  } cases[] = {
      {"xc_00000100_1", "t_add1", 41, 0, 42},
      {"xc_00000100_2", "t_mix", 5, 7, 22},
      {"xc_00000100_3", "svc", 10, 1, 31},
  };
  for (const Case& c : cases) {
    auto r = compile_and_publish(*jit, build_call(*jit, c.name, c.callee), plain_request(c.name), {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_GT(r->code_size, 0u);
    EXPECT_EQ(run_entry(r->entry, c.a1, c.a2), c.a0) << c.name;
  }
  // Every routine of the table, the memory and fault pointers passed through as I64.
  auto r = compile_and_publish(*jit, build_all_helpers(*jit, "xc_all"), plain_request("xc_all"), {});
  ASSERT_TRUE(r.has_value()) << r.error();
  JitContext ctx{};
  ctx.a[1] = 4;
  ctx.a[2] = 0x10;
  MemFault fault{};
  alignas(8) static uint8_t memory[8];
  uint32_t exit = reinterpret_cast<NativeEntryFn>(r->entry)(&ctx, memory, &fault, 0);
  EXPECT_EQ(exit, 0u);
  // The expected value comes from calling t_load natively with the same pointers, since their low
  // 32 bits vary from run to run; A1 = 4 reaches t_mix as t_add1(4) = 5.
  uint32_t loaded = t_load(reinterpret_cast<uint64_t>(memory), reinterpret_cast<uint64_t>(&fault), 2, 0x10);
  EXPECT_EQ(ctx.a[0], t_mix(5, loaded));
  // t_note returns nothing, so the global it writes is the only proof that the call was made.
  EXPECT_EQ(g_noted.load(), ctx.a[0]);
}

TEST(JitCompile, TheLaterServiceOfOneNameWinsInAddressAndSignature) {
  auto jit = make_jit({{"svc", reinterpret_cast<const void*>(&t_add1), 0x400, 1},
                       {"svc", reinterpret_cast<const void*>(&t_mix), 0x404, 2}});
  ASSERT_TRUE(jit);
  auto id = declare_helper(*jit, "svc");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(jit->import_signature(*id).params.size(), 2u);
  auto r = compile_and_publish(*jit, build_call(*jit, "xc_svc", "svc"), plain_request("xc_svc"), {});
  ASSERT_TRUE(r.has_value()) << r.error();
  // t_mix(3, 4) is 13; the earlier binding to t_add1 would give 4.
  EXPECT_EQ(run_entry(r->entry, 3, 4), t_mix(3, 4));
}

TEST(JitCompile, AHelperMoreThanTwoGigabytesAwayIsCallable) {
  // A routine in a page placed far from everything the process mapped: mov eax, edi; add eax,
  // 7; ret. The page goes some gigabytes below or above where JIT code lands (the sanitizers
  // keep parts of the address space for themselves, so several places are tried).
  static const uint8_t kCode[] = {0x89, 0xF8, 0x83, 0xC0, 0x07, 0xC3};
  uint64_t near = 0;
  {
    // A throwaway Jit compiles one function just to learn where JIT code lands; the address is
    // then rounded down to a 4 KiB page, as mmap with a fixed address requires.
    auto probe = make_jit();
    ASSERT_TRUE(probe);
    auto r = compile_and_publish(*probe, build_arith(*probe, "xc_probe", 1, 1), plain_request("xc_probe"), {});
    ASSERT_TRUE(r.has_value()) << r.error();
    near = r->entry & ~uint64_t{0xFFF};
  }
  void* page = MAP_FAILED;
  for (uint64_t gib : {8, 16, 64, 256, 1024}) {
    for (int sign : {-1, 1}) {
      uint64_t offset = gib << 30;
      // The subtraction below would wrap around zero.
      if (sign < 0 && near < offset) continue;
      uint64_t hint = sign < 0 ? near - offset : near + offset;
      // MAP_FIXED_NOREPLACE makes mmap fail on a range already in use, where MAP_FIXED would
      // replace the mapping there. A failure just moves on to the next place: 8 GiB below, 8
      // above, 16 below and so on.
      page = mmap(reinterpret_cast<void*>(hint), 4096, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (page != MAP_FAILED) break;
    }
    if (page != MAP_FAILED) break;
  }
  ASSERT_NE(page, MAP_FAILED);
  std::memcpy(page, kCode, sizeof kCode);
  // The page is writable while the code is copied and executable only afterwards, so it is never
  // both.
  ASSERT_EQ(mprotect(page, 4096, PROT_READ | PROT_EXEC), 0);

  std::vector<HelperShim> table = test_helpers();
  table.push_back({{IrType::I32}, "t_far", page, IrType::I32});
  auto jit = create_jit(table, {}, {});
  ASSERT_TRUE(jit.has_value()) << jit.error();
  auto r = compile_and_publish(**jit, build_call(**jit, "xc_far", "t_far"), plain_request("xc_far"), {});
  ASSERT_TRUE(r.has_value()) << r.error();
  uint64_t code = r->entry;
  uint64_t far = reinterpret_cast<uint64_t>(page);
  uint64_t distance = code > far ? code - far : far - code;
  EXPECT_GT(distance, uint64_t{2} << 30) << "the helper must lie out of a 32-bit reach";
  EXPECT_EQ(run_entry(r->entry, 35), 42u);
  // This destroys the Jit held in the result; it goes before the page is unmapped because its code
  // calls into that page.
  jit->reset();
  munmap(page, 4096);
}

TEST(JitLifetime, PublishedCodeOutlivesItsJitAndUnpublishedCodeGoesWithIt) {
  auto& es = jit_session();
  uint64_t published_entry = 0;
  std::string published_dylib;
  {
    auto jit = make_jit();
    ASSERT_TRUE(jit);
    auto key = unique_key("lifetime");
    auto r = compile_and_publish(*jit, build_arith(*jit, "xc_keep", 7, 1001), keyed_request("xc_keep", key), {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(jit->published());
    published_entry = r->entry;
    published_dylib = jit->dylib_name();
  }
  // The unique_ptr is gone but the dylib is still in the session, so the saved entry can be run: 6
  // * 7 + 1001 = 1043.
  EXPECT_NE(es.getJITDylibByName(published_dylib), nullptr);
  EXPECT_EQ(run_entry(published_entry, 6), 6u * 7 + 1001);

  std::string private_dylib;
  {
    auto jit = make_jit();
    ASSERT_TRUE(jit);
    auto r = compile_and_publish(*jit, build_arith(*jit, "xc_drop", 9, 1002), plain_request("xc_drop"), {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(jit->published());
    // This call has to stay inside the block, as the code is freed with the Jit at its end.
    EXPECT_EQ(run_entry(r->entry, 2), 2u * 9 + 1002);
    private_dylib = jit->dylib_name();
  }
  EXPECT_EQ(es.getJITDylibByName(private_dylib), nullptr) << "an unpublished Jit frees its module";
}

TEST(JitLifetime, ACompileThatFailsLeavesTheJitUsable) {
  auto jit = make_jit({}, JitSettings{0, true});
  ASSERT_TRUE(jit);
  CodegenContext bad = new_codegen_context(*jit, "xc_broken");
  llvm::BasicBlock::Create(bad.function->getContext(), "entry", bad.function);  // no terminator
  auto r = compile_and_publish(*jit, std::move(bad), plain_request("xc_broken"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("define xc_broken: ", 0), 0u) << r.error();
  // The last part of the message is the function as built.
  EXPECT_NE(r.error().find("\ndefine i32 @xc_broken(ptr"), std::string::npos) << r.error();
  auto ok = compile_and_publish(*jit, build_arith(*jit, "xc_after", 3, 1003), plain_request("xc_after"), {});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(run_entry(ok->entry, 1), 1006u);
  // A name defined twice is refused with the module's text.
  auto dup = compile_and_publish(*jit, build_arith(*jit, "xc_after", 3, 1004), plain_request("xc_after"), {});
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().find("xc_after"), std::string::npos) << dup.error();
  EXPECT_EQ(run_entry(ok->entry, 1), 1006u);
}

TEST(JitCompile, OptimisationLevelsCompileTheSameBehaviour) {
  for (uint8_t level : {0, 1, 2}) {
    auto jit = make_jit({}, JitSettings{level, true});
    ASSERT_TRUE(jit);
    EXPECT_EQ(jit->target().settings[2], level);
    // The limit differs per level (100, 101, 102), so no two levels compile the same function. 5
    // lies below every limit and gives 5 + 1; 1000 lies above and gives 1000 - 1.
    auto r = compile_and_publish(*jit, build_branchy(*jit, "xc_branchy", 100 + level),
                                 plain_request("xc_branchy"), {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(run_entry(r->entry, 5), 6u);
    EXPECT_EQ(run_entry(r->entry, 1000), 999u);
  }
}

TEST(JitParallel, EightThreadsCompileAndRunInTheirOwnJits) {
  constexpr int kThreads = 8;
  constexpr int kFunctions = 6;
  // Workers only count failures; the check is made on the main thread once all are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      auto table = test_helpers();
      auto jit = create_jit(table, {}, {});
      if (!jit) {
        failures.fetch_add(1);
        return;
      }
      for (int f = 0; f < kFunctions; ++f) {
        std::string name = "xc_" + std::to_string(t) + "_" + std::to_string(f);
        // Even functions are the same in every thread (the IR code map is shared), odd ones are
        // the thread's own; every one is published under its own key.
        uint32_t k = (f % 2 == 0) ? 5000 + f : 6000 + 10 * t + f;
        CompileRequest req = keyed_request(name, unique_key("parallel"));
        auto r = compile_and_publish(**jit, f == 1 ? build_call(**jit, name, "t_add1")
                                                   : build_arith(**jit, name, k, 3),
                                     req, {});
        // Every function runs with A1 = 7. For f = 1 the call of t_add1 gives 8 and k is unused;
        // the others give 7 * k + 3, so 35003 for f = 0. For f = 3 the constant goes from 6003 in
        // thread 0 to 6073 in thread 7, and for f = 5 from 6005 to 6075, with no value shared.
        uint32_t want = f == 1 ? 8u : 7 * k + 3;
        // A failed compile is counted before the entry is read, since || stops at !r.
        if (!r || run_entry(r->entry, 7) != want) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(JitRetryPolicy, WaitsLongerAfterEachFailureAndGivesUp) {
  JitRetryPolicy p(3, 2);
  // Boundaries at which an attempt is due: at once, then after 2, 4 waits; then never.
  std::vector<int> due_at;
  // attempt_due is not a plain query: each false answer uses up one wait. The attempt at 0 fails
  // and boundaries 1 and 2 are waited out; the one at 3 fails and 4 to 7 are waited out; the one
  // at 8 is the third failure, after which nothing is due up to 39.
  for (int boundary = 0; boundary < 40; ++boundary) {
    if (p.attempt_due()) {
      due_at.push_back(boundary);
      p.failed();
    }
  }
  EXPECT_EQ(due_at, (std::vector<int>{0, 3, 8}));
  EXPECT_TRUE(p.given_up());
  EXPECT_EQ(p.failures(), 3u);
  // Once the policy has given up, another failure is not counted.
  p.failed();
  EXPECT_EQ(p.failures(), 3u);

  JitRetryPolicy q(3, 2);
  ASSERT_TRUE(q.attempt_due());
  q.failed();
  EXPECT_FALSE(q.attempt_due());
  EXPECT_FALSE(q.attempt_due());
  ASSERT_TRUE(q.attempt_due());
  // Success clears the count and the wait, so the next attempt is due at once.
  q.succeeded();
  EXPECT_EQ(q.failures(), 0u);
  EXPECT_TRUE(q.attempt_due());
}

}  // namespace
}  // namespace quimbo::translate
