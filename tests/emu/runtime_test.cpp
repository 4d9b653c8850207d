// The host-call table, the run-time natives and dispatch, and the bounded copy and fill that
// natives and services share.
#include "emu/engine/runtime.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace qe = quimbo::emu;
using quimbo::cpu::CpuState;
using quimbo::cpu::MemoryMap;

namespace {

constexpr unsigned A4 = 4, A5 = 5, A6 = 6, B4 = 36, B5 = 37, B31 = 63;

struct Rig {
  qe::HostCallTable table = qe::build_rts_native_table();
  CpuState cpu;
  MemoryMap mem;
  qe::ServiceState service;
  qe::KnobState knobs;
  qe::HostContext ctx{service, nullptr, knobs, 100};

  uint32_t call(std::string_view name, uint32_t a4, uint32_t b4, uint32_t a6 = 0) {
    cpu.regs[A4] = a4;
    cpu.regs[B4] = b4;
    cpu.regs[A6] = a6;
    const auto at = qe::host_call_address(table, name);
    EXPECT_TRUE(at) << name;
    qe::dispatch_host_call(table, *qe::host_call_index_at(table, *at), cpu, mem, ctx);
    return cpu.regs[A4];
  }
};

uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace

TEST(HostCalls, NativeTableOrderStubsAndVersion) {
  const qe::HostCallTable t = qe::build_rts_native_table();
  ASSERT_EQ(t.entries.size(), qe::kRtsNativeCount);
  EXPECT_EQ(t.version, 16u);
  const char* names[] = {"__c6xabi_divf", "__divf", "__c6xabi_divd", "__divd", "__c6xabi_divi",
                         "__divi", "__c6xabi_divu", "__divu", "__c6xabi_remi", "__remi",
                         "__c6xabi_remu", "__remu", "__c6xabi_memcpy", "__c6xabi_call_stub", "__call_stub"};
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    EXPECT_EQ(t.entries[i].name, names[i]);
    EXPECT_EQ(t.entries[i].stub, 0xFFFFE000u + 32 * i);
    EXPECT_EQ(t.entries[i].rts_helper, i < 13) << names[i];
  }
  EXPECT_FALSE(qe::is_rts_helper_name("__c6xabi_call_stub"));
  EXPECT_FALSE(qe::is_rts_helper_name("memcpy"));
}

TEST(HostCalls, BindingReplacesOrAppends) {
  qe::HostCallTable t = qe::build_rts_native_table();
  qe::bind_host_call(t, "__divf", qe::host_return_zero);
  EXPECT_EQ(t.entries.size(), 15u);
  EXPECT_EQ(*qe::host_call_address(t, "__divf"), 0xFFFFE020u);
  EXPECT_EQ(t.version, 17u);
  qe::bind_host_call(t, "service", qe::host_return_zero);
  EXPECT_EQ(*qe::host_call_address(t, "service"), 0xFFFFE1E0u);
  EXPECT_FALSE(t.entries.back().rts_helper);
  EXPECT_EQ(t.version, 18u);
  // A pc selects the entry whose stub holds it; past the table there is none.
  EXPECT_EQ(qe::host_call_index_at(t, 0xFFFFE1FF), std::optional<std::size_t>(15));
  EXPECT_EQ(qe::host_call_index_at(t, 0xFFFFE200), std::nullopt);
  EXPECT_EQ(qe::host_call_index_at(t, 0xFFFFDFFC), std::nullopt);
}

TEST(HostCalls, IntegerNatives) {
  struct Case {
    const char* name;
    int32_t a, b, want;
  } cases[] = {
      {"__divi", 7, -2, -3},           {"__divi", -7, 2, -3},         {"__divi", 5, 0, 0},
      {"__divi", INT32_MIN, -1, INT32_MIN}, {"__remi", -7, 2, -1},    {"__remi", 5, -1, 0},
      {"__remi", 5, 0, 0},             {"__c6xabi_remi", 7, 3, 1},     {"__divu", -1, 0, 0},
      {"__c6xabi_divu", -1, 2, 0x7FFFFFFF}, {"__remu", 9, 0, 0},      {"__c6xabi_remu", -1, 10, 5},
      {"__c6xabi_divi", -9, 4, -2},
  };
  Rig r;
  for (const Case& c : cases) {
    EXPECT_EQ(int32_t(r.call(c.name, uint32_t(c.a), uint32_t(c.b))), c.want) << c.name << " " << c.a << " " << c.b;
  }
}

