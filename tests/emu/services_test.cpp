// The host-service tables, their binding and context words, and what the handlers compute, in a
// small world with the context, audio, rate and arena regions of an effect world plus a page at
// address 0 and one at the top of the address space (where a range that wrapped would land).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "emu/engine/engine.hpp"
#include "emu/firmware/fw_service.hpp"
#include "emu/math/designer.hpp"
#include "emu/math/kernels.hpp"
#include "emu/services/service_handlers.hpp"
#include "emu/services/services.hpp"

namespace qe = quimbo::emu;
namespace qc = quimbo::cpu;

namespace {

constexpr unsigned A4 = 4, A5 = 5, A6 = 6, A8 = 8, A10 = 10, B4 = 36, B6 = 38, B8 = 40;
constexpr uint32_t kLowPage = 0x00000000, kTopPage = 0xFFFFF000, kPage = 0x1000;

uint32_t f(float v) { return std::bit_cast<uint32_t>(v); }

struct World {
  qc::MemoryMap memory;
  qc::CpuState cpu;
  qe::ServiceState state;
  qe::KnobState knobs;
  qe::HostCallTable table = qe::build_rts_native_table();
  uint32_t tempo = 120;

  // ALSO binds a second layout's services too (their names never collide), for tests that call
  // services of both flavours.
  explicit World(const qe::FlavourLayout& layout = qe::zd2_layout(), const qe::FlavourLayout* also = nullptr) {
    for (auto [base, size] : {std::pair{qe::kContextBase, layout.context_size}, std::pair{qe::kAudioBase, qe::kAudioSize},
                              std::pair{qe::kRateBase, qe::kRateSize}, std::pair{qe::kArenaBase, qe::kArenaSize},
                              std::pair{kLowPage, kPage}, std::pair{kTopPage, kPage}}) {
      EXPECT_TRUE(memory.map_zeroed(base, size));
    }
    EXPECT_TRUE(memory.add_fixed_alias());
    qe::bind_host_services(table, layout);
    if (also != nullptr) qe::bind_host_services(table, *also);
  }
  uint32_t word(uint32_t a) { return memory.read_u32(a).value_or(0xDEADBEEF); }
  void put(uint32_t a, uint32_t v) { ASSERT_TRUE(memory.write_u32(a, v)) << std::hex << a; }
  // Calls the host-call entry NAME with the registers given as (register, value) pairs.
  qe::HostContext call(std::string_view name, std::initializer_list<std::pair<unsigned, uint32_t>> regs) {
    for (auto [r, v] : regs) cpu.regs[r] = v;
    qe::HostContext ctx{state, nullptr, knobs, tempo, 1'000'000, 0};
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
      if (table.entries[i].name == name) {
        qe::dispatch_host_call(table, i, cpu, memory, ctx);
        return ctx;
      }
    }
    ADD_FAILURE() << "no host-call entry " << name;
    return ctx;
  }
};

}  // namespace

