/*
 * Holds the constant service tables of two flavours and the code that uses them. Binding files
 * each handler in a host-call table under its name; writing a context looks the same names up
 * there and stores the stub addresses in emulated memory; a third lookup turns an entry name back
 * into its place in the tables. The name is the link between these steps, so a table must be bound
 * before a context is written from it. The tables are constant, and what changes is the caller's
 * host-call table or memory.
 */
#include "emu/services/services.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "emu/config.hpp"
#include "emu/services/service_handlers.hpp"

namespace quimbo::emu {

namespace {

namespace h = handlers;

// A row is placed by its slot number and found by its name, so the order of rows is free: 40
// stands before 39, and 38 after 46. Slots with no row, such as 29 and 33, get no stub. The
// handler name is a label for reports and need not match the function: slot 17 is labelled
// cb_state17 and runs h::cb_state16.
constexpr StateCallback kStateCallbacks[] = {
    {"callback_state0", 0, "none", h::none},
    {"callback_state7", 7, "cb_state7", h::cb_state7},
    {"callback_state8", 8, "cb_state8", h::cb_state8},
    {"callback_state9", 9, "cb_state9", h::cb_state9},
    {"callback_state10", 10, "cb_state9", h::cb_state9},
    {"callback_state15", 15, "cb_state15", h::cb_state15},
    {"callback_state16", 16, "cb_state16", h::cb_state16},
    {"callback_state17", 17, "cb_state17", h::cb_state16},
    {"callback_state18", 18, "cb_state18", h::cb_state18},
    {"callback_state19", 19, "host_return_zero", host_return_zero},
    {"callback_state20", 20, "host_return_zero", host_return_zero},
    {"callback_state21", 21, "cb_state21", h::cb_state21},
    {"callback_state22", 22, "cb_state22", h::cb_state22},
    {"callback_state23_tempo_phase_inc", 23, "cb_tempo_phase_inc", h::cb_tempo_phase_inc},
    {"callback_state24_tempo_centi_ms", 24, "cb_tempo_centi_ms", h::cb_tempo_centi_ms},
    {"callback_state25", 25, "cb_state25", h::cb_state25},
    {"callback_state26", 26, "none", h::none},
    {"callback_state27", 27, "cb_state27", h::cb_state27},
    {"callback_state28", 28, "cb_state28", h::cb_state28},
    {"callback_state30", 30, "host_return_zero", host_return_zero},
    {"callback_state31", 31, "cb_state31", h::cb_state31},
    {"callback_state32", 32, "none", h::none},
    {"callback_state34", 34, "cb_state34", h::cb_state34},
    {"callback_state35", 35, "cb_state35", h::cb_state35},
    {"callback_state40_exp", 40, "cb_state40_exp", h::cb_state40_exp},
    {"callback_state39", 39, "cb_state39", h::cb_state39},
    {"callback_state43", 43, "cb_state43", h::cb_state43},
    {"callback_state44", 44, "cb_state44", h::cb_state44},
    {"callback_state45", 45, "cb_state45", h::cb_state45},
    {"callback_state46", 46, "cb_state46", h::cb_state46},
    {"callback_state38", 38, "cb_state38", h::cb_state38},
    {"callback_state47", 47, "cb_state47", h::cb_state47},
    {"callback_state48", 48, "cb_state48", h::cb_state48},
    {"callback_state49", 49, "cb_state49", h::cb_state49},
    {"callback_state50", 50, "cb_state50", h::cb_state50},
    {"callback_state51", 51, "cb_ctx51_intsp", h::cb_ctx51_intsp},
    {"callback_state52", 52, "cb_state52", h::cb_state52},
};

// The offset of a ZDL slot is 4 x the number in its name.
constexpr ServiceSlot kZdlServices[] = {
    {SlotKind::Handler, "cb_ctx7", h::cb_state7, "callback_ctx7", 0x1C},
    {SlotKind::Handler, "cb_ctx39_div", h::cb_ctx39_div, "callback_ctx39_div", 0x9C},
    {SlotKind::Handler, "cb_ctx40", h::cb_ctx40, "callback_ctx40", 0xA0},
    {SlotKind::Handler, "cb_ctx45_log10", h::cb_ctx45_log10, "callback_ctx45_log10", 0xB4},
    {SlotKind::Handler, "cb_ctx46_pow", h::cb_ctx46_pow, "callback_ctx46_pow", 0xB8},
    {SlotKind::Handler, "cb_state31", h::cb_state31, "callback_ctx31_readknob", 0x7C},
    {SlotKind::Handler, "cb_state21", h::cb_state21, "callback_ctx21_curve", 0x54},
    {SlotKind::Handler, "cb_state8", h::cb_state8, "callback_ctx8_commit", 0x20},
    {SlotKind::Handler, "cb_ctx51_intsp", h::cb_ctx51_intsp, "callback_ctx51_intsp", 0xCC},
};

// The slot name is "zd2_svc_0x" and the offset in lower-case hex; empty slots have no entry.
constexpr ServiceSlot kZd2Services[] = {
    {SlotKind::Handler, "cb_zd2_commit_if_moved", h::cb_zd2_commit_if_moved, "zd2_svc_0xc", 0xc},
    {SlotKind::Handler, "cb_state8", h::cb_state8, "zd2_svc_0x10", 0x10},
    {SlotKind::Handler, "cb_state8", h::cb_state8, "zd2_svc_0x14", 0x14},
    {SlotKind::Handler, "cb_state8", h::cb_state8, "zd2_svc_0x18", 0x18},
    {SlotKind::Handler, "cb_zd2_deferred_copy", h::cb_zd2_deferred_copy, "zd2_svc_0x2c", 0x2c},
    {SlotKind::Handler, "cb_zd2_deferred_copy_dw", h::cb_zd2_deferred_copy_dw, "zd2_svc_0x30", 0x30},
    {SlotKind::Handler, "cb_zd2_record_w0", h::cb_zd2_record_w0, "zd2_svc_0x34", 0x34},
    {SlotKind::Handler, "cb_zd2_record_w1", h::cb_zd2_record_w1, "zd2_svc_0x38", 0x38},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x3c", 0x3c},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x40", 0x40},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x44", 0x44},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x48", 0x48},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x4c", 0x4c},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x50", 0x50},
    {SlotKind::Handler, "cb_zd2_record_reset", h::cb_zd2_record_reset, "zd2_svc_0x54", 0x54},
    {SlotKind::Handler, "cb_zd2_slot_status", host_return_zero, "zd2_svc_0x58", 0x58},
    {SlotKind::Handler, "cb_zd2_slot_status", host_return_zero, "zd2_svc_0x5c", 0x5c},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x60", 0x60},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x64", 0x64},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x68", 0x68},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x6c", 0x6c},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x70", 0x70},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0x74", 0x74},
    {SlotKind::Handler, "cb_zd2_curve", h::cb_zd2_curve, "zd2_svc_0x78", 0x78},
    {SlotKind::Handler, "cb_zd2_curve_int", h::cb_zd2_curve_int, "zd2_svc_0x7c", 0x7c},
    {SlotKind::Handler, "cb_tempo_phase_inc", h::cb_tempo_phase_inc, "zd2_svc_0x80", 0x80},
    {SlotKind::Handler, "cb_tempo_centi_ms", h::cb_tempo_centi_ms, "zd2_svc_0x84", 0x84},
    {SlotKind::Handler, "cb_zd2_tempo_samples", h::cb_zd2_tempo_samples, "zd2_svc_0x88", 0x88},
    {SlotKind::Handler, "cb_zd2_design_biquad", h::cb_zd2_design_biquad, "zd2_svc_0x8c", 0x8c},
    {SlotKind::Handler, "cb_zd2_db_to_gain", h::cb_zd2_db_to_gain, "zd2_svc_0x90", 0x90},
    {SlotKind::Handler, "cb_state27", h::cb_state27, "zd2_svc_0x94", 0x94},
    {SlotKind::Handler, "cb_zd2_tracker_level", host_return_zero, "zd2_svc_0x98", 0x98},
    {SlotKind::Handler, "cb_zd2_status_flags", host_return_zero, "zd2_svc_0x9c", 0x9c},
    {SlotKind::Handler, "cb_state31", h::cb_state31, "zd2_svc_0xa0", 0xa0},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0xa4", 0xa4},
    {SlotKind::Handler, "cb_zd2_host_config", h::cb_zd2_host_config, "zd2_svc_0xa8", 0xa8},
    {SlotKind::Handler, "cb_zd2_memcpy", h::cb_zd2_memcpy, "zd2_svc_0xac", 0xac},
    {SlotKind::Handler, "cb_zd2_memset", h::cb_zd2_memset, "zd2_svc_0xb0", 0xb0},
    {SlotKind::Handler, "cb_zd2_atan", h::cb_zd2_atan, "zd2_svc_0xb4", 0xb4},
    {SlotKind::Handler, "cb_zd2_atan2", h::cb_zd2_atan2, "zd2_svc_0xb8", 0xb8},
    {SlotKind::Handler, "cb_zd2_cos", h::cb_zd2_cos, "zd2_svc_0xbc", 0xbc},
    {SlotKind::Handler, "cb_ctx39_div", h::cb_ctx39_div, "zd2_svc_0xc0", 0xc0},
    {SlotKind::Handler, "cb_ctx40", h::cb_ctx40, "zd2_svc_0xc4", 0xc4},
    {SlotKind::Handler, "cb_zd2_exp2", h::cb_zd2_exp2, "zd2_svc_0xc8", 0xc8},
    {SlotKind::Handler, "cb_zd2_exp10", h::cb_zd2_exp10, "zd2_svc_0xcc", 0xcc},
    {SlotKind::Handler, "cb_zd2_log", h::cb_zd2_log, "zd2_svc_0xd0", 0xd0},
    {SlotKind::Handler, "cb_zd2_log2", h::cb_zd2_log2, "zd2_svc_0xd4", 0xd4},
    {SlotKind::Handler, "cb_zd2_log10", h::cb_zd2_log10, "zd2_svc_0xd8", 0xd8},
    {SlotKind::Handler, "cb_zd2_pow", h::cb_zd2_pow, "zd2_svc_0xdc", 0xdc},
    {SlotKind::Handler, "cb_zd2_recip", h::cb_zd2_recip, "zd2_svc_0xe0", 0xe0},
    {SlotKind::Handler, "cb_zd2_rsqrt", h::cb_zd2_rsqrt, "zd2_svc_0xe4", 0xe4},
    {SlotKind::Handler, "cb_zd2_sin", h::cb_zd2_sin, "zd2_svc_0xe8", 0xe8},
    {SlotKind::Handler, "cb_zd2_sqrt", h::cb_zd2_sqrt, "zd2_svc_0xec", 0xec},
    {SlotKind::Handler, "cb_ctx51_intsp", h::cb_ctx51_intsp, "zd2_svc_0xf0", 0xf0},
    {SlotKind::Handler, "cb_zd2_design_biquad_div", h::cb_zd2_design_biquad_div, "zd2_svc_0xf4", 0xf4},
    {SlotKind::Empty, "", nullptr, "zd2_svc_0xf8", 0xf8},
};

