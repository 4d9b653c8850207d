// The process-wide emulator configuration: diagnostic and override switches for the effect
// runtime. Nothing in the application sets it, so every reader sees it absent and takes the
// default; tests and diagnostic tools may set it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace quimbo::emu {

struct EmuConfig {
  std::optional<std::filesystem::path> firmware_image;
  std::optional<std::vector<std::pair<char32_t, std::uint64_t>>> trace_registers;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> slot29_word;
  bool trace_services = false;
  bool trace_steps = false;
  bool census_steps = false;
  bool count_real_bodies = false;
  bool fw_hook = false;
  bool rts_debug = false;
};

// Replaces (or, with none, clears) the configuration.
void set_emu_config(std::optional<EmuConfig> config);
// A copy of the configuration, when one is set. Readers take the one field they need.
std::optional<EmuConfig> emu_config();

// The switches as their readers see them: census_steps and fw_hook count as on while no
// configuration is set; every other switch only when a configuration sets it.
bool emu_config_rts_debug();
bool emu_config_trace_services();
bool emu_config_trace_steps();
bool emu_config_census_steps();
bool emu_config_count_real_bodies();
bool emu_config_fw_hook();
std::optional<std::filesystem::path> emu_config_firmware_image();
std::optional<std::pair<std::uint32_t, std::uint32_t>> emu_config_slot29_word();
std::optional<std::vector<std::pair<char32_t, std::uint64_t>>> emu_config_trace_registers();

}  // namespace quimbo::emu
