/*
 * Builds the private machine that firmware routines run on and ties it to an engine.
 * build_fw_world checks and maps the segments, then fills the rest of the RAM windows with zeros.
 * attach_fw_world swaps the finished world and the divide route in together, and
 * attach_configured_fw_world feeds it the configured image.
 */
#include "emu/firmware/fw_world.hpp"

#include <algorithm>
#include <cstdio>

#include "emu/config.hpp"
#include "emu/firmware/fw_service.hpp"
#include "emu/levers.hpp"

namespace quimbo::emu {

namespace {

// FORMAT must take exactly one 32-bit value. The tail is appended outside the buffer, so a long
// error text is not cut.
std::string hex_error(const char* format, std::uint32_t addr, const std::string& tail = {}) {
  char head[160];
  std::snprintf(head, sizeof head, format, addr);
  return head + tail;
}

// The translation hook of a firmware world. Translation does not exist yet, so no hook can be
// made and the world runs interpreted, as it does whenever a hook cannot be created.
std::shared_ptr<TranslateHook> new_fw_translate_hook(const FwHookEnv&) { return nullptr; }

}  // namespace

EngineResult<std::shared_ptr<FwWorld>> build_fw_world(std::shared_ptr<const FwBody> body) {
  auto world = std::make_shared<FwWorld>();
  // All segments are checked before the first is mapped. The end is summed in 64 bits so that an
  // overflow shows instead of wrapping.
  for (const FwSegment& seg : body->segments) {
    const std::uint64_t end = std::uint64_t{seg.addr} + seg.bytes.size();
    if (end > UINT32_MAX)
      return elf_error(hex_error("segment map failed at 0x%08x: runs past the end of the address space", seg.addr));
    if (!seg.bytes.empty() && seg.addr < kFwWrapperHi && end > kFwWrapperLo)
      return elf_error(hex_error("firmware segment at 0x%08x covers the entry wrappers at 0x1181e800..0x1181ebe0",
                                 seg.addr));
  }
  for (const FwSegment& seg : body->segments) {
    if (auto r = world->memory.map_region(seg.addr, seg.bytes, true); !r)
      return elf_error(hex_error("segment map failed at 0x%08x: ", seg.addr, r.error().debug()));
  }
  for (const auto& [lo, hi] : kFwRamWindows) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> inside;
    for (const auto& r : body->ranges)
      if (r.second > lo && r.first < hi) inside.push_back(r);
    // The ranges come in image order, but the sweep below needs ascending starts. With one segment
    // at 0x11820000..0x11830000, window 2 gets the gaps 0x11800000..0x11820000 and
    // 0x11830000..0x11880000.
    std::sort(inside.begin(), inside.end());
    std::uint32_t cursor = lo;
    const auto gap = [&](std::uint32_t from, std::uint32_t to) -> EngineResult<void> {
      if (from >= to) return {};
      if (auto r = world->memory.map_zeroed(from, to - from); !r)
        return elf_error(hex_error("map RAM gap at 0x%08x: ", from, r.error().debug()));
      return {};
    };
    for (const auto& [start, end] : inside) {
      if (cursor < start)
        if (auto r = gap(cursor, start); !r) return std::unexpected(r.error());
      // The maximum keeps the cursor from moving back when ranges overlap. If a segment runs past
      // the window, the final gap is empty.
      cursor = std::max(cursor, end);
    }
    if (auto r = gap(cursor, hi); !r) return std::unexpected(r.error());
  }
  (void)world->memory.probe_log();
  // A copy, because resolve appends wrapper ranges to it while the body is shared and immutable.
  world->code_ranges = body->ranges;
  if (emu_config_fw_hook()) {
    FwHookEnv env;
    const Levers& l = levers();
    env.switches = {l.env_switch_a, l.env_switch_b, l.env_switch_c, l.env_switch_d};
    if (l.retranslate_cap) env.retranslate_cap = *l.retranslate_cap;
    world->hook = new_fw_translate_hook(env);
    world->hook_env = env;
  }
  world->body = std::move(body);
  return world;
}

EngineResult<void> attach_fw_world(Engine& engine, std::shared_ptr<const FwBody> body) {
  if (!body) {
    engine.fw_world.reset();
    engine.divide_route = nullptr;
    return {};
  }
  // Built completely before the engine is touched, so a failure changes nothing.
  auto world = build_fw_world(std::move(body));
  if (!world) return std::unexpected(world.error());
  engine.fw_world = std::move(*world);
  engine.divide_route = &firmware_divide_route;
  return {};
}

EngineResult<void> attach_configured_fw_world(Engine& engine) {
  const auto image = emu_config_firmware_image();
  std::shared_ptr<const FwBody> body;
  if (image) {
    if (auto b = load_fw_body(*image)) {
      body = std::move(*b);
    } else {
      std::fprintf(stderr, "fw-body: firmware image %s %s -- running the no-fw world (stub coefficient primitives)\n",
                   image->string().c_str(), b.error().c_str());
    }
  }
  // A failed load arrives here as a null body and succeeds without a world, but an image that
  // loads and then cannot be mapped returns an error.
  return attach_fw_world(engine, std::move(body));
}

}  // namespace quimbo::emu
