// The JIT object's costs: creating a Jit (time, and resident memory per Jit kept alive), and
// compiling a small synthetic function (a chain of register arithmetic with helper calls, about
// the size of a short dispatch unit) at the "none" and "speed" levels, with p50 and p99 per
// compile, and installing such a unit from the native-code cache against compiling it. Run
// pinned to one core: taskset -c 2 build/bench/translate_jit_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

#include "jit_fixture.hpp"
#include "translate/jit/jit.hpp"
#include "translate/jit/native_install.hpp"
#include "translate/jit/publish.hpp"

namespace {

using namespace quimbo::translate;
using namespace quimbo::translate::testing;

long resident_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_CreateJit(benchmark::State& state) {
  auto table = test_helpers();
  {
    auto warm = create_jit(table, {}, {});  // the process JIT itself is made once
    if (!warm) state.SkipWithError(warm.error().c_str());
  }
  for (auto _ : state) {
    auto jit = create_jit(table, {}, {});
    benchmark::DoNotOptimize(jit);
  }
}
BENCHMARK(BM_CreateJit)->Unit(benchmark::kMicrosecond);

// Resident memory of Jits kept alive together, per Jit: empty (second argument 0) or with one
// compiled function each (1).
void BM_JitResidentMemory(benchmark::State& state) {
  auto table = test_helpers();
  const int count = static_cast<int>(state.range(0));
  const bool compile = state.range(1) != 0;
  double per_jit_kib = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Jit>> jits;
    long before = resident_kib();
    for (int i = 0; i < count; ++i) {
      auto jit = create_jit(table, {}, {});
      if (!jit) {
        state.SkipWithError(jit.error().c_str());
        return;
      }
      if (compile) {
        auto r = compile_and_publish(**jit, build_arith(**jit, "xc_mem", 3, 4), plain_request("xc_mem"), {});
        benchmark::DoNotOptimize(r);
      }
      jits.push_back(std::move(*jit));
    }
    per_jit_kib = static_cast<double>(resident_kib() - before) / count;
  }
  state.counters["rss_kib_per_jit"] = per_jit_kib;
}
BENCHMARK(BM_JitResidentMemory)->Args({64, 0})->Args({64, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

// Executable memory that one published function keeps (page-rounded code, stubs, GOT), as the
// cap counts it.
void BM_PublishedFootprint(benchmark::State& state) {
  auto table = test_helpers();
  auto jit = create_jit(table, {}, {});
  if (!jit) {
    state.SkipWithError(jit.error().c_str());
    return;
  }
  uint64_t before = translation_stats().published_bytes;
  uint64_t code = 0, count = 0;
  for (auto _ : state) {
    std::string name = "xc_pub_" + std::to_string(count);
    auto r = compile_and_publish(**jit, build_arith(**jit, name, static_cast<uint32_t>(count) + 1000, 17),
                                 keyed_request(name, unique_key("bench")), PublishOptions{true, false, nullptr});
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    code += r->code_size;
    ++count;
  }
  state.counters["kept_bytes_per_fn"] = static_cast<double>(translation_stats().published_bytes - before) / count;
  state.counters["code_bytes_per_fn"] = static_cast<double>(code) / count;
}
BENCHMARK(BM_PublishedFootprint)->Iterations(200)->Unit(benchmark::kMicrosecond);

// A synthetic unit: `steps` rounds of loads from the context, arithmetic, a compare and select,
// and one helper call every fourth round, stored back into the registers.
CodegenContext build_synthetic(Jit& jit, const std::string& name, int steps) {
  CodegenContext cc = new_codegen_context(jit, name);
  llvm::Function* fn = cc.function;
  llvm::Function* mix = import_into_function(jit, declare_helper(jit, "t_mix").value(), *fn);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(fn->getContext(), "entry", fn));
  for (int s = 0; s < steps; ++s) {
    uint32_t d = static_cast<uint32_t>(s % 32);
    llvm::Value* x = load_reg(b, fn, (d + 1) % 32);
    llvm::Value* y = load_reg(b, fn, (d + 7) % 32);
    llvm::Value* sum = b.CreateAdd(x, b.CreateShl(y, b.getInt32(s % 5 + 1)));
    llvm::Value* sel = b.CreateSelect(b.CreateICmpSLT(sum, x), b.CreateXor(sum, y), sum);
    if (s % 4 == 3) sel = b.CreateCall(mix, {sel, x});
    store_reg(b, fn, d, sel);
  }
  b.CreateRet(b.getInt32(0));
  return cc;
}

void compile_bench(benchmark::State& state, uint8_t level) {
  auto table = test_helpers();
  auto jit = create_jit(table, {}, JitSettings{level, false});
  if (!jit) {
    state.SkipWithError(jit.error().c_str());
    return;
  }
  const int steps = static_cast<int>(state.range(0));
  std::vector<double> us;
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::string name = "xc_" + std::to_string((*jit)->function_counter++);
    auto t0 = std::chrono::steady_clock::now();
    auto r = compile_and_publish(**jit, build_synthetic(**jit, name, steps), plain_request(name), {});
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    bytes += r->code_size;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us.empty() ? 0.0 : us[static_cast<std::size_t>(p * (us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["code_bytes"] = us.empty() ? 0.0 : static_cast<double>(bytes) / us.size();
}

void BM_CompileNone(benchmark::State& state) { compile_bench(state, 0); }
void BM_CompileSpeed(benchmark::State& state) { compile_bench(state, 1); }
BENCHMARK(BM_CompileNone)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileSpeed)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

// Installing a unit from the native-code cache against compiling it, per unit, interleaved in
// one loop (one compile and one install of the same unit per iteration) so that both figures
// come from the same core at the same moment. Arguments: the unit's steps, the level.
struct KeepLast : BodySink {
  std::optional<NativeEntry> last;
  void store(const RecipeKeyBytes&, NativeEntry body) override { last = std::move(body); }
};

void BM_InstallAgainstCompile(benchmark::State& state) {
  auto table = test_helpers();
  const int steps = static_cast<int>(state.range(0));
  const auto level = static_cast<uint8_t>(state.range(1));
  auto jit = create_jit(table, {}, JitSettings{level, false});
  if (!jit) {
    state.SkipWithError(jit.error().c_str());
    return;
  }
  KeepLast sink;
  PublishOptions fresh_opt{.code_map = false, .native_cache = true, .sink = &sink};
  PublishOptions cached_opt{.code_map = false, .native_cache = false, .sink = nullptr};
  std::vector<double> compile_us, install_us, bare_us;
  for (auto _ : state) {
    std::string name = "xc_" + std::to_string((*jit)->function_counter++);
    auto t0 = std::chrono::steady_clock::now();
    auto fresh = compile_and_publish(**jit, build_synthetic(**jit, name, steps), keyed_request(name, unique_key("bi")),
                                     fresh_opt);
    auto t1 = std::chrono::steady_clock::now();
    if (!fresh || !sink.last) {
      state.SkipWithError(fresh ? "the unit was not storable" : fresh.error().c_str());
      return;
    }
    // The translator has built the function before it finds the cached body; that build is
    // not part of either figure.
    std::string cached_name = name + "_c";
    CodegenContext cc = build_synthetic(**jit, cached_name, steps);
    CompileRequest req = keyed_request(cached_name, unique_key("bi"));
    req.cached_entry = std::move(sink.last);
    req.cached = true;
    sink.last.reset();
    auto t2 = std::chrono::steady_clock::now();
    auto cached = compile_and_publish(**jit, std::move(cc), req, cached_opt);
    auto t3 = std::chrono::steady_clock::now();
    if (!cached) {
      state.SkipWithError(cached.error().c_str());
      return;
    }
    // The installer alone, without resolving names through the session or defining the symbol.
    auto t4 = std::chrono::steady_clock::now();
    auto bare = install_native_entry(*req.cached_entry, [&](const std::string& n) -> std::expected<uint64_t, std::string> {
      return reinterpret_cast<uint64_t>((*jit)->registered_address(n));
    });
    auto t5 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bare);
    compile_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    install_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t5 - t4).count());
  }
  auto p50 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double c = p50(compile_us), i = p50(install_us);
  state.counters["compile_p50_us"] = c;
  state.counters["install_p50_us"] = i;
  state.counters["compile_per_install"] = i > 0 ? c / i : 0.0;
  state.counters["installer_only_p50_us"] = p50(bare_us);
}
BENCHMARK(BM_InstallAgainstCompile)
    ->Args({16, 0})->Args({64, 0})->Args({16, 1})->Args({64, 1})
    ->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
