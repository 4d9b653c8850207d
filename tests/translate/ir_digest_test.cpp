// The IR digest: equal for the same function in every build and every process, blind to the
// function's name and to host addresses, and changed by the order of instructions and blocks and
// by the target's features; the target description keeps only the allowed features, sorted.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>

#include "jit_fixture.hpp"
#include "translate/jit/ir_digest.hpp"
#include "translate/jit/jit.hpp"

// Builds small LLVM functions with the fixture's builders, digests them with ir_digest against a
// JitTarget, and compares digests of inputs that differ in one respect at a time. A CodegenContext
// is made from a Jit, so a test creates and checks its Jit first and keeps it alive while it
// digests. Later tests pass a digest on to ir_fingerprint, which also depends on what the Jit has
// declared, and pass the target on to the recipe key's isa_fingerprint. The environment declared
// here is copied for the child process that repeats one test.
extern char** environ;

namespace quimbo::translate {
namespace {

using namespace testing;
using Digest = std::array<uint8_t, 32>;

// Returns null after recording a failure, so callers must check the pointer with ASSERT_TRUE
// before they use it.
std::unique_ptr<Jit> make_jit(const std::vector<HelperShim>& table) {
  auto jit = create_jit(table, {}, {});
  EXPECT_TRUE(jit.has_value()) << jit.error();
  return jit ? std::move(*jit) : nullptr;
}

std::string hex(const Digest& d) {
  std::string out;
  char buf[3];
  for (uint8_t b : d) {
    // Two digits for every byte, so 0x0a gives 0a and a digest is exactly 64 characters; the
    // parent process cuts that many out of the child's output.
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// The reference function of the cross-process check: calls of every test helper and a branch.
Digest reference_digest(Jit& jit) {
  CodegenContext cc = build_all_helpers(jit, "xc_00004000_1");
  return ir_digest(*cc.function, jit.target());
}

TEST(IrDigest, TheSameFunctionDigestsEquallyWhateverItsNameAndItsHelpersAddresses) {
  auto a = make_jit(test_helpers());
  auto b = make_jit(other_helpers());
  ASSERT_TRUE(a && b);
  CodegenContext x = build_all_helpers(*a, "xc_00000010_1");
  CodegenContext y = build_all_helpers(*a, "xc_00000010_2");
  // other_helpers rebinds t_add1 and t_mix but keeps names and signatures, so z has the same calls
  // as x with other addresses behind them.
  CodegenContext z = build_all_helpers(*b, "xr_00000010_9");
  Digest dx = ir_digest(*x.function, a->target());
  EXPECT_EQ(dx, ir_digest(*y.function, a->target()));
  EXPECT_EQ(dx, ir_digest(*z.function, b->target())) << "helper addresses must stay out of the digest";
  CodegenContext other = build_arith(*a, "xc_00000010_1", 3, 4);
  EXPECT_NE(dx, ir_digest(*other.function, a->target()));
}

TEST(IrDigest, NoHostAddressAppearsAsAConstantInTheIR) {
  auto table = test_helpers();
  auto jit = make_jit(table);
  ASSERT_TRUE(jit);
  CodegenContext cc = build_all_helpers(*jit, "xc_00000020_1");
  std::vector<uint64_t> addresses;
  for (const HelperShim& h : table) addresses.push_back(reinterpret_cast<uint64_t>(h.host_function));
  int calls = 0;
  for (const llvm::BasicBlock& bb : *cc.function) {
    for (const llvm::Instruction& i : bb) {
      EXPECT_FALSE(llvm::isa<llvm::IntToPtrInst>(&i));
      if (const auto* call = llvm::dyn_cast<llvm::CallInst>(&i)) {
        // Every call goes to a declaration by name.
        const llvm::Function* callee = call->getCalledFunction();
        // getCalledFunction gives null for a call through a pointer, which is the form a baked-in
        // address would take.
        ASSERT_NE(callee, nullptr);
        EXPECT_TRUE(callee->isDeclaration());
        EXPECT_NE(jit->registered_address(callee->getName().str()), nullptr);
        ++calls;
      }
      for (const llvm::Use& u : i.operands()) {
        if (const auto* c = llvm::dyn_cast<llvm::ConstantInt>(u.get())) {
          uint64_t v = c->getZExtValue();
          for (uint64_t addr : addresses) {
            EXPECT_NE(v, addr);
            // The low half is compared too, to catch an address cut down to a 32-bit immediate.
            EXPECT_NE(v, addr & 0xFFFFFFFFu);
          }
        }
        // IRBuilder folds a cast of a constant address into a constant expression, which is an
        // operand, so the IntToPtrInst check above cannot see it.
        EXPECT_FALSE(llvm::isa<llvm::ConstantExpr>(u.get()));
      }
    }
  }
  EXPECT_EQ(calls, 4);
}

TEST(IrDigest, InstructionAndBlockOrderAreDigested) {
  auto jit = make_jit(test_helpers());
  ASSERT_TRUE(jit);
  const JitTarget& t = jit->target();

  // Two independent stores swapped.
  CodegenContext base = build_arith(*jit, "f", 3, 4);
  CodegenContext swapped = build_arith(*jit, "f", 3, 4);
  {
    // A builder made on the block's return inserts before it. Registers 7 and 8 are separate
    // slots, so either order of the stores leaves the same values behind and yet must digest
    // differently.
    llvm::IRBuilder<> b(&base.function->getEntryBlock().back());
    store_reg(b, base.function, 7, b.getInt32(70));
    store_reg(b, base.function, 8, b.getInt32(80));
    llvm::IRBuilder<> c(&swapped.function->getEntryBlock().back());
    store_reg(c, swapped.function, 8, c.getInt32(80));
    store_reg(c, swapped.function, 7, c.getInt32(70));
  }
  EXPECT_NE(ir_digest(*base.function, t), ir_digest(*swapped.function, t));

  // The two arms of a branch laid out the other way round.
  CodegenContext arms = build_branchy(*jit, "g", 9);
  CodegenContext moved = build_branchy(*jit, "g", 9);
  Digest before = ir_digest(*moved.function, t);
  EXPECT_EQ(ir_digest(*arms.function, t), before);
  // The blocks lie as entry, lo, hi; moving hi before lo gives entry, hi, lo. The branch still
  // names its targets, so behaviour is unchanged.
  llvm::BasicBlock* lo = &*std::next(moved.function->begin());
  llvm::BasicBlock* hi = &*std::next(moved.function->begin(), 2);
  hi->moveBefore(lo);
  EXPECT_NE(ir_digest(*moved.function, t), before);

  // One immediate changed.
  CodegenContext k = build_arith(*jit, "f", 3, 5);
  CodegenContext k2 = build_arith(*jit, "f", 3, 4);
  EXPECT_NE(ir_digest(*k.function, t), ir_digest(*k2.function, t));
}

TEST(IrDigest, TheTargetsFeaturesAndSettingsAreDigested) {
  auto jit = make_jit(test_helpers());
  ASSERT_TRUE(jit);
  CodegenContext cc = build_arith(*jit, "f", 3, 4);
  JitSettings s;
  JitTarget plain = describe_target({}, s);
  JitTarget avx = describe_target({{"avx", true}}, s);
  JitTarget speed = describe_target({}, JitSettings{1, false});
  Digest d0 = ir_digest(*cc.function, plain);
  EXPECT_NE(d0, ir_digest(*cc.function, avx));
  EXPECT_NE(d0, ir_digest(*cc.function, speed));
  EXPECT_EQ(d0, ir_digest(*cc.function, describe_target({{"avx", false}}, s)));
}

TEST(IrDigest, TheTargetKeepsOnlyTheListedFeaturesSorted) {
  JitSettings s;
  std::vector<std::pair<std::string, bool>> host = {
      {"lzcnt", true}, {"avx2", true}, {"avx512bw", true}, {"sse4.2", true}, {"fma", false},
      {"cx16", false}, {"movbe", true}, {"bmi", true},
  };
  JitTarget t = describe_target(host, s);
  // avx512bw and movbe are dropped although the host has them, and fma is reported false. cx16 is
  // kept although the host reports it false, and sse3 although it is not reported, so these two do
  // not depend on the host's answer.
  EXPECT_EQ(t.features, (std::vector<std::string>{"avx2", "bmi", "cx16", "lzcnt", "sse3", "sse4.2"}));
  EXPECT_EQ(t.feature_string(), "+avx2,+bmi,+cx16,+lzcnt,+sse3,+sse4.2");
  std::reverse(host.begin(), host.end());
  EXPECT_EQ(describe_target(host, s).features, t.features) << "the host's order must not matter";
  EXPECT_EQ(t.triple, "x86_64-pc-linux-gnu");
  EXPECT_EQ(t.cpu, "x86-64");
}

// In the child the test prints the reference digest and a helper's address; the parent runs the
// same binary again and compares.
constexpr const char* kChildVariable = "QUIMBO_IR_DIGEST_CHILD";

TEST(IrDigest, TwoProcessesDigestTheSameFunctionEqually) {
  auto table = test_helpers();
  auto jit = make_jit(table);
  ASSERT_TRUE(jit);
  Digest mine = reference_digest(*jit);
  // The child must stop here: it runs this same test, and going on would spawn another child
  // without end.
  if (std::getenv(kChildVariable) != nullptr) {
    std::printf("digest %s address %llx\n", hex(mine).c_str(),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&t_add1)));
    std::fflush(stdout);
    return;
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string self = "/proc/self/exe";
  char exe_path[4096];
  ssize_t n = readlink(self.c_str(), exe_path, sizeof exe_path - 1);
  ASSERT_GT(n, 0);
  exe_path[n] = 0;
  std::string filter = "--gtest_filter=IrDigest.TwoProcessesDigestTheSameFunctionEqually";
  char* argv[] = {exe_path, filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildVariable) + "=1");
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since a push_back that reallocates would
  // move the strings and leave earlier pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe_path, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, which ends only when no process holds
  // the pipe open for writing.
  close(pipe_fds[1]);
  ASSERT_EQ(rc, 0);
  std::string out;
  char buf[512];
  ssize_t got;
  while ((got = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  // The wait comes after the pipe is drained, so a child with much output cannot block on a full
  // pipe while the parent waits for it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // gtest prints its own lines around the child's, so the markers are searched for; 7 and 8 below
  // are the lengths of the two markers with their trailing space.
  auto at = out.find("digest ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.substr(at + 7, 64), hex(mine)) << out;
  auto addr_at = out.find("address ", at);
  ASSERT_NE(addr_at, std::string::npos);
  unsigned long long child_address = std::strtoull(out.c_str() + addr_at + 8, nullptr, 16);
  if (child_address == reinterpret_cast<uintptr_t>(&t_add1)) {
    std::fprintf(stderr, "note: the child's helper lay at the same address (no address randomisation?)\n");
  }
}

TEST(IrFingerprint, DependsOnTheDigestTheDeclarationsAndTheBindings) {
  auto a = make_jit(test_helpers());
  auto b = make_jit(test_helpers());
  auto c = make_jit(other_helpers());
  ASSERT_TRUE(a && b && c);
  Digest d{};
  d[0] = 1;
  Digest e{};
  e[0] = 2;
  // All three Jits declare the same name, so a and b agree in everything, while c has t_mix_other
  // behind t_mix.
  for (Jit* j : {a.get(), b.get(), c.get()}) ASSERT_TRUE(declare_helper(*j, "t_mix").has_value());
  EXPECT_EQ(ir_fingerprint(d, *a), ir_fingerprint(d, *b));
  EXPECT_NE(ir_fingerprint(d, *a), ir_fingerprint(e, *a));
  EXPECT_NE(ir_fingerprint(d, *a), ir_fingerprint(d, *c)) << "another routine behind the name";
  auto before = ir_fingerprint(d, *b);
  ASSERT_TRUE(declare_helper(*b, "t_add1").has_value());
  EXPECT_NE(ir_fingerprint(d, *b), before);
  IrFingerprint f = ir_fingerprint(d, *a);
  EXPECT_NE(f[0], f[1]) << "the two streams differ";
}

}  // namespace
}  // namespace quimbo::translate

namespace quimbo::translate {
namespace {

TEST(IrFingerprint, SipHashMatchesItsPublishedVectors) {
  // SipHash-2-4 with the key 00..0f over the messages 00, 01, ..., of the lengths below; the
  // fingerprint's SipHash-1-3 is the same function with other round counts.
  struct Case {
    std::size_t length;
    uint64_t hash;
  } cases[] = {{0, 0x726fdb47dd0e0e31ull}, {15, 0xa129ca6149be45e5ull}};
  uint8_t message[64];
  for (int i = 0; i < 64; ++i) message[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    // The two key words are the bytes 00..07 and 08..0f read little-endian. Length 0 takes the
    // path with no message bytes, and 15 takes one full 8-byte word and a 7-byte tail.
    EXPECT_EQ(siphash(2, 4, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, message, c.length), c.hash)
        << c.length;
  }
  // siphash13 uses a zero key, so it must equal the general function with 1 and 3 rounds and both
  // key words 0.
  EXPECT_EQ(siphash13(message, 15), siphash(1, 3, 0, 0, message, 15));
  EXPECT_NE(siphash13(message, 15), siphash13(message, 14));
}

}  // namespace
}  // namespace quimbo::translate

#include "translate/key/recipe_key.hpp"

namespace quimbo::translate {
namespace {

TEST(IrDigest, TheJitsTargetFeedsTheRecipeKeysFingerprint) {
  JitSettings s;
  JitTarget plain = describe_target({}, s);
  JitTarget avx = describe_target({{"avx", true}}, s);
  TargetDescription d = key_target_description(plain);
  EXPECT_EQ(d.triple.arch, "x86_64");
  EXPECT_EQ(d.cpu, "x86-64");
  // The key's form carries a plus sign before each feature, unlike JitTarget::features; with no
  // host features given, cx16 and sse3 remain.
  EXPECT_EQ(d.features, (std::vector<std::string>{"+cx16", "+sse3"}));
  auto a = isa_fingerprint(d);
  auto b = isa_fingerprint(key_target_description(avx));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *isa_fingerprint(key_target_description(describe_target({}, s))));
}

}  // namespace
}  // namespace quimbo::translate
