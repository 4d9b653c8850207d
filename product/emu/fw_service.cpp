#include "emu/fw_service.hpp"

#include "emu/config.hpp"

namespace quimbo::emu {

namespace {
ServiceState& thread_record() {
  thread_local ServiceState record;
  return record;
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
  return false;
}

}  // namespace quimbo::emu