// The tables' own counts: 37 callbacks; ZDL 9 slots with handlers; ZD2 56 slots of which 42 have
// handlers and 14 are empty. (The binding adds 37 + 9 entries for ZDL and 37 + 42 for ZD2.)
TEST(ServiceTables, CountsOrderAndNames) {
  const auto cbs = qe::state_callbacks();
  ASSERT_EQ(cbs.size(), 37u);
  EXPECT_EQ(cbs.front().name, "callback_state0");
  EXPECT_EQ(cbs[13].name, "callback_state23_tempo_phase_inc");
  EXPECT_EQ(cbs[24].name, "callback_state40_exp");
  EXPECT_EQ(cbs[30].name, "callback_state38");  // after 46, as the table orders it
  EXPECT_EQ(cbs.back().name, "callback_state52");
  std::set<uint32_t> slots;
  for (const auto& c : cbs) {
    EXPECT_TRUE(slots.insert(c.slot).second) << c.name;
    EXPECT_NE(c.handler, nullptr) << c.name;
    EXPECT_TRUE(c.name.starts_with("callback_state" + std::to_string(c.slot))) << c.name;
  }

  const auto& zdl = qe::zdl_layout();
  ASSERT_EQ(zdl.services.size(), 9u);
  for (const auto& s : zdl.services) {
    EXPECT_EQ(s.kind, qe::SlotKind::Handler);
    EXPECT_TRUE(s.slot_name.starts_with("callback_ctx" + std::to_string(s.offset / 4))) << s.slot_name;
  }
  const auto& zd2 = qe::zd2_layout();
  ASSERT_EQ(zd2.services.size(), 56u);
  std::size_t handlers = 0, empty = 0;
  uint32_t last = 0;
  for (const auto& s : zd2.services) {
    char name[32];
    std::snprintf(name, sizeof name, "zd2_svc_0x%x", s.offset);
    EXPECT_EQ(s.slot_name, name);
    EXPECT_GT(s.offset, last);
    last = s.offset;
    if (s.kind == qe::SlotKind::Handler) {
      ++handlers;
      EXPECT_NE(s.handler, nullptr) << name;
    } else {
      ++empty;
      EXPECT_EQ(s.handler, nullptr) << name;
      EXPECT_TRUE(s.handler_name.empty());
    }
  }
  EXPECT_EQ(handlers, 42u);
  EXPECT_EQ(empty, 14u);
  EXPECT_EQ(zd2.services.front().offset, 0xCu);
  EXPECT_EQ(zd2.services.back().offset, 0xF8u);

  EXPECT_EQ(zdl.data_symbols.size(), 12u);
  EXPECT_EQ(zd2.data_symbols.size(), 7u);
  EXPECT_EQ(zd2.late_symbols.size(), 1u);
  EXPECT_EQ(zd2.preset_words.size(), 8u);
  EXPECT_EQ(&qe::layout_for(qe::Flavour::Zd2), &zd2);
  EXPECT_EQ(zdl.block_frames, 8u);
  EXPECT_EQ(zd2.block_frames, 16u);

  for (const auto* layout : {&zdl, &zd2}) {
    qe::HostCallTable t = qe::build_rts_native_table();
    qe::bind_host_services(t, *layout);
    const std::size_t added = layout == &zdl ? 37 + 9 : 37 + 42;
    EXPECT_EQ(t.entries.size(), qe::kRtsNativeCount + added);
    EXPECT_EQ(t.version, 16 + added);
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
      EXPECT_EQ(t.entries[i].stub, qe::stub_address(i));
      EXPECT_FALSE(i >= qe::kRtsNativeCount && t.entries[i].rts_helper);
    }
  }
}

// A name already in the table keeps its stub; only the handler changes. Shared handlers behave
// the same under every name.
TEST(ServiceTables, BindingKeepsStubsAndSharesHandlers) {
  World w;
  qe::HostCallTable t;
  qe::bind_host_call(t, "zd2_svc_0x58", nullptr);
  qe::bind_host_call(t, "callback_state31", nullptr);
  qe::bind_host_services(t, qe::zd2_layout());
  EXPECT_EQ(*qe::host_call_address(t, "zd2_svc_0x58"), qe::kStubBase);
  EXPECT_EQ(*qe::host_call_address(t, "callback_state31"), qe::kStubBase + 32);
  EXPECT_EQ(t.entries.size(), 2u + 36 + 41);
  ASSERT_TRUE(t.entries[0].handler);

  // cb_state8 under three names, cb_state31 under two, host_return_zero under four.
  for (const char* name : {"callback_state8", "zd2_svc_0x10", "zd2_svc_0x18"}) {
    w.call(name, {{A4, 0x20000400}, {B4, 0x1234}});
    EXPECT_EQ(w.word(0x20000400), 0x1234u) << name;
    w.put(0x20000400, 0);
  }
  w.put(qe::kKnobWords + 8, f(7.9f));
  for (const char* name : {"callback_state31", "zd2_svc_0xa0"}) {
    w.call(name, {{B4, 4}});
    EXPECT_EQ(w.cpu.regs[A4], 7u) << name;
  }
  for (const char* name : {"zd2_svc_0x58", "zd2_svc_0x5c", "zd2_svc_0x98", "zd2_svc_0x9c", "callback_state30"}) {
    w.call(name, {{A4, 99}});
    EXPECT_EQ(w.cpu.regs[A4], 0u) << name;
  }
}

