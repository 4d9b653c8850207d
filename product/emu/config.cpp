#include "emu/config.hpp"

#include <mutex>
#include <shared_mutex>

namespace quimbo::emu {

namespace {

std::shared_mutex g_lock;
std::optional<EmuConfig> g_config;

// Reads one field under the read lock; DEFAULT while no configuration is set.
template <class F, class T>
T read_field(F field, T fallback) {
  std::shared_lock lock(g_lock);
  return g_config ? field(*g_config) : fallback;
}

}  // namespace

void set_emu_config(std::optional<EmuConfig> config) {
  std::unique_lock lock(g_lock);
  g_config = std::move(config);
}

std::optional<EmuConfig> emu_config() {
  std::shared_lock lock(g_lock);
  return g_config;
}

bool emu_config_rts_debug() { return read_field([](const EmuConfig& c) { return c.rts_debug; }, false); }
bool emu_config_trace_services() { return read_field([](const EmuConfig& c) { return c.trace_services; }, false); }
bool emu_config_trace_steps() { return read_field([](const EmuConfig& c) { return c.trace_steps; }, false); }
bool emu_config_census_steps() { return read_field([](const EmuConfig& c) { return c.census_steps; }, true); }
bool emu_config_count_real_bodies() {
  return read_field([](const EmuConfig& c) { return c.count_real_bodies; }, false);
}
bool emu_config_fw_hook() { return read_field([](const EmuConfig& c) { return c.fw_hook; }, true); }
std::optional<std::filesystem::path> emu_config_firmware_image() {
  return read_field([](const EmuConfig& c) { return c.firmware_image; }, std::optional<std::filesystem::path>{});
}
std::optional<std::pair<std::uint32_t, std::uint32_t>> emu_config_slot29_word() {
  return read_field([](const EmuConfig& c) { return c.slot29_word; },
                    std::optional<std::pair<std::uint32_t, std::uint32_t>>{});
}
std::optional<std::vector<std::pair<char32_t, std::uint64_t>>> emu_config_trace_registers() {
  return read_field([](const EmuConfig& c) { return c.trace_registers; },
                    std::optional<std::vector<std::pair<char32_t, std::uint64_t>>>{});
}

}  // namespace quimbo::emu