// The offsets here and in kZdlServices share one context header and must stay disjoint, because
// the service words are written later and would replace a pointer. Several addresses appear again
// as literals in write_layout_context, which fills the first words of the shuttle, aux, slot-29
// and arena areas; moving an area means changing both places.
constexpr DataSymbol kZdlData[] = {
    {1, 0, "", "zdl_ctx0", 0x00},
    {0, 0x20000100, "", "zdl_params", 0x04},
    {0, 0x20000D00, "", "zdl_state_hdr", 0x08},
    {0, 0x20000C00, "", "zdl_arena_desc", 0x0C},
    {0, 0x20000500, "", "zdl_dry", 0x10},
    {0, 0x20000580, "", "zdl_wet", 0x14},
    {0, 0x20000600, "", "zdl_acc", 0x18},
    {0, 0x20000900, "", "zdl_shuttle", 0x2C},
    {0, 0x20000920, "", "zdl_shuttle_hi", 0x30},
    {0, 0x20000980, "", "zdl_aux", 0x34},
    {0, 0x200009A0, "", "zdl_aux_hi", 0x38},
    {0, 0x20000A60, "", "zdl_slot29_cfg", 0x74},
};

// The entry at 0x08 has kind 2, so the data loop leaves the fill word there: word 2 of the fill,
// 0xFEED0000 + 2 x 1024 = 0xFEED0800.
constexpr DataSymbol kZd2Data[] = {
    {0, 0x20030140, "", "zd2_data_0x0", 0x00},
    {0, 0x20020000, "", "zd2_audio", 0x04},
    {2, 0,
     "RAM structure at 0x11f03830, the same in all four; the builder writes it and no audio entry in the census "
     "reads it",
     "zd2_data_0x8", 0x08},
    {0, 0x20030000, "", "zd2_ratebox", 0x1C},
    {0, 0x20030100, "", "zd2_data_0x20", 0x20},
    {0, 0x20030180, "", "zd2_data_0x24", 0x24},
    {0, 0x20030018, "", "zd2_data_0x28", 0x28},
};