// The layout's context words: the ZD2 fill, presets, data symbols and stubs; the callback table
// (slot 0 cleared again by the late symbol in ZD2); the ZDL pointer words.
TEST(ServiceTables, LayoutContextWords) {
  {
    World w;
    ASSERT_TRUE(qe::write_layout_context(w.memory, w.table, qe::zd2_layout()));
    EXPECT_EQ(w.word(0x20000B00), 0u);
    std::set<uint32_t> written;
    for (const auto& d : qe::zd2_layout().data_symbols) {
      if (d.kind != 2) written.insert(d.offset);
      if (d.kind == 0) {
        EXPECT_EQ(w.word(qe::kContextBase + d.offset), d.address) << d.name;
      }
    }
    for (const auto& s : qe::zd2_layout().services) {
      if (s.kind == qe::SlotKind::Empty) continue;
      written.insert(s.offset);
      EXPECT_EQ(w.word(qe::kContextBase + s.offset), *qe::host_call_address(w.table, s.slot_name)) << s.slot_name;
    }
    for (uint32_t k = 0; k < 63; ++k) {
      if (!written.contains(4 * k)) {
        EXPECT_EQ(w.word(qe::kContextBase + 4 * k), 0xFEED0000u + 1024 * k) << k;
      }
    }
    EXPECT_EQ(w.word(0x20000008), 0xFEED0000u + 1024 * 2);  // kind 2: not written
    EXPECT_EQ(w.word(0x20030008), 0x37AEC287u);
    EXPECT_EQ(w.word(0x2003018C), 0x20030058u);
    EXPECT_EQ(w.word(0x20000B00 + 4 * 21), *qe::host_call_address(w.table, "callback_state21"));
  }
  {
    World w(qe::zdl_layout());
    w.put(qe::kContextBase, 0x55);
    ASSERT_TRUE(qe::write_layout_context(w.memory, w.table, qe::zdl_layout()));
    EXPECT_EQ(w.word(0x20000000), 0u);
    EXPECT_EQ(w.word(0x20000004), 0x20000100u);
    EXPECT_EQ(w.word(0x20000074), 0x20000A60u);
    EXPECT_EQ(w.word(0x2000009C), *qe::host_call_address(w.table, "callback_ctx39_div"));
    EXPECT_EQ(w.word(0x20000B00), *qe::host_call_address(w.table, "callback_state0"));
    EXPECT_EQ(w.word(0x20000B74), 0x20000A60u);
    EXPECT_EQ(w.word(0x20000C04), 0xC0200000u);
  }
  // A context that cannot be written ends the write with the fault.
  qc::MemoryMap empty;
  qe::HostCallTable t = qe::build_rts_native_table();
  qe::bind_host_services(t, qe::zdl_layout());
  EXPECT_FALSE(qe::write_layout_context(empty, t, qe::zdl_layout()));
}

