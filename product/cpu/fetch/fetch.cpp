/*
 * Serves instruction words from a raw byte span and instantiates the shared fetch templates for
 * the byte and callback sources.
 */
#include "cpu/fetch/fetch.hpp"

#include "cpu/fetch/fetch_impl.hpp"

namespace quimbo::cpu {

std::expected<uint32_t, CpuFault> CodeBytes::read_fetch_word(uint32_t addr) const {
  const uint64_t a = addr;
  // 64-bit sums keep addresses near 2^32 from wrapping past the range checks.
  const uint64_t end = uint64_t{base} + bytes.size();
  if (a >= base && a + 4 <= end) {
    const uint8_t* p = bytes.data() + (a - base);
    // Assembled little-endian whatever the host order: bytes 78 56 34 12 give 0x12345678.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  // Fetch packets may run up to 32 bytes past the end of the code; those words read as zero.
  if (a >= end && a < end + 32) return 0u;
  // Also reached by a word straddling the end: with base 0x1000 and 6 bytes, 0x1004 faults while
  // 0x1006 reads as zero.
  return std::unexpected(CpuFault::mem(addr, "unmapped read"));
}

std::expected<SlotList, CpuFault> read_fetch_packet(const CodeBytes& code, uint32_t base) {
  // The qualifier selects the template; without it the call would resolve to this overload and
  // recurse.
  return fetch_detail::read_fetch_packet(code, base);
}
std::expected<SlotList, CpuFault> read_fetch_packet(const WordReader& code, uint32_t base) {
  return fetch_detail::read_fetch_packet(code, base);
}
std::expected<ExecutePacket, CpuFault> fetch_execute_packet(const CodeBytes& code, uint32_t pc) {
  return fetch_detail::fetch_execute_packet(code, pc);
}
std::expected<ExecutePacket, CpuFault> fetch_execute_packet(const WordReader& code, uint32_t pc) {
  return fetch_detail::fetch_execute_packet(code, pc);
}

}  // namespace quimbo::cpu