TEST(HostCalls, FloatNatives) {
  Rig r;
  EXPECT_EQ(r.call("__divf", fbits(1.0f), fbits(0.0f)), 0x7F800000u);
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(r.call("__c6xabi_divf", fbits(0.0f), fbits(0.0f)))));
  EXPECT_EQ(r.call("__c6xabi_divf", fbits(1.0f), fbits(3.0f)), fbits(1.0f / 3.0f));
  const uint64_t n = std::bit_cast<uint64_t>(10.0), d = std::bit_cast<uint64_t>(4.0);
  r.cpu.regs[A5] = uint32_t(n >> 32);
  r.cpu.regs[B5] = uint32_t(d >> 32);
  r.call("__divd", uint32_t(n), uint32_t(d));
  EXPECT_EQ(uint64_t(r.cpu.regs[A4]) | uint64_t(r.cpu.regs[A5]) << 32, std::bit_cast<uint64_t>(2.5));
}

TEST(HostCalls, CallStubRunsTheStubInB31) {
  Rig r;
  r.cpu.regs[B31] = 0xFFFFE000;  // __c6xabi_divf
  EXPECT_EQ(r.call("__c6xabi_call_stub", fbits(6.0f), fbits(2.0f)), fbits(3.0f));
  r.cpu.regs[B31] = 0xFFFFE09C;  // inside __divi's stub
  EXPECT_EQ(r.call("__call_stub", 9, 2), 4u);
  for (uint32_t target : {0x1000u, 0xFFFFE1C0u, 0xFFFFF000u}) {  // module code, a call stub, no entry
    r.cpu.regs[B31] = target;
    EXPECT_EQ(r.call("__call_stub", 9, 2), 0u) << target;
  }
}

TEST(HostCalls, MemcpyCopiesWhatIsMapped) {
  Rig r;
  ASSERT_TRUE(r.mem.map_zeroed(0x1000, 0x100));
  ASSERT_TRUE(r.mem.map_region(0x2000, {1, 2, 3}, false));
  EXPECT_EQ(r.call("__c6xabi_memcpy", 0x1010, 0x2000, 0), 0x1010u);
  EXPECT_EQ(*r.mem.read_u8(0x1010), 0);
  // The source turns unmapped after three bytes: exactly three are copied, A4 stays.
  EXPECT_EQ(r.call("__c6xabi_memcpy", 0x1010, 0x2000, 10), 0x1010u);
  EXPECT_EQ(*r.mem.read_u32(0x1010), 0x030201u);
  EXPECT_EQ(*r.mem.read_u8(0x1013), 0);
}

// A count taken from module code never runs past the mappings it starts in, also in lenient
// mode (where unmapped bytes read as 0 and writes are dropped), and long runs are charged.
TEST(HostCalls, CopyAndFillStopAtTheMappedRangeAndAreCharged) {
  MemoryMap m;
  ASSERT_TRUE(m.map_zeroed(0x20100000, 0x100000));  // the arena and its alias
  ASSERT_TRUE(m.add_fixed_alias());
  ASSERT_TRUE(m.map_zeroed(0x10000000, 0x1000));
  m.set_lenient(true);
  qe::ServiceState service;
  qe::KnobState knobs;
  qe::HostContext ctx{service, nullptr, knobs, 100};
  EXPECT_EQ(qe::guest_fill(m, 0x201FFF00, 0xAB, 0xFFFFFFFF, ctx), 0x100u);
  EXPECT_EQ(*m.read_u8(0xC01FFFFF), 0xAB);  // seen through the alias
  EXPECT_EQ(ctx.charged, 0x100u / 32 - 1);
  ctx.charged = 0;
  // From the alias into the stack: bounded by the shorter of the two runs.
  EXPECT_EQ(qe::guest_copy(m, 0x10000F80, 0xC01FFF00, 0xFFFFFFF0, ctx), 0x80u);
  EXPECT_EQ(*m.read_u32(0x10000FFC), 0xABABABABu);
  EXPECT_EQ(ctx.charged, 3u);
  // Nothing mapped at either end: nothing done, nothing charged.
  ctx.charged = 0;
  EXPECT_EQ(qe::guest_copy(m, 0x30000000, 0x10000000, 0xFFFFFFFF, ctx), 0u);
  EXPECT_EQ(qe::guest_fill(m, 0x30000000, 0, 0xFFFFFFFF, ctx), 0u);
  EXPECT_EQ(ctx.charged, 0u);
  // An overlapping copy moves forward byte by byte, as a guest byte loop would.
  ASSERT_TRUE(m.write_u32(0x10000000, 0x04030201));
  EXPECT_EQ(qe::guest_copy(m, 0x10000001, 0x10000000, 3, ctx), 3u);
  EXPECT_EQ(*m.read_u32(0x10000000), 0x01010101u);
}
