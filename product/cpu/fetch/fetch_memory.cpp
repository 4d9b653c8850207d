/*
 * Exposes the fetch routines for a MemoryMap source: both functions hand their arguments on and
 * return the result or fault unchanged.
 */
#include "cpu/fetch/fetch.hpp"

#include "cpu/fetch/fetch_impl.hpp"
#include "cpu/mem/memory_map.hpp"

namespace quimbo::cpu {

std::expected<SlotList, CpuFault> read_fetch_packet(const MemoryMap& mem, uint32_t base) {
  return fetch_detail::read_fetch_packet(mem, base);
}
std::expected<ExecutePacket, CpuFault> fetch_execute_packet(const MemoryMap& mem, uint32_t pc) {
  return fetch_detail::fetch_execute_packet(mem, pc);
}

}  // namespace quimbo::cpu
