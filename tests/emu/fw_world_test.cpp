// Firmware worlds and firmware service execution on the synthetic firmware images: the RAM
// windows around the segments, the refused layouts, the services answered by the firmware's own
// routines (through the service handlers of real effect modules, and directly), the window
// services, the failing routines with their fallbacks and diagnostics, and the counters.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "emu/config.hpp"
#include "emu/effect/world.hpp"
#include "emu/firmware/fw_service.hpp"
#include "emu/firmware/fw_world.hpp"
#include "emu/harness/harness.hpp"
#include "emu/math/designer.hpp"
#include "emu/math/kernels.hpp"
#include "fw_fixture.hpp"
#include "fw_writer.hpp"

namespace quimbo::emu {
namespace {

using test::fw_image;
using test::fw_symbols;

// Registers index one flat array: the A file takes 0 to 31 and the B file follows, so B4 is 32 + 4
// = 36.
constexpr unsigned A4 = 4, A5 = 5, A6 = 6, B4 = 36;

std::uint32_t f32(float f) { return std::bit_cast<std::uint32_t>(f); }

std::shared_ptr<const FwBody> body_of(const std::string& stem) { return prepare_fw_body(fw_image(stem), stem).value(); }

std::shared_ptr<FwWorld> world_of(const std::string& stem) { return build_fw_world(body_of(stem)).value(); }

// Builds a body by hand, so a test can place segments that no fixture image has. Each range is
// half open, from the address to the address plus the byte count, and stands at the same index as
// its segment. Only service 0 gets a routine address, that of the first segment, or 0 when there
// are none.
std::shared_ptr<const FwBody> crafted(std::vector<FwSegment> segments) {
  auto b = std::make_shared<FwBody>();
  for (const auto& s : segments) b->ranges.emplace_back(s.addr, s.addr + std::uint32_t(s.bytes.size()));
  b->segments = std::move(segments);
  b->state[0] = b->segments.empty() ? 0 : b->segments[0].addr;
  return b;
}

// Restores "no configuration" however a test ends.
struct ConfigScope {
  // The configuration is global, and the destructor clears it rather than putting back the
  // previous one. Scopes must therefore not overlap: the end of an inner one would leave the outer
  // one without its configuration.
  explicit ConfigScope(EmuConfig c) { set_emu_config(std::move(c)); }
  ~ConfigScope() { set_emu_config(std::nullopt); }
};

// The hook has to be asked for here. A world built with no configuration has one, but a world
// built under a default EmuConfig has none.
EmuConfig tracing_config() {
  EmuConfig c;
  c.trace_services = true;
  c.census_steps = true;
  c.fw_hook = true;
  return c;
}

TEST(FwWorld, RamWindowsSurroundTheSegments) {
  const auto body = body_of("fw_zdl");
  const auto world = build_fw_world(body).value();
  // The segments' bytes at their addresses.
  for (const FwSegment& s : body->segments) {
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < s.bytes.size(); ++i) got.push_back(*world->memory.read_u8(s.addr + std::uint32_t(i)));
    EXPECT_EQ(got, s.bytes) << std::hex << s.addr;
  }
  // Every window reads and writes as RAM from its first to its last word; outside them, and
  // around the segment outside every window, there is nothing.
  for (const auto& [lo, hi] : kFwRamWindows) {
    // The first, last and middle words stand for the whole window. Each is written back with the
    // value just read, so the segment bytes inside the window stay as they were.
    for (std::uint32_t a : {lo, hi - 4, lo + (hi - lo) / 2}) {
      EXPECT_TRUE(world->memory.write_u32(a, world->memory.read_u32(a).value_or(0)).has_value()) << std::hex << a;
    }
    // The upper bound is exclusive, so the word at hi is already unmapped.
    EXPECT_FALSE(world->memory.read_u32(hi).has_value()) << std::hex << hi;
  }
  // The test depends on the segment order of the fixture: the fourth one is the segment that lies
  // outside the windows. Its end is rounded up to a word below, because an aligned read of a
  // partly filled last word would still touch mapped bytes. An end of 0x22, for example, gives
  // 0x24.
  const std::uint32_t l2_end = body->ranges[3].second;
  EXPECT_FALSE(world->memory.read_u32(0x007FFFFC).has_value());
  EXPECT_FALSE(world->memory.read_u32((l2_end + 3) & ~3u).has_value());
  // No service has run yet, so no entry wrapper has added a range of its own and no routine
  // address has been looked up.
  EXPECT_EQ(world->code_ranges, body->ranges);
  EXPECT_TRUE(world->routine_cache.empty());
  EXPECT_TRUE(world->memory.probes());
}

// The first segment ends at 0x017FFF00 + 0x200 = 0x01800100, which is 0x100 bytes into its window.
// The second ends at 0x01EFFF00 + 0x200 = 0x01F00100, which is 0x100 bytes past its window. The
// reads check the bytes on both sides of each end, where cutting the window around the segment
// could lose or double a byte.
TEST(FwWorld, SegmentsAcrossAWindowEdgeLeaveNoGapBesideThem) {
  // From below window 4 into it, and from inside window 5 past its end.
  const auto world = build_fw_world(crafted({{0x017FFF00, std::vector<std::uint8_t>(0x200, 0xAB)},
                                             {0x01EFFF00, std::vector<std::uint8_t>(0x200, 0xCD)}}))
                         .value();
  EXPECT_EQ(*world->memory.read_u8(0x01800000), 0xAB);
  EXPECT_EQ(*world->memory.read_u8(0x01800100), 0);  // zero RAM from the segment's end
  EXPECT_EQ(*world->memory.read_u8(0x01F000FF), 0xCD);
  EXPECT_FALSE(world->memory.read_u8(0x01F00100).has_value());
  // Only windows: a body entirely outside them still gets all five.
  const auto outside = build_fw_world(crafted({{0x30000000, std::vector<std::uint8_t>(64, 1)}})).value();
  for (const auto& [lo, hi] : kFwRamWindows) EXPECT_TRUE(outside->memory.range_mapped(lo, hi - lo));
}

// A refused body must leave the engine with the very world it had, so the check compares pointers
// and not contents. A second attach therefore has to succeed in building the new world before it
// replaces the old one.
TEST(FwWorld, RefusedLayoutsKeepTheEnginesWorld) {
  Engine engine;
  ASSERT_TRUE(attach_fw_world(engine, body_of("fw_zdl")).has_value());
  const auto before = engine.fw_world;
  // The bounds are tested to the byte. The last case runs from 0x11810000 for 0xE801 bytes and
  // ends at 0x1181E801, so just one byte lies on the first wrapper. In the layout accepted further
  // down, one segment ends exactly at 0x1181E800 and the other starts at 0x1181EBE0, so both only
  // touch the wrapper area.
  struct Case {
    std::vector<FwSegment> segments;
    std::string text;
  } cases[] = {
      {{{0x11800000, std::vector<std::uint8_t>(64)}, {0x11800020, std::vector<std::uint8_t>(64)}},
       "elf: segment map failed at 0x11800020: Mem { addr: 293601312, reason: \"region overlaps an existing mapping\" }"},
      // One byte on the last wrapper would be overwritten by it.
      {{{0x1181EBDF, std::vector<std::uint8_t>(1)}},
       "elf: firmware segment at 0x1181ebdf covers the entry wrappers at 0x1181e800..0x1181ebe0"},
      {{{0x11810000, std::vector<std::uint8_t>(0xE801)}},
       "elf: firmware segment at 0x11810000 covers the entry wrappers at 0x1181e800..0x1181ebe0"},
  };
  for (const Case& c : cases) {
    const auto r = attach_fw_world(engine, crafted(c.segments));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Elf);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(engine.fw_world, before);
  }
  // Right below and right above the wrappers is allowed.
  EXPECT_TRUE(build_fw_world(crafted({{0x1181E7F0, std::vector<std::uint8_t>(16)},
                                      {0x1181EBE0, std::vector<std::uint8_t>(16)}}))
                  .has_value());
  // Attaching none releases the world; the services then fall back.
  ASSERT_TRUE(attach_fw_world(engine, nullptr).has_value());
  EXPECT_FALSE(engine.fw_world);
}