// Offset 0 is also the word of state callback 0. This zero is written after the callbacks and
// replaces that stub, so under ZD2 the callback table starts with 0 and not with an address.
constexpr DataSymbol kZd2Late[] = {{1, 0, "", "zd2_state_index", 0}};

// Addresses here are absolute, not offsets from the context base. The two groups start at
// 0x20030000 and 0x20030180, which the context words at 0x1C and 0x24 of kZd2Data point to, so the
// pointers and these contents must move together.
constexpr PresetWord kZd2Presets[] = {
    {0x20030000, 0x20030010}, {0x20030004, 0x3F800000}, {0x20030008, 0x37AEC287}, {0x2003000C, 0x20030010},
    {0x20030180, 0x20030058}, {0x20030184, 0},          {0x20030188, 0},          {0x2003018C, 0x20030058},
};

// Without a fill pattern, header words that no table names keep what the memory held before.
const FlavourLayout kZdl{"zdl", kZdlServices, kZdlData, {}, {}, kContextSizeZdl, 8, kContextBase, kCallbackTable,
                         std::nullopt, 0, false};
// The fill of 0xFC bytes is 63 words, offsets 0x00 to 0xF8, which just reaches the last entry of
// kZd2Services. A slot added behind it needs a larger fill if it may be empty. The context base
// and callback table are those of kZdl, so one memory holds the context of one flavour at a time.
const FlavourLayout kZd2{"zd2",          kZd2Services,   kZd2Data, kZd2Late, kZd2Presets, kContextSizeZd2, 16,
                         kContextBase,   kCallbackTable, 0xFEED0000u, 0xFC, true};

