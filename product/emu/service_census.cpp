#include "emu/service_census.hpp"

#include <array>
#include <memory>

#include "emu/harness.hpp"
#include "emu/kernels.hpp"
#include "emu/service_handlers.hpp"

namespace quimbo::emu {

namespace {

struct Counter {
  std::uint64_t calls = 0;
  std::uint64_t fallbacks = 0;
};

// Calls ENTRY with the handler arguments of FLAVOUR, leniently, and lists every call that went
// to an empty slot's fill value.
std::optional<std::string> run(Engine& e, const FlavourLayout& layout, Flavour flavour, std::uint32_t entry,
                               const char* phase, std::vector<UnknownServiceCall>& unknown) {
  const std::array<std::uint32_t, 2> zd2_args{kCallbackTable, kContextBase};
  const std::array<std::uint32_t, 1> zdl_args{kCallbackTable};
  const std::span<const std::uint32_t> args =
      flavour == Flavour::Zd2 ? std::span<const std::uint32_t>(zd2_args) : std::span<const std::uint32_t>(zdl_args);
  e.memory.probe_log().probe_counts.clear();
  const auto out = call_module_function(e, entry, args, kHandlerBudget, CallKind::Handler);
  if (const cpu::ProbeLog* p = e.memory.probes()) {
    for (const auto& [key, count] : p->probe_counts) {
      if (key.second) continue;  // a write
      if (const auto slot = empty_slot_for_fill_value(layout, key.first)) {
        unknown.push_back({key.first, *slot, phase});
      }
    }
  }
  if (!out) return out.error().text();
  return std::nullopt;
}

}  // namespace

ServiceCensus census_services(EffectWorld& world) {
  Engine& e = world.engine;
  const FlavourLayout& layout = layout_for(world.flavour);
  ServiceCensus census;

  // Every service entry is rebound (same stub) to a counting wrapper around its handler.
  struct Slot {
    std::string name;
    ServiceId id;
    std::shared_ptr<Counter> counter;
  };
  std::vector<Slot> slots;
  for (const RtsNative& n : std::vector<RtsNative>(e.host_calls.entries)) {
    const auto id = service_id(n.name, layout);
    if (!id) continue;
    auto counter = std::make_shared<Counter>();
    HostHandler inner = n.handler;
    bind_host_call(e.host_calls, n.name,
                   [counter, inner](cpu::CpuState& s, cpu::MemoryMap& m, HostContext& ctx) {
                     const std::uint64_t before = ctx.service_state.fallback_total;
                     if (inner) inner(s, m, ctx);
                     ++counter->calls;
                     counter->fallbacks += ctx.service_state.fallback_total - before;
                   });
    slots.push_back({n.name, *id, counter});
  }

  // The context as the runtime writes it at init: the neutral parameter header, zero knobs,
  // then the layout's words.
  cpu::MemoryMap& m = e.memory;
  const std::size_t knobs = world.table ? std::min<std::size_t>(world.table->knobs.size(), 32) : 0;
  e.knobs.knob_count = knobs;
  for (auto [a, v] : {std::pair{0x20000100u, kOne}, std::pair{0x20000104u, 0u}, std::pair{0x20000108u, kOne},
                      std::pair{0x2000010Cu, 0u}, std::pair{0x20000110u, kOne}}) {
    (void)m.write_u32(a, v);
  }
  if (auto r = write_layout_context(m, e.host_calls, layout); !r) {
    census.init_error = r.error().text();
    return census;
  }
  m.set_lenient(true);

  census.has_init = world.init.has_value();
  if (world.init) census.init_error = run(e, layout, world.flavour, world.init->address, "init", census.unknown);
  census.has_onf = world.onf.has_value();
  if (world.onf && !census.init_error) {
    e.knobs.onf = 1;
    census.on_error = run(e, layout, world.flavour, world.onf->address, "on", census.unknown);
    if (!census.on_error) {
      // The state routines the handler queued: taken from the list, which is emptied, and run.
      const std::uint32_t count = std::min(m.read_u32(kStateListCount).value_or(0), kStateListMax);
      std::vector<std::uint32_t> routines;
      for (std::uint32_t j = 0; j < count; ++j) {
        if (const auto a = m.read_u32(kStateList + 4 * j)) {
          routines.push_back(*a);
          (void)m.write_u32(kStateList + 4 * j, 0);
        }
      }
      (void)m.write_u32(kStateListCount, 0);
      for (std::uint32_t a : routines) {
        ++census.state_routines;
        // A failing state routine does not fail the switch-on.
        (void)run(e, layout, world.flavour, a, "state routine", census.unknown);
      }
    }
  }

  for (const Slot& s : slots) {
    if (s.counter->calls == 0) continue;
    census.calls.push_back({s.name, s.id, s.counter->calls, s.counter->fallbacks});
  }
  return census;
}

}  // namespace quimbo::emu
