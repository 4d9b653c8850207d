// The long comparison of the float helpers with the interpreter's handlers (CTest label long,
// outside the default run: `ctest -C long -L long`): the single-operand helpers over all 2^32
// inputs, the others over 10^8 operands each (every pair of edge operands, then random ones, a
// quarter of the binary ones aimed at the band just below the smallest normal). Each operand is
// run through the interpreter's real handler under the default float mode and through the
// helper under the default mode and under flush-to-zero / denormals-are-zero.
//
// QUIMBO_SWEEP_THREADS sets the number of threads (default 3); QUIMBO_SWEEP_SCALE divides the
// work (2 does half of every sweep) for a quicker look.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "float_oracle.hpp"

namespace quimbo::test {
namespace {

unsigned env_or(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? static_cast<unsigned>(std::atoi(v)) : fallback;
}
const unsigned kThreads = env_or("QUIMBO_SWEEP_THREADS", 3);
const unsigned kScale = env_or("QUIMBO_SWEEP_SCALE", 1);

// Collects the first few differences of a sweep from all threads.
struct Failures {
  std::mutex m;
  std::vector<std::string> first;
  std::atomic<uint64_t> count{0};
  void add(std::string d) {
    if (count.fetch_add(1) < 5) {
      std::lock_guard lock(m);
      first.push_back(std::move(d));
    }
  }
  void report(const FloatCase& c, uint64_t operands) {
    for (const std::string& d : first) ADD_FAILURE() << d;
    EXPECT_EQ(count.load(), 0u) << c.helper << " (" << c.insn << ") over " << operands << " operands";
    std::printf("%-12s %-30s mode %u: %llu operands, %llu differ\n", c.helper, c.insn, c.mode,
                static_cast<unsigned long long>(operands), static_cast<unsigned long long>(count.load()));
  }
};

// Runs body(thread index, helper, interpreter) on kThreads threads, each with its own state.
template <class Body>
void on_threads(const FloatCase& c, Body body) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, &body, t] {
      HelperCall helper(c);
      InterpCall interp(c);
      body(t, helper, interp);
    });
  }
  for (std::thread& th : threads) th.join();
}

bool single_input(const FloatCase& c) { return c.form == Form::Sp; }

TEST(FloatSweep, SingleOperandHelpersOverEveryInput) {
  for (const FloatCase& c : float_cases()) {
    if (!single_input(c)) continue;
    ASSERT_TRUE(HelperCall(c).found() && InterpCall(c).found()) << c.helper;
    Failures failures;
    const uint64_t end = (uint64_t{1} << 32) / kScale;
    on_threads(c, [&](unsigned t, HelperCall& helper, InterpCall& interp) {
      for (uint64_t x = t; x < end; x += kThreads) {
        std::string d = compare_once(c, helper, interp, x, 0);
        if (!d.empty()) failures.add(std::move(d));
      }
    });
    failures.report(c, end);
  }
}

TEST(FloatSweep, OtherHelpersOverEdgeAndRandomOperands) {
  const uint64_t per_helper = 100'000'000 / kScale;
  for (const FloatCase& c : float_cases()) {
    if (single_input(c)) continue;
    ASSERT_TRUE(HelperCall(c).found() && InterpCall(c).found()) << c.helper;
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    const auto& as = single_a(c.form) ? std::vector<uint64_t>(edge_singles().begin(), edge_singles().end())
                                      : edge_doubles();
    const auto& bs = unary(c.form) ? std::vector<uint64_t>{0}
                     : single_b(c.form) ? std::vector<uint64_t>(edge_singles().begin(), edge_singles().end())
                                        : edge_doubles();
    for (const uint64_t a : as)
      for (const uint64_t b : bs) edges.emplace_back(a, b);
    Failures failures;
    on_threads(c, [&](unsigned t, HelperCall& helper, InterpCall& interp) {
      Rng rng{0x5EED0000ull + t * 0x1000193ull + c.mode};
      for (uint64_t i = t; i < per_helper; i += kThreads) {
        const auto [a, b] = i < edges.size() ? edges[i] : random_operands(c, rng);
        std::string d = compare_once(c, helper, interp, a, b);
        if (!d.empty()) failures.add(std::move(d));
      }
    });
    failures.report(c, per_helper);
  }
}

}  // namespace
}  // namespace quimbo::test
