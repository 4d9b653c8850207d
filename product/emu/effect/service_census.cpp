#include "emu/effect/service_census.hpp"

#include <array>
#include <memory>
#include <set>

#include "emu/harness/harness.hpp"
#include "emu/math/kernels.hpp"
#include "emu/services/service_handlers.hpp"

namespace quimbo::emu {

namespace {

struct Counter {
  std::uint64_t calls = 0;
  std::uint64_t fallbacks = 0;
};

// Calls ENTRY with the handler arguments of FLAVOUR, leniently, and lists every read of an
// unbound service word and every trap that module code ran (CALLED: the traps found before).
std::optional<std::string> run(Engine& e, Flavour flavour, std::uint32_t entry,
                               const char* phase, std::span<const UnboundServiceWord> unbound,
                               std::set<std::uint32_t>& called, std::vector<UnknownServiceCall>& unknown) {
  const std::array<std::uint32_t, 2> zd2_args{kCallbackTable, kContextBase};
  const std::array<std::uint32_t, 1> zdl_args{kCallbackTable};
  const std::span<const std::uint32_t> args =
      flavour == Flavour::Zd2 ? std::span<const std::uint32_t>(zd2_args) : std::span<const std::uint32_t>(zdl_args);
  const std::vector<cpu::WatchCount> baseline = e.memory.watch_report();
  const auto out = call_module_function(e, entry, args, kHandlerBudget, CallKind::Handler);
  for (const cpu::WatchDelta& d : e.memory.watch_counts(baseline)) {
    if (d.reads == 0) continue;
    for (const UnboundServiceWord& u : unbound) {
      if (u.address == d.addr) unknown.push_back({u.table, u.number, u.address, false, phase});
    }
  }
  // A trap that module code ran: its mapping now holds code. Code that lands on a trap never
  // returns (it runs on as no-operations through the traps above it until the budget ends), so
  // the lowest trap newly marked is the one called.
  const UnboundServiceWord* first = nullptr;
  for (const UnboundServiceWord& u : unbound) {
    if (called.contains(u.trap)) continue;
    for (const cpu::Mapping& mp : e.memory.mappings()) {
      if (mp.base != u.trap || mp.has_code == 0) continue;
      called.insert(u.trap);
      if (first == nullptr || u.trap < first->trap) first = &u;
    }
  }
  if (first != nullptr) unknown.push_back({first->table, first->number, first->trap, true, phase});
  if (!out) return out.error().text();
  return std::nullopt;
}

}  // namespace

std::vector<UnboundServiceWord> unbound_service_words(const FlavourLayout& layout) {
  std::vector<UnboundServiceWord> out;
  // Traps from 0xFEE00000, 1 KiB apart: unmapped in every effect world, and apart from the ZD2
  // fill values at 0xFEED0000.
  const auto trap = [&out] { return 0xFEE00000u + 0x400u * std::uint32_t(out.size()); };
  // Callback-table words up to the arena descriptor that hold no state callback and none of
  // the fixed pointers (slots 1, 2, 3 and 29).
  for (std::uint32_t slot = 0; slot < (0xC00 - 0xB00) / 4; ++slot) {
    bool known = slot == 1 || slot == 2 || slot == 3 || slot == 29;
    for (const StateCallback& c : state_callbacks()) known |= c.slot == slot;
    if (!known) out.push_back({ServiceTable::State, slot, layout.callback_table + 4 * slot, trap()});
  }
  const bool zd2 = layout.fill_pattern.has_value();
  if (zd2) {
    for (const ServiceSlot& s : layout.services) {
      if (s.kind == SlotKind::Empty) {
        out.push_back({ServiceTable::Zd2, s.offset, layout.context_base + s.offset,
                       *layout.fill_pattern + 1024 * (s.offset / 4)});
      }
    }
    return out;
  }
  // ZDL header words (below the parameter header) that hold neither a data pointer nor a
  // service.
  for (std::uint32_t offset = 0; offset < 0x100; offset += 4) {
    bool known = false;
    for (const DataSymbol& d : layout.data_symbols) known |= d.offset == offset;
    for (const ServiceSlot& s : layout.services) known |= s.offset == offset;
    if (!known) out.push_back({ServiceTable::Zdl, offset / 4, layout.context_base + offset, trap()});
  }
  return out;
}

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
  const std::vector<UnboundServiceWord> unbound = unbound_service_words(layout);
  // Each trap is a small zero-filled read-only mapping of its own: code that runs there marks
  // it as code (and runs on as no-operations until its budget ends).
  constexpr std::uint32_t kTrapSize = 64;
  for (const UnboundServiceWord& u : unbound) {
    if (u.table != ServiceTable::Zd2) (void)m.write_u32(u.address, u.trap);
    m.watch_read(u.address);
    (void)m.map_region(u.trap, std::vector<std::uint8_t>(kTrapSize), false);
  }
  std::set<std::uint32_t> called;

  census.has_init = world.init.has_value();
  if (world.init) census.init_error = run(e, world.flavour, world.init->address, "init", unbound, called, census.unknown);
  census.has_onf = world.onf.has_value();
  if (world.onf && !census.init_error) {
    e.knobs.onf = 1;
    census.on_error = run(e, world.flavour, world.onf->address, "on", unbound, called, census.unknown);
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
        (void)run(e, world.flavour, a, "state routine", unbound, called, census.unknown);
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
