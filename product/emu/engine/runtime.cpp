/*
 * Carries out C6000 run-time helpers on the host and routes stub calls to them. Handlers are bound
 * into a table whose entry order fixes each stub address; a pc inside the stub window is turned
 * into an entry index, and dispatch runs that entry on the guest's registers. The division and
 * remainder helpers only touch registers, while copies and fills go through the memory map and add
 * their extra steps to the host context. Binding has to come before the address lookups that
 * depend on it.
 */
#include "emu/engine/runtime.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace quimbo::emu {

namespace {

using cpu::CpuState;
using cpu::MemoryMap;

// Indices into the flat register file, where the B side follows the 32 A registers: B4 is 32 + 4 =
// 36.
constexpr unsigned A4 = 4, A5 = 5, A6 = 6, B4 = 36, B5 = 37, B31 = 63;
constexpr uint64_t kAddressTop = uint64_t{1} << 32;

uint64_t pair64(const CpuState& s, unsigned lo) { return uint64_t(s.regs[lo]) | uint64_t(s.regs[lo + 1]) << 32; }

void rts_divf(CpuState& s, MemoryMap&, HostContext&) {
  const float q = std::bit_cast<float>(s.regs[A4]) / std::bit_cast<float>(s.regs[B4]);
  s.regs[A4] = std::bit_cast<uint32_t>(q);
}
void rts_divd(CpuState& s, MemoryMap&, HostContext&) {
  const double q = std::bit_cast<double>(pair64(s, A4)) / std::bit_cast<double>(pair64(s, B4));
  const uint64_t bits = std::bit_cast<uint64_t>(q);
  s.regs[A4] = uint32_t(bits);
  s.regs[A5] = uint32_t(bits >> 32);
}
void rts_divi(CpuState& s, MemoryMap&, HostContext&) {
  // Both special cases must come before the division: a zero divisor and INT32_MIN / -1 are
  // undefined in C++ and can trap on the host. They give 0 and 0x80000000.
  const int32_t n = int32_t(s.regs[A4]), d = int32_t(s.regs[B4]);
  if (d == 0) s.regs[A4] = 0;
  else if (n == INT32_MIN && d == -1) s.regs[A4] = 0x80000000u;
  else s.regs[A4] = uint32_t(n / d);
}
void rts_divu(CpuState& s, MemoryMap&, HostContext&) {
  s.regs[A4] = s.regs[B4] == 0 ? 0 : s.regs[A4] / s.regs[B4];
}
void rts_remi(CpuState& s, MemoryMap&, HostContext&) {
  const int32_t n = int32_t(s.regs[A4]), d = int32_t(s.regs[B4]);
  // Every n leaves remainder 0 with -1, and testing for it first avoids the overflowing INT32_MIN
  // % -1. Otherwise the sign follows the dividend: -7 and 3 give -1.
  s.regs[A4] = (d == 0 || d == -1) ? 0 : uint32_t(n % d);
}
void rts_remu(CpuState& s, MemoryMap&, HostContext&) {
  s.regs[A4] = s.regs[B4] == 0 ? 0 : s.regs[A4] % s.regs[B4];
}
void rts_memcpy(CpuState& s, MemoryMap& m, HostContext& ctx) {
  guest_copy(m, s.regs[A4], s.regs[B4], s.regs[A6], ctx);  // A4 stays the destination
}

// Bytes from A that lie in one mapping (0 when A is unmapped), after the fixed alias.
uint64_t mapped_run(const MemoryMap& m, uint32_t a) {
  // An address inside an alias is measured at its target, and the run is cut where the alias ends.
  // With an alias of 0x100 bytes, an address 0xF0 into it has at most 0x10 bytes left.
  for (const cpu::MemAlias& al : m.aliases()) {
    if (a >= al.from && uint64_t(a) < uint64_t(al.from) + al.len) {
      const uint64_t left = uint64_t(al.from) + al.len - a;
      return std::min(left, mapped_run(m, al.to + (a - al.from)));
    }
  }
  const auto maps = m.mappings();
  // The search relies on mappings sorted by base. It finds the first one starting above the
  // address, so the one before it is the only candidate.
  auto it = std::upper_bound(maps.begin(), maps.end(), a,
                             [](uint32_t x, const cpu::Mapping& mp) { return x < mp.base; });
  if (it == maps.begin()) return 0;
  --it;
  return it->contains(a, 1) ? it->end() - a : 0;
}

void charge(HostContext& ctx, uint64_t bytes) {
  // Rounds down after the first 32 bytes: 100 bytes charge (100 - 32) / 32 = 2 steps, and 63 bytes
  // charge none.
  if (bytes > kStubSize) ctx.charged += (bytes - kStubSize) / kStubSize;
}

}  // namespace

std::uint64_t guest_copy(MemoryMap& m, uint32_t dst, uint32_t src, uint32_t count, HostContext& ctx) {
  // Neither end runs past 2^32: a run that reached the top would otherwise go on at address 0.
  const uint64_t limit = std::min({uint64_t(count), kAddressTop - dst, kAddressTop - src});
  uint64_t done = 0;
  while (done < limit) {
    const uint32_t s = src + uint32_t(done), d = dst + uint32_t(done);
    // Each pass covers the largest piece that stays within one mapping at both ends, so a copy can
    // cross from one mapping into an adjacent one.
    const uint64_t run = std::min({mapped_run(m, s), mapped_run(m, d), limit - done});
    if (run == 0) break;
    // Byte by byte through the map's writes, so that the store log, the undo journal, watched
    // words and the code epoch see every byte; an overlapping copy moves forward as a byte loop
    // in guest code would.
    uint64_t i = 0;
    for (; i < run; ++i) {
      const auto b = m.read_u8(s + uint32_t(i));
      if (!b || !m.write_u8(d + uint32_t(i), *b)) break;
    }
    done += i;
    if (i < run) break;
  }
  // Only the bytes really copied are charged, not the count the guest asked for.
  charge(ctx, done);
  return done;
}