// The hook is settled while the world is built, so each check builds a new world. The first two
// run with no configuration and get the default hook. The last runs under a default EmuConfig,
// which turns it off.
TEST(FwWorld, TheConfigurationDecidesTheHook) {
  EXPECT_EQ(world_of("fw_zdl")->hook_env->intercept_from, 0xFFFFFFF0u);
  EXPECT_EQ(world_of("fw_zdl")->hook_env->retranslate_cap, 3u);
  ConfigScope scope{EmuConfig{}};
  EXPECT_FALSE(world_of("fw_zdl")->hook_env.has_value());
}

TEST(FwService, RoutinesAnswerWithTheirKnownResults) {
  const auto world = world_of("fw_zdl");
  ServiceState state;
  struct Case {
    std::uint32_t index, a4, b4, result;
  } cases[] = {
      {39, f32(1.0f), f32(3.0f), exact_divide(f32(1.0f), f32(3.0f))},
      {39, f32(-7.5f), f32(0.125f), exact_divide(f32(-7.5f), f32(0.125f))},
      {39, f32(2.0f), 0, exact_divide(f32(2.0f), 0)},
      {40, f32(1.0f), 0, exact_exp(kExpBaseE, f32(1.0f))},
      {40, f32(-3.25f), 0, exact_exp(kExpBaseE, f32(-3.25f))},
      {22, 40, 2, 42},               // from memory outside the RAM windows
      {38, 0x12345678, 0, 0x12345678},
      {0, 0x12345678, 0, 0},         // returns in its first packet
  };
  // Every case gets fresh registers, but all share one world and one ServiceState. The totals
  // therefore add up over the table, and a wrapper made for an early case serves the later ones.
  for (const Case& c : cases) {
    cpu::CpuState cpu;
    cpu.regs[A4] = c.a4;
    cpu.regs[B4] = c.b4;
    ASSERT_TRUE(call_fw_service(world.get(), cpu, c.index, state)) << c.index;
    EXPECT_EQ(cpu.regs[A4], c.result) << "service " << c.index << " of " << std::hex << c.a4 << ", " << c.b4;
    EXPECT_EQ(cpu.regs[B4], c.b4);  // only A4 is the caller's answer
  }
  EXPECT_EQ(state.real_total, std::size(cases));
  EXPECT_EQ(state.fallback_total, 0u);
  EXPECT_GT(state.steps_total, 0u);
  EXPECT_FALSE(world->in_use);
  // Services 39 and 40 run through one wrapper each, written once.
  EXPECT_EQ(world->wrappers, (std::map<std::uint32_t, std::uint32_t>{{39, 0x1181E800}, {40, 0x1181E900}}));
  // Each wrapper adds its own code range, since the program counter has to be inside a known range
  // while the wrapper runs. Three divisions and two exponentials still add only two ranges.
  EXPECT_EQ(world->code_ranges.size(), world->body->ranges.size() + 2);
  // The cache holds the address that is really entered: the wrapper for service 39, but the
  // routine itself for service 22, which has no wrapper.
  EXPECT_EQ(world->routine_cache[39], 0x1181E800u);
  EXPECT_EQ(world->routine_cache[22], world->body->state.at(22));
}

