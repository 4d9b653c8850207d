// The installer of fresh and cached bodies: what capture keeps of a compiled object (checked
// against llvm-readobj's listing of the same object), how each relocation kind is applied, what
// it refuses, and that a body installed from the native-code cache is the same code as the fresh
// one and computes the same.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/IR/IRBuilder.h>

#include "cache_fixture.hpp"
#include "jit_fixture.hpp"
#include "translate/cache/cache_state.hpp"
#include "translate/jit/native_install.hpp"
#include "translate/jit/publish.hpp"

// POSIX leaves this declaration to the program. run_tool passes it on so that the child gets the
// same environment as the test.
extern char** environ;

namespace quimbo::translate {
namespace {

using namespace testing;

// Returns null when creation fails, because a function with a result cannot use ASSERT. Callers
// therefore check the pointer before they use it.
std::unique_ptr<Jit> make_jit(uint8_t opt_level = 0) {
  auto table = test_helpers();
  auto jit = create_jit(table, {}, JitSettings{opt_level, false});
  EXPECT_TRUE(jit.has_value()) << jit.error();
  return jit ? std::move(*jit) : nullptr;
}

// A0 = uint(float(A1) * 1.37f + 0.25f) + uint(double(A2) * 0.5) + t_mix(A1, A2), and A3 the low
// word of t_add1's address: a call, float and double constants in pools, and a GOT load.
CodegenContext build_pools(Jit& jit, const std::string& name) {
  CodegenContext cc = new_codegen_context(jit, name);
  llvm::Function* fn = cc.function;
  // Each helper is first declared to the Jit and then imported into this function's module, and
  // the call and the address below use that imported declaration.
  llvm::Function* mix = import_into_function(jit, declare_helper(jit, "t_mix").value(), *fn);
  llvm::Function* add1 = import_into_function(jit, declare_helper(jit, "t_add1").value(), *fn);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(fn->getContext(), "entry", fn));
  llvm::Value* a1 = load_reg(b, fn, 1);
  llvm::Value* a2 = load_reg(b, fn, 2);
  // The factors are floating-point constants that x86-64 code loads from memory, which is what
  // puts constant pools into the object.
  llvm::Value* f = b.CreateFAdd(b.CreateFMul(b.CreateUIToFP(a1, b.getFloatTy()),
                                             llvm::ConstantFP::get(b.getFloatTy(), 1.37)),
                                llvm::ConstantFP::get(b.getFloatTy(), 0.25));
  llvm::Value* d = b.CreateFMul(b.CreateUIToFP(a2, b.getDoubleTy()), llvm::ConstantFP::get(b.getDoubleTy(), 0.5));
  llvm::Value* v = b.CreateAdd(b.CreateFPToUI(f, b.getInt32Ty()), b.CreateFPToUI(d, b.getInt32Ty()));
  store_reg(b, fn, 0, b.CreateAdd(v, b.CreateCall(mix, {a1, a2})));
  // Takes the helper's address as a value instead of calling it, which calls for a GOT load. The
  // register is 32 bits wide, so only the low word is kept.
  store_reg(b, fn, 3, b.CreateTrunc(b.CreatePtrToInt(add1, b.getInt64Ty()), b.getInt32Ty()));
  // run_pools expects this 0 as the return value of a normal run.
  b.CreateRet(b.getInt32(0));
  return cc;
}

uint32_t expected_pools(uint32_t a1, uint32_t a2) {
  // Storing to a volatile after each step rounds it to its own type and keeps the multiply and add
  // from being fused, as the generated code does them separately. For a1 = 7 and a2 = 9, 9.84
  // gives 9 and 4.5 gives 4, and t_mix(7, 9) is added.
  volatile float f = static_cast<float>(a1) * 1.37f;
  volatile float g = f + 0.25f;
  volatile double d = static_cast<double>(a2) * 0.5;
  return static_cast<uint32_t>(g) + static_cast<uint32_t>(d) + t_mix(a1, a2);
}

struct Regs {
  uint32_t a0, a3;
};
// Calls the body directly through its address, so the code must still be mapped. Every run starts
// from a zeroed context, and nothing carries over from an earlier one.
Regs run_pools(uint64_t entry, uint32_t a1, uint32_t a2) {
  JitContext ctx{};
  ctx.a[1] = a1;
  ctx.a[2] = a2;
  MemFault fault{};
  EXPECT_EQ(reinterpret_cast<NativeEntryFn>(entry)(&ctx, nullptr, &fault, 0), 0u);
  return {ctx.a[0], ctx.a[3]};
}

// Stands in for the cache: it keeps each key and body in memory, in order of arrival, so a test
// can inspect what a fresh compile hands over.
struct RecordingSink : BodySink {
  std::vector<std::pair<RecipeKeyBytes, NativeEntry>> stored;
  void store(const RecipeKeyBytes& key, NativeEntry body) override { stored.emplace_back(key, std::move(body)); }
};

// Returns the tool's standard output, or an empty string if it could not be started, was killed or
// exited with an error. The process id in the file name keeps parallel test processes apart.
std::string run_tool(const std::vector<std::string>& argv) {
  std::string out_path = (std::filesystem::temp_directory_path() / ("quimbo-readobj-" + std::to_string(::getpid()))).string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // posix_spawnp wants non-const pointers. They point into argv's strings, which outlive the call,
  // and the list must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A failed spawn is reported by the return value and leaves no child to wait for.
  if (rc != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read only after the child has been waited for, so the output is complete.
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(out_path);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ss.str() : std::string();
}

TEST(NativeCapture, TheRelocationsAreThoseOfTheObjectAndThePoolsTravelWithTheCode) {
  // The linker's graph gives the branch and GOT-load kinds an addend counted from the site's
  // end, four more than the object's.
  struct Elf {
    const char* type;
    std::size_t row;  // in kRelocKinds
    // Added to the listed addend to get the captured one: a PLT32 listed with -4 is expected as -4
    // + 4 = 0.
    int64_t addend_shift;
  };
  // Ties the ELF names that readobj prints to rows of kRelocKinds. A type missing here fails the
  // test below instead of being passed over.
  const Elf kElf[] = {
      {"R_X86_64_32", 0, 0},          {"R_X86_64_64", 1, 0},
      {"R_X86_64_PC32", 2, 0},        {"R_X86_64_PLT32", 3, 4},
      {"R_X86_64_GOTPCRELX", 4, 4},   {"R_X86_64_REX_GOTPCRELX", 5, 4},
      {"R_X86_64_32S", 6, 0},
  };
  // The two optimisation levels may choose different instructions, so the relocations are checked
  // for both.
  for (uint8_t level : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "level " << int(level));
    auto jit = make_jit(level);
    ASSERT_TRUE(jit);
    auto object = compile_object(*jit, build_pools(*jit, "xc_pools"));
    ASSERT_TRUE(object.has_value()) << object.error();
    uint32_t function_size = 0;
    auto captured = capture_native_body(*object, "xc_pools", &function_size);
    ASSERT_TRUE(captured.has_value()) << captured.error();
    // The size is given back twice, through the out parameter and in the result, and the two must
    // agree.
    EXPECT_EQ(captured->function_size, function_size);
    const NativeEntry& e = captured->entry;
    // The captured image is the function with its pools behind it, so it must be strictly longer
    // than the function alone.
    ASSERT_GT(e.code.size(), function_size) << "the constant pools follow the function";

    std::string path = (std::filesystem::temp_directory_path() / ("quimbo-pools-" + std::to_string(::getpid()) + ".o")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(object->data()), object->size());
    std::string listing = run_tool({"llvm-readobj-16", "-r", path});
    std::filesystem::remove(path);
    // An empty listing means the tool did not run or failed. The skip leaves the whole test,
    // including any level still to come.
    if (listing.empty()) GTEST_SKIP() << "llvm-readobj-16 is not available";

    // The relocations of .rela.text, in order.
    std::vector<std::tuple<uint64_t, std::string, std::string, uint64_t>> listed;
    std::istringstream lines(listing);
    std::string line;
    bool in_text = false;
    // The groups are offset, type, symbol and addend. Negative addends are printed as unsigned
    // 64-bit hex, so -4 appears as 0xFFFFFFFFFFFFFFFC and turns back into -4 in the signed cast
    // below.
    const std::regex rel(R"(^\s*0x([0-9A-Fa-f]+) (R_X86_64_\w+) (\S+) 0x([0-9A-Fa-f]+)\s*$)");
    for (std::smatch m; std::getline(lines, line);) {
      // Every section heading switches the flag on or off, so relocations of other sections are
      // left out. The spaces around the name stop a longer section name from matching.
      if (line.find("Section (") != std::string::npos) in_text = line.find(" .rela.text ") != std::string::npos;
      if (in_text && std::regex_match(line, m, rel))
        listed.emplace_back(std::stoull(m[1], nullptr, 16), m[2], m[3], std::stoull(m[4], nullptr, 16));
    }
    // The loop below walks both lists with one index, so differing lengths must stop the test
    // here.
    ASSERT_EQ(listed.size(), e.relocs.size()) << listing;
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const auto& [offset, type, symbol, addend] = listed[i];
      const NativeReloc& r = e.relocs[i];
      SCOPED_TRACE(type + " " + symbol);
      const Elf* kind = nullptr;
      for (const Elf& k : kElf)
        if (type == k.type) kind = &k;
      ASSERT_NE(kind, nullptr) << "a relocation the cache cannot store";
      ++seen[type];
      // The offsets match unchanged, since the function sits at the start of both the section and
      // the captured image.
      EXPECT_EQ(r.offset, offset);
      EXPECT_EQ(r.kind, kRelocKinds[kind->row].generator_kind);
      EXPECT_EQ(r.addend, static_cast<int64_t>(addend) + kind->addend_shift);
      if (symbol == "t_mix" || symbol == "t_add1") {
        const auto* t = std::get_if<ImportName>(&r.target);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->name, symbol);
      } else {
        // A constant of a pool (.LCPI*, or the pool's section): now inside the code image.
        const auto* t = std::get_if<CodeOffset>(&r.target);
        ASSERT_NE(t, nullptr);
        EXPECT_GE(t->offset, function_size);
        EXPECT_LT(t->offset, e.code.size());
      }
    }
    // These counts make sure the sample really produced a call, a pool access and a GOT load;
    // without them the loop could pass on a body that lacks one.
    EXPECT_GE(seen["R_X86_64_PLT32"], 1);
    EXPECT_GE(seen["R_X86_64_PC32"], 1) << "the pools are reached PC-relatively";
    // Either GOT form will do, as the type depends on whether the chosen instruction has a REX
    // prefix.
    EXPECT_GE(seen["R_X86_64_REX_GOTPCRELX"] + seen["R_X86_64_GOTPCRELX"], 1);
  }
}

