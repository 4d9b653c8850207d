// Compiling and publishing: the recipe code map, the IR code map, the body sink of the native-code
// cache (only finalised, storable bodies reach it), the cap on published code, and the
// statistics.
#include <gtest/gtest.h>

#include <llvm/ExecutionEngine/Orc/Core.h>

#include "jit_fixture.hpp"
#include "emu/levers.hpp"
#include "translate/jit/ir_digest.hpp"
#include "translate/jit/jit.hpp"
#include "translate/jit/publish.hpp"

namespace quimbo::translate {
namespace {

using namespace testing;

// Makes a Jit over the given helper table, or over the test helpers when the table is empty. own
// is declared outside the if because table may point into it while create_jit runs. On failure the
// test is marked failed and nullptr comes back, so callers assert the result before using it.
std::unique_ptr<Jit> make_jit(std::span<const HelperShim> table = {}, std::vector<ExtraSymbol> extras = {}) {
  auto own = test_helpers();
  if (table.empty()) table = own;
  auto jit = create_jit(table, std::move(extras), {});
  EXPECT_TRUE(jit.has_value()) << jit.error();
  return jit ? std::move(*jit) : nullptr;
}

// Keeps the bodies handed over for the native-code cache, in order. An empty list after a compile
// therefore means that nothing was stored.
struct RecordingSink : BodySink {
  std::vector<std::pair<RecipeKeyBytes, NativeEntry>> stored;
  void store(const RecipeKeyBytes& key, NativeEntry body) override { stored.emplace_back(key, std::move(body)); }
};

// The result refers into s, so the snapshot has to outlive it; the tests pass named snapshots.
const ShapeStats& shape_stats(const TranslationStats& s, CompileShape shape) {
  return s.shapes[static_cast<std::size_t>(shape)];
}

TEST(PublishRecipeMap, TheSameRequestTwiceCompilesOnce) {
  auto jit = make_jit();
  ASSERT_TRUE(jit);
  // The code map and the statistics are shared beyond one Jit, so the test takes a key of its own
  // and compares differences between two snapshots instead of absolute counts.
  auto key = unique_key("same-request");
  EXPECT_FALSE(probe_code_map(key).has_value());
  auto before = translation_stats();

  CompileRequest first = keyed_request("xc_00001000_1", key);
  first.shape = CompileShape::Walk;
  first.metrics.helper_calls = {1, 2, 3, 4};
  RecordingSink sink;
  PublishOptions with_sink;
  // The sink is here only to get at the body, whose size is needed below to split up the published
  // bytes.
  with_sink.sink = &sink;
  auto r1 = compile_and_publish(*jit, build_arith(*jit, first.name, 13, 2001), first, with_sink);
  ASSERT_TRUE(r1.has_value()) << r1.error();

  // The translator's probe finds it; the second request hands the hit over.
  auto hit = probe_code_map(key);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->address, r1->entry);
  EXPECT_EQ(hit->code_size, r1->code_size);
  EXPECT_EQ(hit->metrics, first.metrics);
  CompileRequest second = keyed_request("xc_00001000_2", key);
  second.shape = CompileShape::Walk;
  // The caller probes the map and passes the hit along. compile_and_publish then returns the entry
  // and the metrics of the first request, and the IR built for this one is not compiled.
  second.code_map_hit = hit;
  second.cached = true;
  auto r2 = compile_and_publish(*jit, build_arith(*jit, second.name, 13, 2001), second, {});
  ASSERT_TRUE(r2.has_value()) << r2.error();
  EXPECT_EQ(r2->entry, r1->entry);
  EXPECT_EQ(r2->metrics, first.metrics);