// The stores, copies, list and knob reads of the state callbacks.
TEST(StateCallbacks, StoresCopiesListAndKnobs) {
  World w;
  // Guarded store: below 0x10000000 nothing is written; A4 is cleared either way.
  w.call("callback_state7", {{A4, 0x00000100}, {B4, 7}});
  EXPECT_EQ(w.word(0x100), 0u);
  EXPECT_EQ(w.cpu.regs[A4], 0u);
  w.call("callback_state7", {{A4, 0x20000400}, {B4, 7}});
  EXPECT_EQ(w.word(0x20000400), 7u);
  w.call("callback_state9", {{A4, 0x20000404}, {B4, 9}});
  EXPECT_EQ(w.word(0x20000404), 9u);
  EXPECT_EQ(w.cpu.regs[A4], 0u);

  // Bounded copy: the end may not pass 0x20000700; whole words only.
  w.put(0x20000200, 0xAABBCCDD);
  w.call("callback_state15", {{A4, 0x200006FC}, {B4, 0x20000200}, {A6, 8}});
  EXPECT_EQ(w.word(0x200006FC), 0u);
  w.call("callback_state15", {{A4, 0x200006FC}, {B4, 0x20000200}, {A6, 4}});
  EXPECT_EQ(w.word(0x200006FC), 0xAABBCCDDu);
  w.call("callback_state15", {{A4, 0x20000800}, {B4, 0x20000200}, {A6, 7}});
  EXPECT_EQ(w.word(0x20000800), 0xAABBCCDDu);
  EXPECT_EQ(w.word(0x20000804), 0u);
  w.cpu.regs[A4] = 0x20000050;
  w.call("callback_state15", {{B4, 0x20000200}, {A6, 4}});  // refused: A4 stays
  EXPECT_EQ(w.cpu.regs[A4], 0x20000050u);
  EXPECT_EQ(w.word(0x20000050), 0u);

  // Header protection: zeros over the header leave the non-zero words standing.
  for (auto [a, v] : {std::pair{0x20000100u, f(1.0f)}, {0x20000104u, 0u}, {0x20000108u, f(1.0f)}, {0x2000010Cu, 0u}})
    w.put(a, v);
  w.call("callback_state34", {{A4, 0x20000100}, {B4, 0x20000300}, {A6, 16}});
  EXPECT_EQ(w.word(0x20000100), f(1.0f));
  EXPECT_EQ(w.word(0x20000104), 0u);
  EXPECT_EQ(w.word(0x20000108), f(1.0f));
  w.call("callback_state34", {{A4, 0x20000010}, {B4, 0x20000300}, {A6, 16}});
  EXPECT_EQ(w.cpu.regs[A4], 0u);  // refused

  // The state-routine list: five distinct addresses at most.
  for (uint32_t a : {0x100u, 0x200u, 0x100u, 0x300u, 0x400u, 0x500u, 0x600u}) w.call("callback_state16", {{A4, a}});
  EXPECT_EQ(w.word(qe::kStateListCount), 5u);
  EXPECT_EQ(w.word(qe::kStateList + 4 * 4), 0x500u);
  EXPECT_EQ(w.word(qe::kStateList + 4 * 5), 0u);

  // Knob reads: k = 0 the on/off state as 1 or 0, k = 1 zero, then the knob words as integers.
  struct Knob {
    uint32_t word, expect;
  };
  for (const Knob& k : {Knob{f(1e10f), 0xFFFFFFFF}, Knob{f(-3.5f), 0}, Knob{f(7.9f), 7}, Knob{0x7FC00000, 0}}) {
    w.put(qe::kKnobWords, k.word);
    w.call("callback_state31", {{B4, 2}});  // knob index 0, with no knob count at all
    EXPECT_EQ(w.cpu.regs[A4], k.expect) << std::hex << k.word;
  }
  w.call("callback_state31", {{B4, 0}});
  EXPECT_EQ(w.cpu.regs[A4], 1u);
  w.knobs.onf = 0;
  w.call("callback_state31", {{B4, 0}});
  EXPECT_EQ(w.cpu.regs[A4], 0u);
  for (uint32_t k : {1u, 0x40000002u, 0xFFFFFFFFu, 0x2000u}) {  // 0x2000: unmapped knob word
    w.cpu.regs[A4] = 5;
    w.call("callback_state31", {{B4, k}});
    EXPECT_EQ(w.cpu.regs[A4], 0u) << k;
  }
  w.call("callback_state27", {{A4, 5}, {B4, 4}});
  EXPECT_EQ(w.cpu.regs[A4], 0u);
  w.call("callback_state27", {{A4, 4}, {B4, 4}});
  EXPECT_EQ(w.cpu.regs[A4], 4u);
}