TEST(NativeCapture, DataOfTheModuleOutsideThePoolsIsRefused) {
  auto jit = make_jit();
  ASSERT_TRUE(jit);
  auto object = compile_object(*jit, build_table_load(*jit, "xc_table"));
  ASSERT_TRUE(object.has_value()) << object.error();
  auto captured = capture_native_body(*object, "xc_table");
  ASSERT_FALSE(captured.has_value());
  // The error has to name the offending section, so that a refused body can be traced to its data.
  EXPECT_NE(captured.error().find(".rodata"), std::string::npos) << captured.error();
  // Asking for a function that the object does not define is an error too, not an empty body.
  EXPECT_FALSE(capture_native_body(*object, "xc_other").has_value());
}

// Each kind on a small hand-made body: the value written at its site, with the import far away.
TEST(NativeInstall, EachKindIsAppliedAtItsSite) {
  const uint64_t far = 0x0000'7000'1234'5678ull;  // surely more than 2 GiB from the code
  // Below 2 GiB, so it fits a 32-bit site whether that is read as signed or unsigned.
  const uint64_t low = 0x0040'1000ull;
  // All sites are at offset 8. The delta kind counts from the site itself, so target 30 with
  // addend -4 gives 30 - 4 - 8 = 18. The call and GOT kinds count from the site's end at 12, so
  // target 30 with addend 0 gives the same 18.
  struct Case {
    const char* what;
    std::size_t row;
    std::variant<CodeOffset, ImportName> target;
    int64_t addend;
    uint64_t import_at;
    // What the site must hold, from the code's address `at` and the stub/GOT slot address `via`.
    uint64_t (*want)(uint64_t at, uint64_t via, uint64_t import_at);
    int width;
  } cases[] = {
      {"absolute 64 to own code", 1, CodeOffset{24}, 3, 0, [](uint64_t at, uint64_t, uint64_t) { return at + 27; }, 8},
      {"absolute 64 to an import", 1, ImportName{"h"}, -1, far, [](uint64_t, uint64_t, uint64_t i) { return i - 1; }, 8},
      {"absolute 32 to a low import", 0, ImportName{"h"}, 4, low, [](uint64_t, uint64_t, uint64_t i) { return i + 4; }, 4},
      {"signed absolute 32 to a low import", 6, ImportName{"h"}, -4, low, [](uint64_t, uint64_t, uint64_t i) { return i - 4; }, 4},
      {"delta 32 to own code", 2, CodeOffset{30}, -4, 0,
       [](uint64_t, uint64_t, uint64_t) { return uint64_t(uint32_t(30 - 4 - 8)); }, 4},
      {"call to own code", 3, CodeOffset{30}, 0, 0,
       [](uint64_t, uint64_t, uint64_t) { return uint64_t(uint32_t(30 - 12)); }, 4},
      {"call to a far import goes through the stub", 3, ImportName{"h"}, 0, far,
       [](uint64_t at, uint64_t via, uint64_t) { return uint64_t(uint32_t(via - (at + 12))); }, 4},
      {"GOT load without REX of a far import", 4, ImportName{"h"}, 0, far,
       [](uint64_t at, uint64_t via, uint64_t) { return uint64_t(uint32_t(via - (at + 12))); }, 4},
      {"GOT load of own code", 5, CodeOffset{32}, 0, 0,
       [](uint64_t at, uint64_t via, uint64_t) { return uint64_t(uint32_t(via - (at + 12))); }, 4},
      {"GOT load of a far import", 5, ImportName{"h"}, 0, far,
       [](uint64_t at, uint64_t via, uint64_t) { return uint64_t(uint32_t(via - (at + 12))); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NativeEntry e;
    // The filler value lets the checks at the end notice a write that strays outside the site.
    e.code.assign(40, 0x90);
    e.alignment = 16;
    e.relocs.push_back(NativeReloc{8, kRelocKinds[c.row].generator_kind, c.addend, c.target});
    // The installer asks this callback for an import's address. The only name in these entries is
    // "h", so any other would be a mistake.
    auto code = install_native_entry(e, [&](const std::string& name) -> std::expected<uint64_t, std::string> {
      EXPECT_EQ(name, "h");
      return c.import_at;
    });
    ASSERT_TRUE(code.has_value()) << code.error();
    const auto* p = reinterpret_cast<const uint8_t*>(code->address());
    // The installed body starts on a page boundary and takes up whole pages, although the entry
    // asks for an alignment of only 16.
    EXPECT_EQ(code->address() % 4096, 0u);
    EXPECT_EQ(code->size() % 4096, 0u);
    // The stub (jmp *slot(%rip)) and GOT follow the code: find the one the site refers to.
    uint64_t via = 0;
    const bool import = std::holds_alternative<ImportName>(c.target);
    if (c.row == 3 && import) {
      // 40 bytes of code rounded up to a multiple of 16 give 48.
      via = code->address() + 48;  // the first stub, 16-aligned after the code
      EXPECT_EQ(p[48], 0xFF);
      // FF 25 is a six-byte jump through memory. Its displacement is at byte 2 and counts from the
      // instruction's end, so the slot is at via + 6 + d.
      EXPECT_EQ(p[49], 0x25);
      int32_t d;
      std::memcpy(&d, p + 50, 4);
      uint64_t slot;
      std::memcpy(&slot, reinterpret_cast<const void*>(via + 6 + d), 8);
      EXPECT_EQ(slot, c.import_at);
    } else if (c.row == 4 || c.row == 5) {
      via = code->address() + 48;  // no stubs: the GOT comes first
      uint64_t slot;
      std::memcpy(&slot, p + 48, 8);
      // The slot holds the full 64-bit address, either the import's or that of byte 32 of this
      // very code, which is how a 32-bit load can reach a far target.
      EXPECT_EQ(slot, import ? c.import_at : code->address() + 32);
    }
    uint64_t got = 0;
    // got starts at zero and x86-64 is little-endian, so a four-byte site fills the low half and
    // the rest stays clear.
    std::memcpy(&got, p + 8, c.width);
    uint64_t want = c.want(code->address(), via, c.import_at);
    // The expected value is worked out in 64 bits, while a narrow site stores only the low 32.
    if (c.width == 4) want &= 0xFFFFFFFFu;
    EXPECT_EQ(got, want);
    // The bytes just before and just after the site must still be filler, which shows that exactly
    // width bytes were written.
    EXPECT_EQ(p[7], 0x90);
    EXPECT_EQ(p[8 + c.width], 0x90);
  }
}

TEST(NativeInstall, WhatCannotBeAppliedIsRefusedBeforeAnythingIsWritten) {
  // The code is 40 bytes long, so 37 + 4 and 33 + 8 both end at 41, one too far. 0xFFFFFFFF + 8
  // would wrap to 7 in 32 bits and seem to fit. The last three cases have a valid relocation, so
  // only their alignment can be at fault.
  struct Case {
    const char* what;
    NativeReloc reloc;
    uint32_t alignment;
    const char* error;
  } cases[] = {
      {"a site past the end", {37, kRelocKinds[2].generator_kind, 0, CodeOffset{0}}, 16, "leaves the code"},
      {"a 64-bit site whose width passes the end", {33, kRelocKinds[1].generator_kind, 0, CodeOffset{0}}, 16,
       "leaves the code"},
      {"a site far past the end", {0xFFFFFFFFu, kRelocKinds[1].generator_kind, 0, CodeOffset{0}}, 16, "leaves the code"},
      {"an own-code target outside the code", {0, kRelocKinds[2].generator_kind, 0, CodeOffset{41}}, 16,
       "targets outside the code"},
      {"an unknown kind", {0, 99, 0, CodeOffset{0}}, 16, "unknown kind"},
      {"a far import by absolute 32", {0, kRelocKinds[0].generator_kind, 0, ImportName{"h"}}, 16, "out of range"},
      {"a far import by delta 32", {0, kRelocKinds[2].generator_kind, 0, ImportName{"h"}}, 16, "out of range"},
      {"an unresolved import", {0, kRelocKinds[3].generator_kind, 0, ImportName{"missing"}}, 16, "no such import"},
      {"alignment 0", {0, kRelocKinds[2].generator_kind, 0, CodeOffset{0}}, 0, "alignment 0"},
      {"alignment 24", {0, kRelocKinds[2].generator_kind, 0, CodeOffset{0}}, 24, "alignment 24"},
      {"alignment 8192", {0, kRelocKinds[2].generator_kind, 0, CodeOffset{0}}, 8192, "alignment 8192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NativeEntry e;
    e.code.assign(40, 0x90);
    e.alignment = c.alignment;
    e.relocs.push_back(c.reloc);
    // "h" lies far beyond the reach of 32 bits, absolute or relative. Any other name fails, and
    // the installer must pass that message on.
    auto code = install_native_entry(e, [](const std::string& name) -> std::expected<uint64_t, std::string> {
      if (name == "h") return 0x0000'7000'0000'0000ull;
      return std::unexpected("no such import " + name);
    });
    ASSERT_FALSE(code.has_value());
    EXPECT_NE(code.error().find(c.error), std::string::npos) << code.error();
  }
}

// Compiles build_pools freshly with a sink; returns the fresh result and the stored entry.
struct Fresh {
  // Stays 0 when the compile failed, which callers test before running the code.
  uint64_t entry = 0;
  NativeEntry stored;
};
Fresh compile_fresh(Jit& jit, const RecipeKeyBytes& key, BodySink& sink) {
  PublishOptions opt;
  opt.code_map = false;
  opt.sink = &sink;
  // The function name is fixed, so each caller passes in a newly made Jit.
  CompileRequest req = keyed_request("xc_pools_fresh", key);
  // One count is 2^40, more than 32 bits can hold, so a counter narrowed on its way into the entry
  // would be noticed.
  req.metrics.helper_calls = {1, 2, uint64_t(1) << 40, 4};
  req.metrics.fp_cut = {5, 6};
  auto r = compile_and_publish(jit, build_pools(jit, req.name), req, opt);
  EXPECT_TRUE(r.has_value()) << r.error();
  return {r ? r->entry : 0, {}};
}

TEST(NativeInstall, ACachedInstallIsTheSameCodeAsTheFreshOneAndComputesTheSame) {
  for (uint8_t level : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "level " << int(level));
    auto fresh_jit = make_jit(level);
    ASSERT_TRUE(fresh_jit);
    RecordingSink sink;
    auto key = unique_key("install");
    Fresh fresh = compile_fresh(*fresh_jit, key, sink);
    ASSERT_NE(fresh.entry, 0u);
    // One compile must hand over exactly one body; the reference taken next points into the sink's
    // list.
    ASSERT_EQ(sink.stored.size(), 1u);
    const NativeEntry& stored = sink.stored[0].second;
    EXPECT_EQ(unit_metrics(stored.metrics).helper_calls[2], uint64_t(1) << 40);

    // Into another Jit, as the translator hands a cache hit over.
    auto cached_jit = make_jit(level);
    ASSERT_TRUE(cached_jit);
    // The translator builds the function (declaring its imports); the body is not compiled.
    CompileRequest req = keyed_request("xc_pools_cached", unique_key("install-cached"));
    // The entry and the flag go together: they make compile_and_publish install these bytes
    // instead of compiling the function it is given.
    req.cached_entry = stored;
    req.cached = true;
    // The counters also include earlier work of this process, so only the difference across the
    // call means anything.
    auto before = translation_stats();
    auto r = compile_and_publish(*cached_jit, build_pools(*cached_jit, req.name), req, PublishOptions{});
    ASSERT_TRUE(r.has_value()) << r.error();
    auto after = translation_stats();
    EXPECT_EQ(after.shapes[0].compiled, before.shapes[0].compiled);
    EXPECT_EQ(after.shapes[0].reused - before.shapes[0].reused, 1u);
    // The published size covers the pools as well as the function.
    EXPECT_EQ(r->code_size, stored.code.size());
    EXPECT_EQ(r->metrics, unit_metrics(stored.metrics));
    ASSERT_TRUE(probe_code_map(req.key).has_value());
    EXPECT_EQ(probe_code_map(req.key)->address, r->entry);

    // Identical bytes after relocation at two places, the helpers reached through each body's
    // own stubs and GOT.
    EXPECT_NE(r->entry, fresh.entry);
    // The bytes can match at two addresses because calls, GOT loads and pool accesses are
    // relative, and stubs and GOT lie at the same distance in both. The absolute helper addresses
    // are in the GOT, behind the compared range.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(r->entry), reinterpret_cast<const void*>(fresh.entry),
                          stored.code.size()),
              0);
    for (auto [a1, a2] : {std::pair{0u, 0u}, {7u, 9u}, {1000u, 12345u}, {123456u, 77u}}) {
      Regs f = run_pools(fresh.entry, a1, a2);
      Regs c = run_pools(r->entry, a1, a2);
      EXPECT_EQ(f.a0, expected_pools(a1, a2));
      EXPECT_EQ(c.a0, f.a0);
      // A3 is compared with the helper's real address, so a wrong GOT slot is caught even if both
      // bodies held the same wrong value.
      EXPECT_EQ(c.a3, static_cast<uint32_t>(reinterpret_cast<uint64_t>(&t_add1)));
      EXPECT_EQ(f.a3, c.a3);
    }
    // The symbol is defined in the Jit like a fresh one.
    auto& es = jit_session();
    // Searches only this Jit's dylib, so the fresh body in the other Jit cannot satisfy the
    // lookup.
    auto sym = es.lookup({&cached_jit->dylib()}, es.intern(req.name));
    ASSERT_TRUE(static_cast<bool>(sym));
    EXPECT_EQ(sym->getAddress(), r->entry);
  }
}

