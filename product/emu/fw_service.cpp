#include "emu/fw_service.hpp"

namespace quimbo::emu {

// No firmware world can be attached yet, so every service takes its host fallback.
bool call_fw_service(FwWorld*, cpu::CpuState&, std::uint32_t, ServiceState&) { return false; }

}  // namespace quimbo::emu
