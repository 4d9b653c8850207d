#include "emu/fw_service.hpp"

#include <bit>
#include <cstdio>
#include <string>

#include "emu/config.hpp"

namespace quimbo::emu {

namespace {

ServiceState& thread_record() {
  thread_local ServiceState record;
  return record;
}

// The window as its words read from the module's memory, one item per started word, an
// unreadable word shown as 0: "0x{:08x}={}" items separated by one space.
std::string window_words(const cpu::MemoryMap& memory, std::uint32_t address, std::uint32_t length) {
  std::string out;
  for (std::uint64_t off = 0; off < length; off += 4) {
    const std::uint64_t a = std::uint64_t(address) + off;
    std::uint32_t w = 0;
    if (a + 4 <= (std::uint64_t(1) << 32)) w = memory.read_u32(std::uint32_t(a)).value_or(0);
    char item[48];
    std::snprintf(item, sizeof item, "%s0x%08x=%g", off ? " " : "", w, double(std::bit_cast<float>(w)));
    out += item;
  }
  return out;
}

}  // namespace

void count_fallback(ServiceState& state, std::uint32_t index) {
  ++state.fallback_total;
  ++state.fallbacks[index];
  ServiceState& t = thread_record();
  ++t.fallback_total;
  ++t.fallbacks[index];
}

void count_real_body(ServiceState& state, std::uint32_t index) {
  ++state.real_total;
  if (emu_config_count_real_bodies()) ++state.real_by_index[index];
}

const ServiceState& thread_fallbacks() { return thread_record(); }

// No firmware world can be attached yet, so every service takes its host fallback.
bool call_fw_service(FwWorld*, cpu::CpuState&, std::uint32_t index, ServiceState& state) {
  count_fallback(state, index);
  if (emu_config_trace_services()) {
    std::fprintf(stderr, "fw-body[state[%u]] OUT (slot/image absent; stub fallback)\n", index);
  }
  return false;
}

bool run_window_service(FwWorld*, cpu::CpuState&, cpu::MemoryMap& memory, std::uint32_t number,
                        std::uint32_t address, std::uint32_t length, ServiceState& state) {
  count_fallback(state, number);
  if (emu_config_trace_services()) {
    std::fprintf(stderr, "fw-body[state[%u]] OUT window=[%s] (slot/image absent; stub fallback)\n", number,
                 window_words(memory, address, length).c_str());
  }
  return false;
}

}  // namespace quimbo::emu