TEST(NativeInstall, ACachedBodyNamingAnUndeclaredImportIsRefused) {
  auto jit = make_jit();
  ASSERT_TRUE(jit);
  NativeEntry e;
  e.code = {0xE8, 0, 0, 0, 0, 0x31, 0xC0, 0xC3};  // call; xor eax, eax; ret
  // The call's displacement starts after the E8 byte, at offset 1.
  e.relocs.push_back(NativeReloc{1, kRelocKinds[3].generator_kind, 0, ImportName{"t_mix"}});
  CompileRequest req = keyed_request("xc_undeclared", unique_key("undeclared"));
  req.cached_entry = e;
  req.cached = true;
  // The new context declares no helper, so t_mix is unknown to this Jit although the fixture
  // provides it.
  auto r = compile_and_publish(*jit, new_codegen_context(*jit, req.name), req, PublishOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cached body names unknown import t_mix");
  // A refused body must leave no entry in the code map under its key.
  EXPECT_FALSE(probe_code_map(req.key).has_value());

  // Declared, it installs; a body the installer cannot place says so.
  ASSERT_TRUE(declare_helper(*jit, "t_mix").has_value());
  // A four-byte site at 6 would end at 10, past the 8 bytes of code. The name is now accepted, so
  // the failure comes from the installer.
  e.relocs[0].offset = 6;
  req.cached_entry = e;
  r = compile_and_publish(*jit, new_codegen_context(*jit, req.name), req, PublishOptions{});
  ASSERT_FALSE(r.has_value());
  // rfind from position 0 tests for a prefix, so further detail may follow in the message.
  EXPECT_EQ(r.error().rfind("install cached xc_undeclared: relocation at 0x6 leaves the code", 0), 0u) << r.error();
}

// The whole way: a fresh compile goes to a cache over a scratch folder, a later lookup reads it
// back from the pack, and the installed body computes what the fresh one did.
TEST(NativeInstall, ABodyReadBackFromTheDiskCacheRuns) {
  test::ScratchRoot scratch;
  // Passes each published body straight to the cache. It only refers to the cache, so the cache
  // must outlive it.
  struct CacheSink : BodySink {
    NativeCache& cache;
    explicit CacheSink(NativeCache& c) : cache(c) {}
    void store(const RecipeKeyBytes& key, NativeEntry body) override { cache.store(key, body); }
  };
  auto key = unique_key("disk");
  uint64_t fresh_entry = 0;
  // Declared outside the block below, because the fresh code is run again at the end for
  // comparison.
  auto fresh_jit = make_jit(1);
  ASSERT_TRUE(fresh_jit);
  {
    NativeCache cache(NativeCacheOptions{.root = [&] { return std::optional(scratch.root); }});
    CacheSink sink(cache);
    fresh_entry = compile_fresh(*fresh_jit, key, sink).entry;
    // Waits for the writer before the counter is read and the cache goes away, so that the entry
    // is in the pack for the second cache to find.
    ASSERT_TRUE(cache.flush(std::chrono::seconds(10)));
    EXPECT_EQ(cache.counters().appended, 1u);
  }
  // A later run: a new cache object over the same folder.
  NativeCache cache(NativeCacheOptions{.root = [&] { return std::optional(scratch.root); }});
  // This cache was built after the first was gone, so a hit can only come from the files in the
  // folder.
  auto entry = cache.lookup(key);
  ASSERT_TRUE(entry.has_value());
  auto jit = make_jit(1);
  ASSERT_TRUE(jit);
  CompileRequest req = keyed_request("xc_pools_disk", key);
  req.cached_entry = std::move(entry);
  req.cached = true;
  CodegenContext cc = build_pools(*jit, req.name);
  auto r = compile_and_publish(*jit, std::move(cc), req, PublishOptions{.code_map = false});
  ASSERT_TRUE(r.has_value()) << r.error();
  for (auto [a1, a2] : {std::pair{3u, 4u}, {99999u, 5u}}) {
    // Comparing with the fresh body shows that the disk trip changed nothing, and the next check
    // that both are right. For 3 and 4 the sum is 4 + 2 + t_mix(3, 4).
    EXPECT_EQ(run_pools(r->entry, a1, a2).a0, run_pools(fresh_entry, a1, a2).a0);
    EXPECT_EQ(run_pools(r->entry, a1, a2).a0, expected_pools(a1, a2));
  }
}

}  // namespace
}  // namespace quimbo::translate