  auto after = translation_stats();
  // Published code keeps whole pages of executable memory, and the IR code map the body it keeps
  // for the native-code cache: both count against the cap.
  ASSERT_EQ(sink.stored.size(), 1u);
  const uint64_t body = kept_body_bytes(sink.stored[0].second);
  EXPECT_GT(body, sink.stored[0].second.code.size());
  // What is left after the kept body must be whole pages. The subtraction is unsigned: if the body
  // had not been counted, the result would be off by its size and fail the remainder check, unless
  // that size were itself a multiple of 4096.
  uint64_t kept = after.published_bytes - before.published_bytes - body;
  EXPECT_GE(kept, 4096u);
  EXPECT_EQ(kept % 4096, 0u);
  EXPECT_EQ(shape_stats(after, CompileShape::Walk).compiled - shape_stats(before, CompileShape::Walk).compiled, 1u);
  EXPECT_EQ(shape_stats(after, CompileShape::Walk).reused - shape_stats(before, CompileShape::Walk).reused, 1u);
  // Nothing of the second request was defined in the module.
  auto& es = jit_session();
  auto sym = es.lookup({&jit->dylib()}, es.intern(second.name));
  EXPECT_FALSE(static_cast<bool>(sym));
  // An LLVM Expected that holds an error must have it taken and consumed, or its destructor aborts
  // in builds with those checks on.
  if (!sym) llvm::consumeError(sym.takeError());
  EXPECT_EQ(run_entry(r2->entry, 2), 2u * 13 + 2001);
}

// The keys differ, so the recipe map cannot serve the second request; only equal IR with equal
// bindings can. The function names differ as well, which shows that the name does not take part in
// the comparison.
TEST(PublishIrMap, IdenticalFunctionsUnderTwoKeysCompileOnce) {
  auto before = translation_stats();
  auto a = make_jit();
  auto b = make_jit();
  ASSERT_TRUE(a && b);
  // Saved now, because a is gone by the time the lookup below checks that its library outlived it.
  std::string a_dylib = a->dylib_name();
  auto ra = compile_and_publish(*a, build_call(*a, "xc_00002000_1", "t_mix"),
                                keyed_request("xc_00002000_1", unique_key("ir-a")), {});
  ASSERT_TRUE(ra.has_value()) << ra.error();
  a.reset();  // the first hook goes; its published code stays
  // Another hook, another name and another key, the same IR and the same bindings.
  auto kb = unique_key("ir-b");
  auto rb = compile_and_publish(*b, build_call(*b, "xc_00002000_7", "t_mix"),
                                keyed_request("xc_00002000_7", kb), {});
  ASSERT_TRUE(rb.has_value()) << rb.error();
  EXPECT_EQ(rb->entry, ra->entry);
  EXPECT_EQ(rb->code_size, ra->code_size);
  EXPECT_NE(jit_session().getJITDylibByName(a_dylib), nullptr);
  EXPECT_EQ(run_entry(rb->entry, 2, 3), t_mix(2, 3));
  // A reuse through the IR map also enters the address under the new key, so the next probe with
  // kb hits directly.
  ASSERT_TRUE(probe_code_map(kb).has_value());
  EXPECT_EQ(probe_code_map(kb)->address, ra->entry);
  // Taken before the two further compiles below, which would add to the Linear count.
  auto after = translation_stats();
  EXPECT_EQ(shape_stats(after, CompileShape::Linear).compiled - shape_stats(before, CompileShape::Linear).compiled, 1u);
  EXPECT_EQ(shape_stats(after, CompileShape::Linear).reused - shape_stats(before, CompileShape::Linear).reused, 1u);

  // The same IR where the helper's name resolves to another routine is compiled afresh.
  auto other = other_helpers();
  auto c = make_jit(other);
  ASSERT_TRUE(c);
  auto rc = compile_and_publish(*c, build_call(*c, "xc_00002000_9", "t_mix"),
                                keyed_request("xc_00002000_9", unique_key("ir-c")), {});
  ASSERT_TRUE(rc.has_value()) << rc.error();
  EXPECT_NE(rc->entry, ra->entry);
  EXPECT_EQ(run_entry(rc->entry, 9, 4), t_mix_other(9, 4));
  EXPECT_EQ(run_entry(ra->entry, 9, 4), t_mix(9, 4));

  // And so is the same IR with another bound service beside it.
  auto d = make_jit({}, {{"svc", reinterpret_cast<const void*>(&t_add1), 0x80, 1}});
  ASSERT_TRUE(d);
  auto rd = compile_and_publish(*d, build_call(*d, "xc_00002000_a", "t_mix"),
                                keyed_request("xc_00002000_a", unique_key("ir-d")), {});
  ASSERT_TRUE(rd.has_value()) << rd.error();
  // The call names t_mix and not svc, yet the extra symbol among the bindings is enough to prevent
  // a reuse.
  EXPECT_NE(rd->entry, ra->entry);
}

TEST(PublishSink, TheCacheSwitchesDecideDigestStoreAndPublish) {
  // Either switch needs the digest, the native cache alone decides the store, and the code map
  // alone decides the publish. The four rows cover the combinations of the two switches.
  struct Case {
    bool code_map, native_cache;
    bool digest, stored, published;
  } cases[] = {
      {true, true, true, true, true},
      {false, true, true, true, false},
      {true, false, true, false, true},
      {false, false, false, false, false},
  };
  uint32_t k = 3001;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code map " << c.code_map << ", native cache " << c.native_cache);
    auto jit = make_jit();
    ASSERT_TRUE(jit);
    RecordingSink sink;
    PublishOptions opt;
    opt.code_map = c.code_map;
    opt.native_cache = c.native_cache;
    opt.sink = &sink;
    auto key = unique_key("switches");
    std::string name = "xc_switch_" + std::to_string(k);
    CodegenContext cc = build_call(*jit, name, "t_add1");
    // A distinct constant per case keeps the IR code map from serving an earlier case.
    {
      // back() is the terminator of the entry block, so the store goes in ahead of it. The
      // constants run from 3001 to 3004, one per case.
      llvm::IRBuilder<> b(&cc.function->getEntryBlock().back());
      store_reg(b, cc.function, 5, b.getInt32(k++));
    }
    // Computed before the function is moved into the compile, and before the counter is read, so
    // that this digest stays out of the difference checked below.
    auto want_digest = ir_digest(*cc.function, jit->target());
    uint64_t digests = ir_digest_count();
    CompileRequest req = keyed_request(name, key);
    req.metrics.fp_cut = {7, 8};
    auto r = compile_and_publish(*jit, std::move(cc), req, opt);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(run_entry(r->entry, 1), 2u);
    EXPECT_EQ(ir_digest_count() - digests, c.digest ? 1u : 0u);
    ASSERT_EQ(sink.stored.size(), c.stored ? 1u : 0u);
    if (c.stored) {
      const NativeEntry& body = sink.stored[0].second;
      EXPECT_EQ(sink.stored[0].first, key);
      EXPECT_EQ(body.ir_digest, want_digest);
      EXPECT_EQ(unit_metrics(body.metrics), req.metrics);
      EXPECT_GE(body.code.size(), r->code_size);
      EXPECT_GE(body.alignment, 1u);
      // The call of the helper is kept by name, never by address.
      bool names_helper = false;
      for (const NativeReloc& rel : body.relocs) {
        if (const auto* n = std::get_if<ImportName>(&rel.target)) names_helper |= n->name == "t_add1";
      }
      EXPECT_TRUE(names_helper);
      // Code that works wherever it lands: no absolute 32-bit references.
      for (const NativeReloc& rel : body.relocs) {
        EXPECT_NE(rel.kind, kRelocKinds[0].generator_kind);
        EXPECT_NE(rel.kind, kRelocKinds[6].generator_kind);
      }
    }
    EXPECT_EQ(probe_code_map(key).has_value(), c.published);
    EXPECT_EQ(jit->published(), c.published);
  }
}

