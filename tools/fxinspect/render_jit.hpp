// fxinspect render's translation figures: `--jit off|on` (default on), `--native-cache DIR|none`
// (default: the application's data folder's "native") and the fields every JSON line of a render
// carries about them, with the digest of the rendered samples by which two renders are compared.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/engine/engine.hpp"
#include "app/app.hpp"
#include "emu/translate_hook/attach.hpp"
#include "emu/translate_hook/native_cache.hpp"
#include "formats/bytes.hpp"

namespace fxinspect {

// --jit: off (interpreted), on (translated), verify (every translated run is checked against the
// interpreter on copies of the state and not committed, so the output is the interpreter's).
enum class JitMode { Off, On, Verify };

// "on", "off" or "verify"; none for anything else.
inline std::optional<JitMode> parse_jit_mode(const std::string& s) {
  if (s == "on") return JitMode::On;
  if (s == "off") return JitMode::Off;
  if (s == "verify") return JitMode::Verify;
  return std::nullopt;
}

// Where translated code is kept across runs: a folder, or none (nothing is looked up or stored).
struct NativeCacheChoice {
  bool none = false;
  std::optional<std::filesystem::path> dir;  // unset: the application's own folder
};

// "none" or a folder; none for an empty value.
inline std::optional<NativeCacheChoice> parse_native_cache(const std::string& s) {
  if (s.empty()) return std::nullopt;
  if (s == "none") return NativeCacheChoice{true, std::nullopt};
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(s, ec);
  if (ec) return std::nullopt;
  return NativeCacheChoice{false, dir.lexically_normal()};
}

// Points the process's native-code cache where the choice says, as the application does at
// start-up; without a data folder there is no cache.
inline void apply_native_cache(const NativeCacheChoice& c) {
  std::optional<std::filesystem::path> root = c.dir;
  if (!c.none && !root)
    if (auto data = quimbo::app::data_folder()) root = *data / "native";
  if (c.none || !root)
    quimbo::emu::clear_native_code_cache_root();
  else
    quimbo::emu::set_native_code_cache_root(*root);
}

// Lets the units stored during the render reach the disk before the process ends.
inline void finish_native_cache(const NativeCacheChoice& c) {
  if (!c.none) quimbo::emu::prune_native_code_cache();
}

// SHA-256 of the samples as little-endian 32-bit floats, in the order they were written.
inline std::string samples_sha256(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t w;
    std::memcpy(&w, &samples[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = std::uint8_t(w >> (8 * b));
  }
  return quimbo::formats::sha256_hex(bytes);
}

// The translation figures of a render, from the hook figures taken before and after it (summed
// over the engines of a chain).
struct JitReport {
  JitMode mode = JitMode::On;
  quimbo::emu::HookFigures before, after;
  // With --hook-census: the fire, walk and cruise plans the hook refused, by "shape:reason".
  const std::map<std::string, std::uint64_t>* shape_refusals = nullptr;

  void add_to(nlohmann::ordered_json& out, std::span<const float> samples) const {
    const std::uint64_t native = after.native_cycles - before.native_cycles;
    const std::uint64_t cycles = after.call_cycles - before.call_cycles;
    double share = cycles ? double(native) / double(cycles) : 0.0;
    if (share > 1.0) share = 1.0;
    out["jit"] = mode == JitMode::On ? "on" : mode == JitMode::Off ? "off" : "verify";
    out["native_share"] = share;
    // Every translation made is compiled, found in this process's code maps (`reused`) or
    // installed from the native-code cache (`cache_installs`); `translations` counts the compiles.
    const std::uint64_t made = after.translations - before.translations;
    const std::uint64_t reused = after.reused - before.reused;
    const std::uint64_t installs = after.from_disk - before.from_disk;
    out["translations"] = made - reused - installs;
    out["reused"] = reused;
    out["cache_installs"] = installs;
    // Units the hot tier compiled again (optimised), and the wall time of every
    // request and hot compile.
    out["hot_compiles"] = after.hot_compiles - before.hot_compiles;
    out["request_ms"] = double(after.request_ns - before.request_ns) / 1e6;
    if (mode == JitMode::Verify) out["verify_mismatches"] = after.verify_mismatches - before.verify_mismatches;
    // The SPLOOP launches (loop iterations) of the render and the share of them native code made;
    // null when no loop ran.
    const std::uint64_t native_launches = after.native_launches - before.native_launches;
    const std::uint64_t launches = native_launches + (after.interpreted_launches - before.interpreted_launches);
    out["loop_launches"] = launches;
    out["loop_native_share"] =
        launches ? nlohmann::ordered_json(double(native_launches) / double(launches)) : nlohmann::ordered_json(nullptr);
    if (shape_refusals) {
      nlohmann::ordered_json refusals = nlohmann::ordered_json::object();
      for (const auto& [reason, n] : *shape_refusals) refusals[reason] = n;
      out["shape_refusals"] = refusals;
    }
    out["output_sha256"] = samples_sha256(samples);
  }
};

inline quimbo::emu::HookFigures operator+(quimbo::emu::HookFigures a, const quimbo::emu::HookFigures& b) {
  a.call_cycles += b.call_cycles;
  a.native_cycles += b.native_cycles;
  a.native_packets += b.native_packets;
  a.native_runs += b.native_runs;
  a.translations += b.translations;
  a.reused += b.reused;
  a.from_disk += b.from_disk;
  a.lookup_hits += b.lookup_hits;
  a.lookup_misses += b.lookup_misses;
  a.verify_mismatches += b.verify_mismatches;
  a.native_launches += b.native_launches;
  a.interpreted_launches += b.interpreted_launches;
  a.request_ns += b.request_ns;
  a.hot_compiles += b.hot_compiles;
  return a;
}

}  // namespace fxinspect