// The entry wrapper as the GNU disassembler reads it: B1 = the routine, every register but A4,
// B4, B3, A10..A15, B10..B15 and B1 cleared, one instruction per packet, then BNOP B1, 5.
TEST(FwService, EntryWrapperDisassemblesAsWritten) {
  QUIMBO_REQUIRE_PATH(test::objdump_path());
  const auto world = world_of("fw_zdl");
  ServiceState state;
  cpu::CpuState cpu;
  // The wrapper is written on the first call of its service, so the call must come before its
  // words are read from memory.
  ASSERT_TRUE(call_fw_service(world.get(), cpu, 39, state));
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const std::string bin = (std::filesystem::temp_directory_path() / ("quimbo-wrapper-" + std::to_string(::getpid()))).string();
  {
    std::ofstream out(bin, std::ios::binary);
    for (std::uint32_t a = 0x1181E800; a < 0x1181E800 + kFwWrapperBytes; a += 4) {
      const std::uint32_t w = world->memory.read_u32(a).value();
      out.write(reinterpret_cast<const char*>(&w), 4);
    }
  }
  FILE* p = popen((test::objdump_path().string() + " -EL -D -b binary -m tic6x " + bin).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> insns;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    // An instruction line has the address and a colon, a tab, the raw word, a tab and the text.
    // The text is what follows the last tab, and the length of size - tab - 2 drops the newline at
    // the end.
    const auto tab = l.rfind('\t');
    if (l.find(":\t") != std::string::npos && tab != std::string::npos) insns.push_back(l.substr(tab + 1, l.size() - tab - 2));
  }
  pclose(p);
  std::filesystem::remove(bin);
  // The address is loaded in two halves. MVK sign-extends its 16 bits, so MVKH must come second to
  // set the upper half. The disassembler shows the low half as signed: for 0x11819A20 the expected
  // operands would be -26080 and 293666816.
  const std::uint32_t routine = world->body->state.at(39);
  std::vector<std::string> expected = {"mvk .S2 " + std::to_string(std::int16_t(routine & 0xFFFF)) + ",b1",
                                       "mvkh .S2 " + std::to_string(routine & 0xFFFF0000u) + ",b1"};
  // The registers left out are the ones the routine or its caller needs: the arguments in A4 and
  // B4, the return address in B3, the callee-saved registers with the data page and stack pointers
  // among them, and B1, which holds the branch target.
  for (int r : {0, 1, 2, 3, 5, 6, 7, 8, 9}) expected.push_back("mvk .S1 0,a" + std::to_string(r));
  for (int r = 16; r < 32; ++r) expected.push_back("mvk .S1 0,a" + std::to_string(r));
  for (int r : {0, 2, 5, 6, 7, 8, 9}) expected.push_back("mvk .S2 0,b" + std::to_string(r));
  for (int r = 16; r < 32; ++r) expected.push_back("mvk .S2 0,b" + std::to_string(r));
  // The five NOP cycles fill the delay slots of the branch. B3 is untouched, so the routine
  // returns straight to the caller of the wrapper.
  expected.push_back("bnop .S2 b1,5");
  // The size is checked first because resize would otherwise fill a short listing with empty
  // strings.
  ASSERT_GE(insns.size(), expected.size());
  insns.resize(expected.size());  // the padding NOPs follow
  EXPECT_EQ(insns, expected);
}