TEST(PublishSink, AFailedFinaliseStoresAndPublishesNothing) {
  auto jit = make_jit();
  ASSERT_TRUE(jit);
  RecordingSink sink;
  PublishOptions opt;
  opt.sink = &sink;
  // The helper is declared, so the body would be storable, but the linker cannot resolve it.
  CodegenContext cc = build_call(*jit, "xc_unlinked", "t_add1");
  // Removing the symbol after the call was built leaves IR that still declares t_add1 but a
  // library without it, so the failure comes when the code is linked. remove returns an
  // llvm::Error, which is true on failure, hence ASSERT_FALSE.
  auto& es = jit_session();
  ASSERT_FALSE(static_cast<bool>(jit->dylib().remove({es.intern("t_add1")})));
  auto key = unique_key("unlinked");
  auto r = compile_and_publish(*jit, std::move(cc), keyed_request("xc_unlinked", key), opt);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 can only match at the start, so the message must begin with this prefix.
  EXPECT_EQ(r.error().rfind("finalise xc_unlinked: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("t_add1"), std::string::npos) << r.error();
  EXPECT_TRUE(sink.stored.empty());
  EXPECT_FALSE(probe_code_map(key).has_value());
  EXPECT_FALSE(jit->published());
  // The Jit goes on compiling what it can link.
  auto ok = compile_and_publish(*jit, build_arith(*jit, "xc_linked", 5, 3002), keyed_request("xc_linked", unique_key("linked")), opt);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // One body in total: the failed compile above added none, and this one belongs to xc_linked,
  // whose entry gives 1 * 5 + 3002 = 3007.
  EXPECT_EQ(sink.stored.size(), 1u);
  EXPECT_EQ(run_entry(ok->entry, 1), 3007u);
}

TEST(PublishSink, ABodyThatRefersToDataOutsideItsCodeIsPublishedButNotStored) {
  auto jit = make_jit();
  ASSERT_TRUE(jit);
  RecordingSink sink;
  PublishOptions opt;
  opt.sink = &sink;
  auto key = unique_key("foreign");
  uint64_t not_storable = not_storable_count();
  auto r = compile_and_publish(*jit, build_table_load(*jit, "xc_table"), keyed_request("xc_table", key), opt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The refusal is counted once and does not fail the compile: the same code is entered in the
  // code map and runs.
  EXPECT_EQ(not_storable_count() - not_storable, 1u);
  EXPECT_TRUE(sink.stored.empty());
  ASSERT_TRUE(probe_code_map(key).has_value());
  EXPECT_EQ(run_entry(r->entry, 2), 33u);
  EXPECT_EQ(run_entry(r->entry, 7), 44u);
}

TEST(PublishSink, ADenseSwitchCompilesWithoutATableBesideTheCode) {
  for (uint8_t level : {0, 1}) {
    auto table = test_helpers();
    // Built with create_jit directly, since make_jit passes default settings and the level has to
    // vary here.
    auto jit = create_jit(table, {}, JitSettings{level, false});
    ASSERT_TRUE(jit.has_value()) << jit.error();
    RecordingSink sink;
    PublishOptions opt;
    opt.sink = &sink;
    std::string name = "xc_switch_level" + std::to_string(level);
    uint64_t not_storable = not_storable_count();
    auto r = compile_and_publish(**jit, build_switch(**jit, name), keyed_request(name, unique_key("switch")), opt);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(not_storable_count(), not_storable) << "level " << int(level);
    EXPECT_EQ(sink.stored.size(), 1u) << "level " << int(level);
    // The expected arm is chosen by the low four bits: 16 + 9 is 25, and 25 & 15 is 9, so the last
    // input takes arm 9, while 0, 5 and 15 pick their own arms.
    for (uint32_t i : {0u, 5u, 15u, 16u + 9u}) EXPECT_EQ(run_entry(r->entry, i), switch_arm_value(i & 15));
  }
}

TEST(PublishVerify, AFreshCompileIsComparedWithTheStoredBody) {
  // A stored body, as the cache would hold it.
  RecordingSink first_sink;
  {
    auto jit = make_jit();
    ASSERT_TRUE(jit);
    PublishOptions opt;
    // With the code map off, this compile leaves nothing published that could serve the compiles
    // below; only the recorded body remains once the Jit is destroyed.
    opt.code_map = false;
    opt.sink = &first_sink;
    auto r = compile_and_publish(*jit, build_call(*jit, "xc_verify", "t_mix"),
                                 keyed_request("xc_verify", unique_key("verify")), opt);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(first_sink.stored.size(), 1u);
  }
  const NativeEntry stored = first_sink.stored[0].second;
  ASSERT_FALSE(stored.code.empty());

  // The verdict depends on whether ir_digest still matches: a changed byte or alignment under the
  // same digest points at the emitter, a changed digest at the key. Metrics are not part of the
  // comparison, so the first case must not count as a mismatch.
  struct Case {
    const char* what;
    void (*change)(NativeEntry&);
    const char* verdict;  // nullptr: the same code
  } cases[] = {
      {"metrics only", [](NativeEntry& b) { b.metrics[0] += 5; }, nullptr},
      {"one code byte", [](NativeEntry& b) { b.code[0] ^= 0xFF; }, " (SAME IR -- the emitter, not the key)"},
      {"alignment", [](NativeEntry& b) { b.alignment *= 2; }, " (SAME IR -- the emitter, not the key)"},
      {"a relocation and the digest",
       [](NativeEntry& b) {
         b.relocs.push_back(NativeReloc{0, kRelocKinds[3].generator_kind, -4, ImportName{"t_add1"}});
         b.ir_digest[0] ^= 1;
       },
       " (DIFFERENT IR -- the recipe key missed an input)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new copy for each case, so that the changes do not add up.
    NativeEntry compare = stored;
    c.change(compare);
    auto jit = make_jit();
    ASSERT_TRUE(jit);
    RecordingSink sink;
    PublishOptions opt;
    opt.code_map = false;  // nothing may serve the function from memory: it is compiled afresh
    opt.sink = &sink;
    CompileRequest req = keyed_request("xc_verify", unique_key("verify"));
    req.compare_entry = compare;
    uint64_t mismatches = cache_mismatch_count();
    auto r = compile_and_publish(*jit, build_call(*jit, "xc_verify", "t_mix"), req, opt);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(sink.stored.size(), 1u) << "the fresh body is stored in any case";
    if (c.verdict == nullptr) {
      EXPECT_EQ(cache_mismatch_count(), mismatches);
      continue;
    }
    EXPECT_EQ(cache_mismatch_count() - mismatches, 1u);
    char head[160];
    // The stored side is counted on the changed copy and the compiled side on the untouched body,
    // because a fresh compile is expected to reproduce it. With the extra relocation the message
    // has n + 1 against n relocations.
    std::snprintf(head, sizeof head, "xc_verify: stored %zu bytes / %zu relocs, compiled %zu / %zu",
                  compare.code.size(), compare.relocs.size(), stored.code.size(), stored.relocs.size());
    EXPECT_EQ(latest_cache_mismatch(), std::string(head) + c.verdict);
  }
}

TEST(PublishCap, PastTheCapCodeIsReturnedButNotPublished) {
  auto kept = make_jit();
  ASSERT_TRUE(kept);
  auto kept_key = unique_key("cap-kept");
  auto first = compile_and_publish(*kept, build_arith(*kept, "xc_cap_kept", 17, 4001),
                                   keyed_request("xc_cap_kept", kept_key), {});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(probe_code_map(kept_key).has_value());

  auto before = translation_stats();
  PublishOptions tight;
  // The cap equals what is already published, so even one more page would exceed it. Taking the
  // value from the snapshot keeps the test independent of what earlier tests published.
  tight.published_cap = before.published_bytes;  // no room left
  std::string dylib;
  uint64_t entry = 0;
  auto key = unique_key("cap-refused");
  {
    auto jit = make_jit();
    ASSERT_TRUE(jit);
    auto r = compile_and_publish(*jit, build_arith(*jit, "xc_cap_refused", 19, 4002),
                                 keyed_request("xc_cap_refused", key), tight);
    ASSERT_TRUE(r.has_value()) << r.error();
    entry = r->entry;
    // The unpublished code goes away with this Jit, so it has to run before the block ends; the
    // expected value is 2 * 19 + 4002 = 4040.
    EXPECT_EQ(run_entry(entry, 2), 2u * 19 + 4002) << "code past the cap still runs in its own Jit";
    EXPECT_FALSE(jit->published());
    dylib = jit->dylib_name();
  }
  EXPECT_FALSE(probe_code_map(key).has_value());
  auto after = translation_stats();
  EXPECT_EQ(after.published_bytes, before.published_bytes);
  EXPECT_EQ(after.publish_refused - before.publish_refused, 1u);
  EXPECT_NE(after.cap_note.find("published code reached its cap of"), std::string::npos) << after.cap_note;
  EXPECT_EQ(jit_session().getJITDylibByName(dylib), nullptr) << "unpublished code is freed with its Jit";
  // What was published before the cap stays callable.
  EXPECT_EQ(run_entry(first->entry, 3), 3u * 17 + 4001);
}

TEST(PublishStats, CompilesAndReusesAreCountedByShapeAndTheSlowestIsKept) {
  auto before = translation_stats();
  constexpr uint64_t kHuge = uint64_t{1} << 60;  // slower than anything this process compiled
  // The arguments after the pc are build time, compile time, code bytes and key time. Slowness is
  // build plus compile: the first call gives kHuge + 5, the second kHuge - 5 + 10, which is the
  // same, and the last one kHuge + 6. Key time does not count towards it.
  note_compiled(CompileShape::Cruise, 0x111, kHuge, 5, 100, 7);
  note_compiled(CompileShape::Fire, 0x222, kHuge - 5, 10, 50, 1);  // a tie keeps the first
  note_reused(CompileShape::Cruise, 40, 2);
  auto mid = translation_stats();
  EXPECT_EQ(mid.slowest_pc, 0x111u);
  EXPECT_EQ(mid.slowest_shape, static_cast<uint8_t>(CompileShape::Cruise));
  EXPECT_EQ(mid.slowest_ns, kHuge + 5);
  note_compiled(CompileShape::Fire, 0x333, kHuge, 6, 50, 1);  // strictly slower
  auto after = translation_stats();
  EXPECT_EQ(after.slowest_pc, 0x333u);
  EXPECT_EQ(after.slowest_shape, static_cast<uint8_t>(CompileShape::Fire));

  const ShapeStats& c0 = shape_stats(before, CompileShape::Cruise);
  const ShapeStats& c1 = shape_stats(after, CompileShape::Cruise);
  EXPECT_EQ(c1.compiled - c0.compiled, 1u);
  EXPECT_EQ(c1.compiled_build_ns - c0.compiled_build_ns, kHuge);
  EXPECT_EQ(c1.compile_ns - c0.compile_ns, 5u);
  EXPECT_EQ(c1.code_bytes - c0.code_bytes, 100u);
  EXPECT_EQ(c1.reused - c0.reused, 1u);
  EXPECT_EQ(c1.reused_build_ns - c0.reused_build_ns, 40u);
  // 7 from the compile and 2 from the reuse: key time is summed over both, unlike build time,
  // which has a separate total for each.
  EXPECT_EQ(c1.key_ns - c0.key_ns, 9u);
  EXPECT_EQ(shape_stats(after, CompileShape::Fire).compiled - shape_stats(before, CompileShape::Fire).compiled, 2u);
}

TEST(PublishDump, AnAsmDumpPrintsTheCompiledCode) {
  auto jit = make_jit();
  ASSERT_TRUE(jit);
  CompileRequest req = plain_request("xc_00005000_1");
  req.asm_dump = true;
  ::testing::internal::CaptureStderr();
  auto r = compile_and_publish(*jit, build_call(*jit, req.name, "t_add1"), req, {});
  // The capture ends before the asserts, since a failed ASSERT returns early and would leave
  // stderr redirected.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(err.rfind("translate: ASM xc_00005000_1\n", 0), 0u) << err;
  EXPECT_NE(err.find("t_add1"), std::string::npos) << err;
  EXPECT_NE(err.find("ret"), std::string::npos) << err;
  EXPECT_EQ(run_entry(r->entry, 1), 2u);
}

TEST(PublishDump, DumpSelectionsMakeATranslationUncacheable) {
  // The expectations are for pc 0x40. In the first row the pc matches but the dump is Off, so
  // nothing is selected; Pc selects only on an equal pc. A translation is cacheable exactly when
  // neither dump is selected.
  struct Case {
    emu::IrDump ir;
    uint32_t ir_pc;
    std::optional<uint32_t> asm_pc;
    bool ir_selected, asm_selected, cacheable;
  } cases[] = {
      {emu::IrDump::Off, 0x40, std::nullopt, false, false, true},
      {emu::IrDump::All, 0, std::nullopt, true, false, false},
      {emu::IrDump::Pc, 0x40, std::nullopt, true, false, false},
      {emu::IrDump::Pc, 0x44, std::nullopt, false, false, true},
      {emu::IrDump::Off, 0, 0x40u, false, true, false},
      {emu::IrDump::Off, 0, 0x44u, false, false, true},
  };
  for (const Case& c : cases) {
    emu::Levers l;
    l.ir_dump = c.ir;
    l.ir_dump_pc = c.ir_pc;
    l.uncached_pc = c.asm_pc;
    EXPECT_EQ(ir_dump_selected(l, 0x40), c.ir_selected);
    EXPECT_EQ(asm_dump_selected(l, 0x40), c.asm_selected);
    EXPECT_EQ(translation_cacheable(l, 0x40), c.cacheable);
  }
  EXPECT_TRUE(translation_cacheable(emu::levers(), 0x40)) << "the defaults select nothing";
}

}  // namespace
}  // namespace quimbo::translate