// Turns a memory fault into an EngineError, so that write_layout_context can hand a failed write
// straight to its caller.
EngineResult<void> put(cpu::MemoryMap& m, uint32_t a, uint32_t v) {
  if (auto r = m.write_u32(a, v); !r) return std::unexpected(EngineError::cpu(r.error()));
  return {};
}

}  // namespace

std::span<const StateCallback> state_callbacks() { return kStateCallbacks; }
const FlavourLayout& zdl_layout() { return kZdl; }
const FlavourLayout& zd2_layout() { return kZd2; }
// A flavour other than Zd2 gets the ZDL layout.
const FlavourLayout& layout_for(Flavour flavour) { return flavour == Flavour::Zd2 ? kZd2 : kZdl; }

// The state callbacks are bound whatever the layout, since write_layout_context aborts when one of
// them has no stub.
void bind_host_services(HostCallTable& table, const FlavourLayout& layout) {
  for (const StateCallback& c : kStateCallbacks) bind_host_call(table, c.name, c.handler);
  for (const ServiceSlot& s : layout.services) {
    if (s.kind == SlotKind::Handler) bind_host_call(table, s.slot_name, s.handler);
  }
}

void bind_services(Engine& engine, Flavour flavour) { bind_host_services(engine.host_calls, layout_for(flavour)); }

// Searches the state callbacks first, then the slots of the given layout, so a name found in both
// would be reported as a state callback.
std::optional<ServiceId> service_id(std::string_view entry_name, const FlavourLayout& layout) {
  for (const StateCallback& c : kStateCallbacks) {
    if (c.name == entry_name) return ServiceId{ServiceTable::State, c.slot, c.handler_name};
  }
  // The flavour is told by the identity of the layout object, not by its name or contents. Pass
  // the reference that zd2_layout or layout_for returns: a copy of kZd2 would be reported as ZDL,
  // with its offsets divided by 4.
  const bool zd2 = &layout == &kZd2;
  for (const ServiceSlot& s : layout.services) {
    if (s.kind == SlotKind::Handler && s.slot_name == entry_name) {
      // For example, callback_ctx45_log10 at 0xB4 gives 180 / 4 = 45, while zd2_svc_0x2c gives its
      // byte offset, 44.
      return ServiceId{zd2 ? ServiceTable::Zd2 : ServiceTable::Zdl, zd2 ? s.offset : s.offset / 4, s.handler_name};
    }
  }
  // The name of an empty slot, such as zd2_svc_0x3c, also ends here.
  return std::nullopt;
}