TEST(FwService, MemoryAndSecondResultWordsPersist) {
  const auto world = world_of("fw_zdl");
  ServiceState state;
  cpu::CpuState cpu;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(call_fw_service(world.get(), cpu, 21, state));
    EXPECT_EQ(cpu.regs[A4], n);  // the count lives in the firmware's data page
  }
  cpu.regs[A4] = 10;
  cpu.regs[B4] = 3;
  // The routine gives three words: the sum 13 in A4, the difference 7 and the exclusive or 9. The
  // last two are kept in the world and not written to the caller's registers; a service handler
  // that wants them has to fetch them from there.
  ASSERT_TRUE(call_fw_service(world.get(), cpu, 18, state));
  EXPECT_EQ(cpu.regs[A4], 13u);
  EXPECT_EQ(world->ret_a5, 7u);
  EXPECT_EQ(world->ret_b4, 10u ^ 3u);
  EXPECT_EQ(cpu.regs[B4], 3u);
}

// Each case ends a run in a different way, and in all of them the caller must see its registers
// unchanged, one counted fallback and a world free for the next call. Service 44 appears twice
// because the stepping mode decides how the same word is reported.
TEST(FwService, FailingRoutinesFallBackWithTheirReason) {
  const auto syms = fw_symbols("fw_zdl");
  struct Case {
    std::uint32_t index;
    bool census;
    std::string reason;
  } cases[] = {
      {47, true, "budget 200000 steps exhausted"},
      {48, true, "fault at pc=0x" + [&] {
         char b[16];
         std::snprintf(b, sizeof b, "%08x", syms.at("fw_fault") + 8);
         return std::string(b);
       }()},
      {49, true, "null branch (pc=0) after "},
      {50, true, "off-segment pc=0x11840000 after "},
      {44, true, "undecodable word at pc="},
      {44, false, "fault at pc="},  // strict stepping: an unimplemented opcode is a fault
  };
  for (const Case& c : cases) {
    EmuConfig config = tracing_config();
    config.census_steps = c.census;
    // The configuration has to be in force before the world is built, because the hook is chosen
    // then.
    ConfigScope scope{config};
    const auto world = world_of("fw_zdl");
    ServiceState state;
    cpu::CpuState cpu;
    // A recognisable value shows that a failed run leaves nothing of its own in A4, so the
    // handler's fallback still finds its argument there.
    cpu.regs[A4] = 0xA4A4A4A4;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(call_fw_service(world.get(), cpu, c.index, state));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu.regs[A4], 0xA4A4A4A4u) << c.index;
    EXPECT_EQ(state.fallback_total, 1u);
    EXPECT_EQ(state.fallbacks.at(c.index), 1u);
    char entry[64];
    std::snprintf(entry, sizeof entry, "fw-body[0x%08x] fell back: ", world->body->state.at(c.index));
    // Only the start of the reason is matched; what follows it, such as a step count, depends on
    // the routine.
    EXPECT_NE(err.find(entry + c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("OUT A4=0xa4a4a4a4 (stub fallback)"), std::string::npos) << err;
    EXPECT_FALSE(world->in_use);
  }
  // Without the configuration nothing is written.
  const auto world = world_of("fw_zdl");
  ServiceState state;
  cpu::CpuState cpu;
  // The same endless routine runs out of budget again, but the diagnostics belong to the
  // configuration and not to the failure, so stderr stays empty.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(call_fw_service(world.get(), cpu, 47, state));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// fw_offseg branches to 0x11840000; a segment ending 255 bytes before it keeps the branch
// inside the firmware's code (the run goes on into the zeros after it), one ending 256 bytes
// before it does not.
TEST(FwService, CodeRangesReach255BytesPastTheirEnd) {
  // With 0x101 bytes the segment ends at 0x1183FF01, and 0x11840000 is 255 bytes on, so one zero
  // word runs there as a NOP and the next address is refused. With 0x100 bytes the distance is
  // 256, and the branch target itself is refused.
  for (const std::uint32_t length : {0x101u, 0x100u}) {
    // The body is copied because a prepared one is shared and const. The new segment and its range
    // are added together to keep the two lists parallel.
    auto body = std::make_shared<FwBody>(*body_of("fw_zdl"));
    body->segments.push_back({0x1183FE00, std::vector<std::uint8_t>(length)});
    body->ranges.emplace_back(0x1183FE00, 0x1183FE00 + length);
    ConfigScope scope{tracing_config()};
    const auto world = build_fw_world(body).value();
    ServiceState state;
    cpu::CpuState cpu;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(call_fw_service(world.get(), cpu, 50, state));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string off = length == 0x100 ? "off-segment pc=0x11840000 after " : "off-segment pc=0x11840004 after ";
    EXPECT_NE(err.find(off), std::string::npos) << err;
  }
}

// Five calls fail for four reasons: no world, a service the image lacks (asked for twice), an
// index far past the table, and a world already in use. Each counts as one fallback and leaves A4
// at 5.
TEST(FwService, AbsentBusyAndUnknownRoutinesFallBack) {
  ServiceState state;
  cpu::CpuState cpu;
  cpu.regs[A4] = 5;
  {
    ConfigScope scope{tracing_config()};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(call_fw_service(nullptr, cpu, 39, state));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fw-body[state[39]] OUT (slot/image absent; stub fallback)\n");
  }
  const auto zd2 = world_of("fw_zd2");  // only service 39
  EXPECT_FALSE(call_fw_service(zd2.get(), cpu, 40, state));
  // The failed lookup is cached too, and the repeated call still counts as a fallback.
  EXPECT_EQ(zd2->routine_cache.at(40), kNoRoutine);
  EXPECT_FALSE(call_fw_service(zd2.get(), cpu, 40, state));
  EXPECT_FALSE(call_fw_service(zd2.get(), cpu, 0xFFFFFFFF, state));  // far past the table
  zd2->in_use = true;  // a routine is running: a nested call may not use the world
  EXPECT_FALSE(call_fw_service(zd2.get(), cpu, 39, state));
  zd2->in_use = false;
  EXPECT_EQ(cpu.regs[A4], 5u);
  EXPECT_EQ(state.fallback_total, 5u);
  // Fallbacks are also counted per thread, apart from the ServiceState passed in.
  EXPECT_EQ(thread_fallbacks().fallbacks.at(40), 2u + 0);
  cpu.regs[B4] = f32(2.0f);
  // The refusals did no harm to the world: once in_use is cleared it divides again. A4 still holds
  // the raw word 5, which as a float is a tiny denormal and not 5.0, so the expected value is
  // computed from the same raw word.
  ASSERT_TRUE(call_fw_service(zd2.get(), cpu, 39, state));
  EXPECT_EQ(cpu.regs[A4], exact_divide(5, f32(2.0f)));
}

// Being mapped is not enough, since a routine must start inside a code range. The address is
// checked before a wrapper is made, so service 39, which normally gets one, leaves none behind,
// and no step is run.
TEST(FwService, ARoutineAddressOutsideTheImageIsNeverCalled) {
  auto body = std::make_shared<FwBody>(*body_of("fw_zdl"));
  body->state[22] = 0x11840000;  // zero RAM, not firmware code
  body->state[39] = 0x00000010;  // unmapped
  const auto world = build_fw_world(body).value();
  ServiceState state;
  cpu::CpuState cpu;
  EXPECT_FALSE(call_fw_service(world.get(), cpu, 22, state));
  EXPECT_FALSE(call_fw_service(world.get(), cpu, 39, state));
  EXPECT_TRUE(world->wrappers.empty());
  EXPECT_EQ(state.steps_total, 0u);
}

TEST(FwService, TraceLinesFollowTheCall) {
  EmuConfig config = tracing_config();
  config.trace_steps = true;
  // These pairs choose the registers of the step lines and their order. The IN line has its own
  // fixed set, which is why A6 and A8 show up there only.
  config.trace_registers = std::vector<std::pair<char32_t, std::uint64_t>>{{U'A', 4}, {U'B', 4}};
  ConfigScope scope{config};
  const auto world = world_of("fw_zdl");
  ServiceState state;
  cpu::CpuState cpu;
  cpu.regs[A4] = 40;
  cpu.regs[A6] = 6;
  cpu.regs[B4] = 2;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(call_fw_service(world.get(), cpu, 22, state));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string expected =
      "fw-body[state[22]=0x00800000] IN  A4=0x00000028 A6=0x00000006 A8=0x00000000 B4=0x00000002\n"
      "step 0x00800000 | A4=00000028 B4=00000002\n";
  // Only the start, one middle line and the end are compared, because the number of step lines
  // between them depends on the routine. Service 22 has no wrapper, so its first step is already
  // at the routine's address.
  EXPECT_TRUE(err.starts_with(expected)) << err;
  EXPECT_NE(err.find("fw-body[0x00800000] context-zero-reads: none (0 total including stack/image)\n"), std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("fw-body[state[22]=0x00800000] OUT A4=0x0000002a (real body)\n")) << err;
}

TEST(FwService, ZeroReadReportListsThirtyTwoCandidates) {
  ConfigScope scope{tracing_config()};
  const auto world = world_of("fw_zdl");
  ServiceState state;
  cpu::CpuState cpu;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(call_fw_service(world.get(), cpu, 41, state));
  const std::string err = testing::internal::GetCapturedStderr();
  char head[128];
  std::snprintf(head, sizeof head, "fw-body[0x%08x] context-zero-reads: 40 candidate(s) (40 total including stack/image):\n",
                world->body->state.at(41));
  // All 40 reads are counted but only 32 are listed. With words four bytes apart, the last one
  // listed is at offset 31 * 4 = 0x7C, so offset 0x80 must not appear and the remaining 8 are only
  // summed up.
  EXPECT_NE(err.find(head), std::string::npos) << err;
  EXPECT_NE(err.find("addr=0x11f0007c len=4 count=1\n  ... 8 more\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("addr=0x11f00080"), std::string::npos);
}

// A real effect module with a synthetic firmware world: its bound service handlers answer
// through the firmware routines; without a world they keep their host fallbacks.
class RealEffect : public ::testing::Test {
 protected:
  // A skip or a failed assertion in here leaves only this function, so each test must check for
  // both before it uses world_. An empty firmware name leaves the engine without a firmware world.
  void load(const std::string& module, const std::string& firmware) {
    QUIMBO_REQUIRE_PATH(test::fixtures_dir());
    auto w = build_effect_world(test::read_file(test::fixtures_dir() / module), nullptr);
    ASSERT_TRUE(w) << w.error().text();
    world_ = std::make_unique<EffectWorld>(std::move(*w));
    if (!firmware.empty()) {
      ASSERT_TRUE(attach_fw_world(world_->engine, body_of(firmware)).has_value());
    }
  }
  // Runs a service handler directly on the engine's registers and memory, without stepping any
  // module code. The context is built anew for each call, so it carries the world attached at that
  // moment, or null, which leads the handler to its fallback.
  void call(const std::string& name) {
    Engine& e = world_->engine;
    const auto stub = host_call_address(e.host_calls, name);
    ASSERT_TRUE(stub) << name;
    HostContext ctx{*e.service_state, e.fw_world.get(), e.knobs, e.tempo_bpm};
    dispatch_host_call(e.host_calls, *host_call_index_at(e.host_calls, *stub), e.cpu, e.memory, ctx);
  }
  std::uint32_t word(std::uint32_t a) { return world_->engine.memory.read_u32(a).value(); }
  std::unique_ptr<EffectWorld> world_;
};

TEST_F(RealEffect, ZdlServicesRunTheFirmwareRoutines) {
  load("zdl/AIR.ZDL", "fw_zdl");
  if (HasFatalFailure() || IsSkipped()) return;
  Engine& e = world_->engine;
  e.cpu.regs[A4] = f32(10.0f);
  e.cpu.regs[B4] = f32(4.0f);
  call("callback_ctx39_div");
  EXPECT_EQ(e.cpu.regs[A4], exact_divide(f32(10.0f), f32(4.0f)));
  e.cpu.regs[A4] = f32(0.5f);
  call("callback_ctx40");
  EXPECT_EQ(e.cpu.regs[A4], exact_exp(kExpBaseE, f32(0.5f)));
  e.cpu.regs[A4] = 20;
  e.cpu.regs[B4] = 5;
  call("callback_state18");
  EXPECT_EQ(e.cpu.regs[A4], 25u);
  // Unlike a direct service call, this handler passes the two extra result words on to A5 and B4.
  EXPECT_EQ(e.cpu.regs[A5], 15u);
  EXPECT_EQ(e.cpu.regs[B4], 20u ^ 5u);

  // The filter design window: the block in the module's memory is copied to the firmware,
  // designed there and copied back; it equals the host designer's section.
  const std::uint32_t block = kArenaBase + 0x100;
  struct Design {
    std::uint32_t type;
    float freq, q, gain;
  } designs[] = {{0, 800.0f, 0.7f, 0.0f}, {2, 1000.0f, 0.7071f, 0.0f}, {8, 3000.0f, 0.7f, 6.0f}, {10, 500.0f, 2.0f, -4.5f}};
  for (const Design& d : designs) {
    const std::uint32_t in[5] = {d.type, f32(d.freq), f32(d.q), f32(d.gain), kDesignRate44k};
    for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(e.memory.write_u32(block + 4 * i, in[i]));
    e.cpu.regs[A4] = block;
    call(d.type % 2 ? "callback_state52" : "callback_state25");
    // The expected section is computed from the saved inputs, because the service has already
    // overwritten the block with its five result words.
    const auto expected = design_biquad(in[0], in[1], in[2], in[3], in[4]).value();
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(word(block + 4 * i), expected[i]) << "type " << d.type << " word " << i;
  }
  // The transforming window over A6 bytes: reversed, each word's sign flipped, and nothing
  // past the window touched.
  for (std::uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(e.memory.write_u32(block + 4 * i, i + 1));
  // A6 counts bytes, so 20 covers five of the six words. The first becomes 5 with its top bit set,
  // 0x80000005, and the sixth must still be 6.
  e.cpu.regs[A4] = block;
  e.cpu.regs[A6] = 20;
  call("callback_state35");
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(word(block + 4 * i), (5 - i) ^ 0x80000000u) << i;
  EXPECT_EQ(word(block + 20), 6u);
  EXPECT_EQ(e.service_state->fallback_total, 0u);
  // Three scalar services, four designs and one transforming window make eight.
  EXPECT_EQ(e.service_state->real_total, 3u + std::size(designs) + 1);
}

// Translated code divides through routed_divf, which finds the world the harness published.
TEST_F(RealEffect, RoutedDivisionRunsOnThePublishedWorld) {
  load("zdl/AIR.ZDL", "fw_zdl");
  if (HasFatalFailure() || IsSkipped()) return;
  Engine& e = world_->engine;
  const auto stub = host_call_address(e.host_calls, "callback_state19");
  ASSERT_TRUE(stub);
  // Entering at a stub runs that one host routine and returns. The call is made for its side
  // effect, which is to publish the engine's divide route to this thread.
  ASSERT_TRUE(call_module_function(e, *stub, {}, kHandlerBudget, CallKind::Handler).has_value());
  EXPECT_EQ(thread_divide_route(), &firmware_divide_route) << "the route the world brought";
  EXPECT_EQ(routed_divf(f32(1.0f), f32(3.0f)), exact_divide(f32(1.0f), f32(3.0f)));
  // Both routes give the same quotient, so only this counter tells which one answered. It must go
  // up here and stay at 1 after the world is detached.
  EXPECT_EQ(e.service_state->real_total, 1u);
  ASSERT_TRUE(attach_fw_world(e, nullptr).has_value());
  EXPECT_EQ(e.divide_route, nullptr);
  ASSERT_TRUE(call_module_function(e, *stub, {}, kHandlerBudget, CallKind::Handler).has_value());
  EXPECT_EQ(thread_divide_route(), nullptr) << "an engine without a world routes nowhere";
  EXPECT_EQ(routed_divf(f32(1.0f), f32(3.0f)), exact_divide(f32(1.0f), f32(3.0f)));  // the host's own
  EXPECT_EQ(e.service_state->real_total, 1u);
}

TEST_F(RealEffect, Zd2DivideRunsTheFirmwareRoutine) {
  load("zd2/G3n/AIR.ZD2", "fw_zd2");
  if (HasFatalFailure() || IsSkipped()) return;
  Engine& e = world_->engine;
  e.cpu.regs[A4] = f32(1.0f);
  e.cpu.regs[B4] = f32(7.0f);
  call("zd2_svc_0xc0");
  EXPECT_EQ(e.cpu.regs[A4], exact_divide(f32(1.0f), f32(7.0f)));
  EXPECT_EQ(e.service_state->real_total, 1u);
  e.cpu.regs[A4] = f32(1.0f);
  // This handler asks for service 40, which the image does not have, so the try is counted as a
  // fallback even though the result is right.
  call("zd2_svc_0xc4");  // no firmware routine: the host's own exponential
  EXPECT_EQ(e.cpu.regs[A4], exact_exp(kExpBaseE, f32(1.0f)));
  EXPECT_EQ(e.service_state->fallbacks.at(40), 1u);
}

TEST_F(RealEffect, WithoutAWorldEveryServiceKeepsItsFallback) {
  load("zdl/AIR.ZDL", "");
  if (HasFatalFailure() || IsSkipped()) return;
  Engine& e = world_->engine;
  EXPECT_FALSE(e.fw_world);
  e.cpu.regs[A4] = f32(10.0f);
  e.cpu.regs[B4] = f32(4.0f);
  call("callback_ctx39_div");
  EXPECT_EQ(e.cpu.regs[A4], exact_divide(f32(10.0f), f32(4.0f)));
  const std::uint32_t block = kArenaBase + 0x100;
  // The marker shows that the fallback of a window service leaves the block alone and reports only
  // through A4.
  ASSERT_TRUE(e.memory.write_u32(block, 77));
  e.cpu.regs[A4] = block;
  call("callback_state25");
  EXPECT_EQ(e.cpu.regs[A4], 0u);  // the window service's fallback
  EXPECT_EQ(word(block), 77u);
  EXPECT_EQ(e.service_state->real_total, 0u);
  EXPECT_EQ(e.service_state->fallback_total, 2u);
}

TEST(FwWorld, TheConfiguredImageIsAttachedWhileTheEngineIsBuilt) {
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  const auto module = test::read_file(test::fixtures_dir() / "zdl/AIR.ZDL");
  EmuConfig config;
  config.firmware_image = test::fw_fixture("fw_zdl.tipa");
  {
    ConfigScope scope{config};
    // The image is read while the engine is being built, so the configuration must be set first.
    // The inner block ends that scope before the next one starts.
    const auto w = build_effect_world(module, nullptr).value();
    ASSERT_TRUE(w.engine.fw_world);
    EXPECT_EQ(w.engine.fw_world->body->state.size(), kFwStateCount);
  }
  config.firmware_image = test::fw_fixture("missing.tipa");
  ConfigScope scope{config};
  testing::internal::CaptureStderr();
  // An unreadable image is no error: the engine is still built, without a firmware world, and one
  // line on stderr says why.
  const auto w = build_effect_world(module, nullptr).value();
  EXPECT_FALSE(w.engine.fw_world);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "fw-body: firmware image " + test::fw_fixture("missing.tipa").string() +
                " unreadable (No such file or directory) -- running the no-fw world (stub coefficient primitives)\n");
}

}  // namespace
}  // namespace quimbo::emu
