#include "emu/config.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace quimbo::emu {

namespace {

struct ConfigSlot {
  std::shared_mutex lock;
  std::optional<EmuConfig> config;
  // The one field that every audio call reads, kept beside the configuration so that the call
  // reads it without the lock.
  std::atomic<bool> rts_debug{false};
};

// The process's one configuration, never destroyed: a worker that nothing joins may read it
// while the program exits.
ConfigSlot& slot() {
  static ConfigSlot& s = *new ConfigSlot;
  return s;
}

// Reads one field under the read lock; DEFAULT while no configuration is set.
template <class F, class T>
T read_field(F field, T fallback) {
  ConfigSlot& s = slot();
  std::shared_lock lock(s.lock);
  return s.config ? field(*s.config) : fallback;
}

}  // namespace

void set_emu_config(std::optional<EmuConfig> config) {
  ConfigSlot& s = slot();
  std::unique_lock lock(s.lock);
  s.rts_debug.store(config && config->rts_debug, std::memory_order_relaxed);
  s.config = std::move(config);
}

std::optional<EmuConfig> emu_config() {
  ConfigSlot& s = slot();
  std::shared_lock lock(s.lock);
  return s.config;
}

bool emu_config_rts_debug() { return slot().rts_debug.load(std::memory_order_relaxed); }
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