// Where two steps touch the same word the later one wins, so the fill must stay first and the late
// symbols last. A failed write returns at once and the words already written stay, so the context
// is then only partly set up.
EngineResult<void> write_layout_context(cpu::MemoryMap& m, const HostCallTable& table, const FlavourLayout& layout) {
  const uint32_t base = layout.context_base;
  if (layout.fill_pattern) {
    for (uint32_t k = 0; 4 * k < layout.fill_bytes; ++k) {
      // Adding 1024 per word puts the byte offset into bits 8 to 15, so a word left unwritten
      // shows where it was read from: offset 0x3c is word 15 and holds 0xFEED3C00.
      if (auto r = put(m, base + 4 * k, *layout.fill_pattern + 1024 * k); !r) return r;
    }
  }
  for (const PresetWord& p : layout.preset_words) {
    if (auto r = put(m, p.address, p.value); !r) return r;
  }
  for (const DataSymbol& d : layout.data_symbols) {
    if (d.kind == 2) continue;
    if (auto r = put(m, base + d.offset, d.kind == 0 ? d.address : 0); !r) return r;
  }
  // The first word of the shuttle area points 16 bytes past its own start, and the aux area below
  // does the same. Both are written for either flavour.
  if (auto r = put(m, 0x20000900, 0x20000910); !r) return r;
  if (auto r = put(m, 0x20000980, 0x20000990); !r) return r;
  const auto slot29 = emu_config_slot29_word();
  // Without a configured word the slot-29 area starts with 0, so no older value stays there.
  if (auto r = put(m, 0x20000A60, slot29 ? slot29->first : 0); !r) return r;
  for (const ServiceSlot& s : layout.services) {
    if (s.kind != SlotKind::Handler) continue;
    // A slot whose name has no stub is passed over without an error and its word keeps what it
    // held, unlike a state callback, which must have one.
    if (const auto stub = host_call_address(table, s.slot_name)) {
      if (auto r = put(m, base + s.offset, *stub); !r) return r;
    }
  }
  // In the arena descriptor the second word is the first plus the third: 0xC0100000 + 0x100000 =
  // 0xC0200000. The words from 0x20000B04 on repeat the addresses of zdl_params, zdl_state_hdr,
  // zdl_arena_desc and zdl_slot29_cfg, and must follow any change to those in kZdlData.
  for (auto [a, v] : {std::pair{0x20000C00u, 0xC0100000u}, std::pair{0x20000C04u, 0xC0200000u},
                      std::pair{0x20000C08u, 0x100000u}, std::pair{0x20000B04u, 0x20000100u},
                      std::pair{0x20000B08u, 0x20000D00u}, std::pair{0x20000B0Cu, 0x20000C00u},
                      std::pair{0x20000B74u, 0x20000A60u}}) {
    if (auto r = put(m, a, v); !r) return r;
  }
  for (const StateCallback& c : kStateCallbacks) {
    const auto stub = host_call_address(table, c.name);
    if (!stub) {
      // Binding registers every state callback before any context is written.
      std::fprintf(stderr, "state callback registered in load()\n");
      // A missing stub means that the table was not bound first. That is an error in the calling
      // program and not a memory fault, so it is not returned as an EngineError.
      std::abort();
    }
    // Slot 52, the highest in the table, lands at callback_table + 208, so the table area must
    // hold at least 53 words.
    if (auto r = put(m, layout.callback_table + 4 * c.slot, *stub); !r) return r;
  }
  // Must follow the callback loop, or the stub of slot 0 would overwrite the ZD2 state index.
  for (const DataSymbol& d : layout.late_symbols) {
    if (d.kind == 2) continue;
    if (auto r = put(m, layout.callback_table + d.offset, d.kind == 0 ? d.address : 0); !r) return r;
  }
  return {};
}

}  // namespace quimbo::emu