std::uint64_t guest_fill(MemoryMap& m, uint32_t dst, uint8_t value, uint32_t count, HostContext& ctx) {
  const uint64_t limit = std::min(uint64_t(count), kAddressTop - dst);  // no run past 2^32
  uint64_t done = 0;
  while (done < limit) {
    const uint32_t d = dst + uint32_t(done);
    const uint64_t run = std::min(mapped_run(m, d), limit - done);
    if (run == 0) break;
    uint64_t i = 0;
    for (; i < run; ++i) {
      if (!m.write_u8(d + uint32_t(i), value)) break;
    }
    done += i;
    if (i < run) break;
  }
  charge(ctx, done);
  return done;
}

bool is_rts_helper_name(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "__divf",        "__divd",        "__divi",        "__divu",        "__remi",
      "__remu",        "__c6xabi_divf", "__c6xabi_divd", "__c6xabi_divi", "__c6xabi_divu",
      "__c6xabi_remi", "__c6xabi_remu", "__c6xabi_memcpy"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Replacing a handler keeps the entry's stub, so code already relocated to that address reaches
// the new handler. A new entry takes the next free stub, computed from the table size before the
// append.
void bind_host_call(HostCallTable& table, std::string_view name, HostHandler handler) {
  ++table.version;
  for (RtsNative& e : table.entries) {
    if (e.name == name) {
      e.handler = std::move(handler);
      return;
    }
  }
  table.entries.push_back(
      RtsNative{std::string(name), std::move(handler), stub_address(table.entries.size()), is_rts_helper_name(name)});
}

void host_return_zero(CpuState& s, MemoryMap&, HostContext&) { s.regs[A4] = 0; }

HostCallTable build_rts_native_table() {
  struct Row {
    const char* name;
    void (*fn)(CpuState&, MemoryMap&, HostContext&);
  };
  // Row order sets the stub addresses: the first row gets 0xFFFFE000, the second 0xFFFFE020, and
  // memcpy at index 12 gets 0xFFFFE180.
  static constexpr Row kRows[kRtsNativeCount] = {
      {"__c6xabi_divf", rts_divf},   {"__divf", rts_divf},   {"__c6xabi_divd", rts_divd},
      {"__divd", rts_divd},          {"__c6xabi_divi", rts_divi}, {"__divi", rts_divi},
      {"__c6xabi_divu", rts_divu},   {"__divu", rts_divu},   {"__c6xabi_remi", rts_remi},
      {"__remi", rts_remi},          {"__c6xabi_remu", rts_remu}, {"__remu", rts_remu},
      {"__c6xabi_memcpy", rts_memcpy}, {"__c6xabi_call_stub", host_return_zero},
      {"__call_stub", host_return_zero},
  };
  HostCallTable t;
  for (const Row& r : kRows) bind_host_call(t, r.name, r.fn);
  return t;
}

std::optional<std::uint32_t> host_call_address(const HostCallTable& table, std::string_view name) {
  for (const RtsNative& e : table.entries) {
    if (e.name == name) return e.stub;
  }
  return std::nullopt;
}

std::optional<std::size_t> host_call_index_at(const HostCallTable& table, uint32_t pc) {
  const auto n = table.entries.size();
  // The end is computed in 64 bits because 256 entries would reach exactly 2^32, which wraps to 0
  // in 32 bits.
  if (pc < kStubBase || uint64_t(pc) >= uint64_t(kStubBase) + uint64_t(kStubSize) * n) return std::nullopt;
  const auto covers = [pc](const RtsNative& e) { return pc >= e.stub && uint64_t(pc) < uint64_t(e.stub) + kStubSize; };
  const std::size_t i = (pc - kStubBase) / kStubSize;
  if (covers(table.entries[i])) return i;
  for (std::size_t k = 0; k < n; ++k) {
    if (covers(table.entries[k])) return k;
  }
  return std::nullopt;
}

void dispatch_host_call(const HostCallTable& table, std::size_t index, CpuState& cpu, MemoryMap& memory,
                        HostContext& ctx) {
  // The index is not checked here; it must come from a lookup in this same table.
  const RtsNative& e = table.entries[index];
  ++ctx.service_state.host_calls;
  if (!is_call_stub_name(e.name)) {
    if (e.handler) e.handler(cpu, memory, ctx);
    return;
  }
  // The target handler runs on the same registers, so it finds the arguments where the caller put
  // them. The call is still counted once.
  const uint32_t target = cpu.regs[B31];
  for (const RtsNative& t : table.entries) {
    if (target >= t.stub && uint64_t(target) < uint64_t(t.stub) + kStubSize) {
      if (is_call_stub_name(t.name) || !t.handler) break;
      t.handler(cpu, memory, ctx);
      return;
    }
  }
  cpu.regs[A4] = 0;
}

}  // namespace quimbo::emu