// Tempo, conversions and the firmware services' fallbacks, each counted as a fallback.
TEST(StateCallbacks, TempoMathAndFallbacks) {
  World w(qe::zd2_layout(), &qe::zdl_layout());
  w.call("callback_state23_tempo_phase_inc", {{A4, 7}, {A5, 9}});
  EXPECT_EQ(w.cpu.regs[A4], 194'783u);
  EXPECT_EQ(w.cpu.regs[A5], 0u);
  w.call("callback_state24_tempo_centi_ms", {{A4, 6}, {B4, 300}});
  EXPECT_EQ(w.cpu.regs[A4], 25'000u);
  w.tempo = 0;  // treated as 1 beat per minute
  w.call("callback_state24_tempo_centi_ms", {{A4, 6}, {B4, 100000}});
  EXPECT_EQ(w.cpu.regs[A4], 6'000'000u);
  w.tempo = 120;
  w.call("zd2_svc_0x88", {{A4, 6}, {B4, 300}});
  EXPECT_EQ(w.cpu.regs[A4], 11'025u);

  struct Case {
    const char* name;
    uint32_t a4, b4, expect;
  };
  const Case cases[] = {
      {"callback_state51", uint32_t(-3), 0, f(-3.0f)},
      {"callback_state40_exp", f(0.0f), 0, f(1.0f)},
      {"callback_ctx39_div", f(1.0f), f(0.0f), 0x7FFFFFFF},
      {"callback_ctx39_div", f(-1.0f), f(0.0f), 0xFFFFFFFF},
      {"callback_ctx40", f(100.0f), 0, 0x7F7FFFFF},
      {"callback_ctx45_log10", 0x80000000, 0, 0xFF7FFFFF},
      {"callback_ctx45_log10", 0x00000001, 0, 0xC217B819},
      {"callback_ctx45_log10", f(100.0f), 0, f(2.0f)},
      {"callback_ctx46_pow", 0x7FC00000, f(0.5f), f(std::exp2(64.0f))},
      {"zd2_svc_0xe0", 0x80000000, 0, 0xFFFFFFFF},
      {"zd2_svc_0xe0", 0x7F800000, 0, 0},
      {"zd2_svc_0xbc", 0, 0, qe::exact_sin(f(1.5707964f))},
      {"zd2_svc_0xec", f(-4.0f), 0, f(2.0f)},
      {"zd2_svc_0xd4", 0, 0, 0xFF7FFFFF},
      {"zd2_svc_0xa8", 0, 0, 12},
      {"zd2_svc_0x90", f(20.0f), 0, f(10.0f)},
  };
  for (const Case& c : cases) {
    w.call(c.name, {{A4, c.a4}, {B4, c.b4}});
    EXPECT_EQ(w.cpu.regs[A4], c.expect) << c.name << " " << std::hex << c.a4;
  }
  // The classic curve: one step gives 0; shape 0 halfway from 0 to 10 gives 5.
  w.call("callback_state21", {{A4, f(10.0f)}, {B4, f(0.0f)}, {A6, 1}, {B6, 0}, {A8, 0}});
  EXPECT_EQ(w.cpu.regs[A4], 0u);
  w.call("callback_state21", {{A4, f(10.0f)}, {B4, f(0.0f)}, {A6, 3}, {B6, 0}, {A8, 1}});
  EXPECT_EQ(w.cpu.regs[A4], f(5.0f));
  // Without a firmware world: the firmware-only services leave A4, the 20-byte window service
  // clears it, and every one counts a fallback under its number.
  const uint64_t before = w.state.fallback_total;
  const uint64_t thread_before = qe::thread_fallbacks().fallback_total;
  w.call("callback_state22", {{A4, 77}});
  EXPECT_EQ(w.cpu.regs[A4], 77u);
  w.call("callback_state25", {{A4, 0x20000400}});
  EXPECT_EQ(w.cpu.regs[A4], 0u);
  w.call("callback_state35", {{A4, 0x20000400}, {A6, 0x10001}});  // too long: not even tried
  w.call("callback_state35", {{A4, 0x20000400}, {A6, 16}});
  EXPECT_EQ(w.state.fallback_total, before + 3);
  EXPECT_EQ(qe::thread_fallbacks().fallback_total, thread_before + 3);
  EXPECT_EQ(w.state.fallbacks[22], 1u);
  EXPECT_EQ(w.state.fallbacks[35], 1u);
}

// The ZD2 memory services: commits, copies, records and the designers' writes.
TEST(Zd2Services, MemoryRecordsAndDesigns) {
  World w;
  struct Commit {
    uint32_t old_word, new_word;
    bool written;
  };
  for (const Commit& c : {Commit{f(1.0f), f(1.0f), false}, Commit{f(1.0f), 0x3F800001, true},
                          Commit{0x000AE398 /* 1e-39 */, 0, false}, Commit{0x7FC00000, 0x7FC00000, true}}) {
    w.put(0x20000400, c.old_word);
    w.call("zd2_svc_0xc", {{A4, 0x20000400}, {B4, c.new_word}});
    EXPECT_EQ(w.word(0x20000400), c.written ? c.new_word : c.old_word) << std::hex << c.old_word;
  }
  // Deferred copies: whole words, whole doublewords.
  for (uint32_t i = 0; i < 4; ++i) w.put(0x20000200 + 4 * i, 0x100 + i);
  w.call("zd2_svc_0x2c", {{A4, 0x20000300}, {B4, 0x20000200}, {A6, 7}});
  EXPECT_EQ(w.word(0x20000300), 0x100u);
  EXPECT_EQ(w.word(0x20000304), 0u);
  w.call("zd2_svc_0x30", {{A4, 0x20000310}, {B4, 0x20000200}, {A6, 15}});
  EXPECT_EQ(w.word(0x20000314), 0x101u);
  EXPECT_EQ(w.word(0x20000318), 0u);
  // Records: word 0 also registers the routine; a reset clears record n <= 6 only.
  w.call("zd2_svc_0x34", {{A4, 0x80001000}, {A6, 2}});
  w.call("zd2_svc_0x38", {{A4, 0x55}, {A6, 2}});
  EXPECT_EQ(w.word(0x20030240), 0x80001000u);
  EXPECT_EQ(w.word(0x20030244), 0x55u);
  EXPECT_EQ(w.word(qe::kStateList), 0x80001000u);
  w.put(0x20000500, 7);
  w.call("zd2_svc_0x54", {{A4, 0x20000500}});
  EXPECT_EQ(w.word(0x20030240), 0x80001000u);
  w.put(0x20000500, 2);
  w.call("zd2_svc_0x54", {{A4, 0x20000500}});
  EXPECT_EQ(w.word(0x20030240), 0u);
  EXPECT_EQ(w.word(0x20030244), 0u);
  // memcpy keeps the parameter header; memset fills bytes.
  w.put(0x20000100, f(1.0f));
  w.call("zd2_svc_0xac", {{A4, 0x20000100}, {B4, 0x20000600}, {A6, 8}});
  EXPECT_EQ(w.word(0x20000100), f(1.0f));
  w.call("zd2_svc_0xb0", {{A4, 0x20000601}, {B4, 0x1AB}, {A6, 2}});
  EXPECT_EQ(w.word(0x20000600), 0x00ABAB00u);
  // The designers write five words; type 11 writes none; a frequency of 0 gives a plain
  // first-order low-pass [0, 0, 0, 1, 0].
  w.call("zd2_svc_0x8c", {{A4, 0x20000700}, {B4, 0}, {A8, f(0.707f)}, {A6, 0}, {B8, 0}});
  EXPECT_EQ(w.word(0x20000700 + 12), f(1.0f));
  w.put(0x20000700 + 12, 0x77);
  w.call("zd2_svc_0x8c", {{A4, 0x20000700}, {B4, f(1000.0f)}, {A8, f(0.707f)}, {A6, 0}, {B8, 11}});
  EXPECT_EQ(w.word(0x20000700 + 12), 0x77u);
  const auto at88k = qe::design_biquad(2, f(1000.0f), f(0.707f), 0, f(88200.0f));
  w.call("zd2_svc_0xf4", {{A4, 0x20000720}, {B4, f(1000.0f)}, {A8, f(0.707f)}, {A6, 0}, {B8, 2}, {A10, 2}});
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(w.word(0x20000720 + 4 * i), (*at88k)[i]) << i;
  // A destination whose words pass the end of the context: the mapped words are written, the
  // others skipped (and nothing wraps to address 0 from the top page).
  w.call("zd2_svc_0x8c", {{A4, 0xFFFFFFF8}, {B4, 0}, {A8, f(0.707f)}, {A6, 0}, {B8, 1}});
  EXPECT_EQ(w.word(0xFFFFFFF8), f(1.0f));
  EXPECT_EQ(w.word(0xFFFFFFFC), f(-1.0f));
  EXPECT_EQ(w.word(0), 0u);
}

// Every host-call entry of both flavours, fed registers that point at unmapped memory, wrap past
// 2^32 or give huge lengths, strict and lenient: each returns at once, charges no more steps
// than the mapped bytes allow, lets no range wrap round to the page at address 0 (which holds a
// canary pattern that must neither change nor be copied anywhere), and in lenient mode drops
// only a handful of writes to unmapped memory.
TEST(ServiceHandlers, HostileRegistersStayInsideTheMappings) {
  struct Set {
    const char* what;
    uint32_t a4, b4, a6, other;
  };
  const Set sets[] = {
      {"unmapped", 0x0FFFFFF0, 0x0FFFFFF0, 0xFFFFFFFF, 0x0FFFFFF0},
      {"wrapping", 0xFFFFFFFC, 0xFFFFFFFC, 0xFFFFFFFF, 0xFFFFFFFF},
      {"top destination", 0xFFFFFFF0, 0x20000000, 0xFFFFFFFF, 0xFFFFFFF0},
      {"top source", 0x20000000, 0xFFFFFFF0, 0xFFFFFFFF, 0x7FFFFFFF},
      {"end of context", 0x20003FF0, 0x20003FF0, 0x7FFFFFFF, 0x0FFFFFFF},
      {"arena alias", 0xC01FFFF0, 0x201FFFF0, 0x10000, 0xC01FFFF0},
  };
  constexpr uint32_t kCanary = 0xA5A5A5A5;
  for (const auto* layout : {&qe::zdl_layout(), &qe::zd2_layout()}) {
    for (const Set& set : sets) {
      for (bool lenient : {false, true}) {
        World w(*layout);
        for (uint32_t a = kLowPage; a < kLowPage + kPage; a += 4) w.put(a, kCanary);
        w.memory.set_lenient(lenient);
        uint64_t mapped = 0;
        for (const qc::Mapping& m : w.memory.mappings()) mapped += m.size();
        for (const qe::RtsNative& e : std::vector<qe::RtsNative>(w.table.entries)) {
          SCOPED_TRACE(std::string(layout->name) + " " + set.what + (lenient ? " lenient " : " strict ") + e.name);
          const uint64_t writes_before = w.memory.probes() ? w.memory.probes()->lenient_writes : 0;
          w.cpu.regs.fill(set.other);
          const qe::HostContext ctx = w.call(e.name, {{A4, set.a4}, {B4, set.b4}, {A6, set.a6}});
          EXPECT_LE(ctx.charged, mapped / 32);
          if (lenient) {
            EXPECT_LE(w.memory.probes()->lenient_writes - writes_before, 16u);
          }
          bool canary_intact = true;
          for (uint32_t a = kLowPage; a < kLowPage + kPage; a += 4) canary_intact &= w.word(a) == kCanary;
          EXPECT_TRUE(canary_intact);
          bool copied = false;
          for (const qc::Mapping& m : w.memory.mappings()) {
            if (m.base == kLowPage) continue;
            for (std::size_t i = 0; i + 4 <= m.data.size(); i += 4) {
              copied |= m.data[i] == 0xA5 && m.data[i + 1] == 0xA5 && m.data[i + 2] == 0xA5 && m.data[i + 3] == 0xA5;
            }
          }
          EXPECT_FALSE(copied);
        }
      }
    }
  }
}

// Ranges whose end would wrap in 32 bits: refused or skipped, with each handler's fallback,
// where a 32-bit sum would have let them land on mapped memory.
TEST(ServiceHandlers, WrappingRangesAreRefusedOrSkipped) {
  World w;
  w.put(0x20000200, 0x11111111);
  // 0xFFFFFF00 + 0x100 is 0 in 32 bits, which would pass the copy's end check.
  w.call("callback_state15", {{A4, 0xFFFFFF00}, {B4, 0x20000200}, {A6, 0x100}});
  EXPECT_EQ(w.word(0xFFFFFF00), 0u);
  w.call("callback_state34", {{A4, 0xFFFFFF00}, {B4, 0x20000200}, {A6, 0x100}});
  EXPECT_EQ(w.word(0xFFFFFF00), 0u);
  EXPECT_EQ(w.cpu.regs[A4], 0u);
  // A copy source that runs past 2^32 ends there instead of going on at address 0.
  w.put(0xFFFFFFFC, 0x22222222);
  w.put(0, 0x33333333);
  w.call("callback_state15", {{A4, 0x20000800}, {B4, 0xFFFFFFFC}, {A6, 8}});
  EXPECT_EQ(w.word(0x20000800), 0x22222222u);
  EXPECT_EQ(w.word(0x20000804), 0u);
  // Record 0x07FFE810 lies at 0x1_2000_0400: in 32 bits that is the context word 0x20000400.
  w.call("zd2_svc_0x34", {{A4, 0x1234}, {A6, 0x07FFE810}});
  w.call("zd2_svc_0x38", {{A4, 0x1234}, {A6, 0x07FFE810}});
  EXPECT_EQ(w.word(0x20000400), 0u);
  EXPECT_EQ(w.word(qe::kStateList), 0x1234u);  // the routine is still registered
  // Unreadable words give the stated fallbacks: the record reset clears record 0, the commit
  // compares with 0 (and its write is skipped), the window service clears A4.
  w.put(0x20030200, 5);
  w.call("zd2_svc_0x54", {{A4, 0x0FFFFFF0}});
  EXPECT_EQ(w.word(0x20030200), 0u);
  w.call("zd2_svc_0xc", {{A4, 0x0FFFFFF0}, {B4, f(1.0f)}});
  w.call("callback_state25", {{A4, 0xFFFFFFF0}});
  EXPECT_EQ(w.cpu.regs[A4], 0u);
  // Deferred copies and memcpy stop at the end of the mapping they run through.
  w.memory.set_lenient(true);
  w.put(0x20003FFC, 0x44444444);
  w.call("zd2_svc_0x2c", {{A4, 0x20030000 + 0x7FC}, {B4, 0x20003FFC}, {A6, 0x40000000}});
  EXPECT_EQ(w.word(0x200307FC), 0x44444444u);
  EXPECT_EQ(w.memory.probes()->lenient_writes, 0u);
  EXPECT_EQ(w.memory.probes()->lenient_reads, 0u);
}
