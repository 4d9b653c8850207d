/*
 * Holds the constant tables that say which word of the runtime context carries which service, data
 * pointer or preset, and ties them into one ContextLayout record per flavour. The records hold
 * spans over the tables, and the tables have static storage, so a reference or span handed out
 * stays valid for the whole run. Both flavours name the same context base and callback table; they
 * differ in slots, sizes, block length and fill.
 */
#include "emu/context_layout.hpp"

#include <array>

namespace quimbo::emu {

namespace {

// The order is the table's own, not numeric: 40 stands before 39, and 38 follows 46. Numbers
// without a callback, such as 1 to 6 or 29, have no entry. The array size must match the list,
// since a missing row would leave a nameless entry for slot 0 at the end.
constexpr std::array<CallbackSlot, 37> kCallbacks{{
    {"callback_state0", 0},
    {"callback_state7", 7},
    {"callback_state8", 8},
    {"callback_state9", 9},
    {"callback_state10", 10},
    {"callback_state15", 15},
    {"callback_state16", 16},
    {"callback_state17", 17},
    {"callback_state18", 18},
    {"callback_state19", 19},
    {"callback_state20", 20},
    {"callback_state21", 21},
    {"callback_state22", 22},
    {"callback_state23_tempo_phase_inc", 23},
    {"callback_state24_tempo_centi_ms", 24},
    {"callback_state25", 25},
    {"callback_state26", 26},
    {"callback_state27", 27},
    {"callback_state28", 28},
    {"callback_state30", 30},
    {"callback_state31", 31},
    {"callback_state32", 32},
    {"callback_state34", 34},
    {"callback_state35", 35},
    {"callback_state40_exp", 40},
    {"callback_state39", 39},
    {"callback_state43", 43},
    {"callback_state44", 44},
    {"callback_state45", 45},
    {"callback_state46", 46},
    {"callback_state38", 38},
    {"callback_state47", 47},
    {"callback_state48", 48},
    {"callback_state49", 49},
    {"callback_state50", 50},
    {"callback_state51", 51},
    {"callback_state52", 52},
}};

// Each offset is four times the number in the name, one 32-bit word per service: 39 * 4 = 156 =
// 0x9C. No offset here may also appear in kZdlSymbols, or two writers would share a word.
constexpr std::array<ContextService, 9> kZdlServices{{
    {0, "callback_ctx7", 0x1C},
    {0, "callback_ctx39_div", 0x9C},
    {0, "callback_ctx40", 0xA0},
    {0, "callback_ctx45_log10", 0xB4},
    {0, "callback_ctx46_pow", 0xB8},
    {0, "callback_ctx31_readknob", 0x7C},
    {0, "callback_ctx21_curve", 0x54},
    {0, "callback_ctx8_commit", 0x20},
    {0, "callback_ctx51_intsp", 0xCC},
}};

// The ZD2 slots in offset order; kind 2 marks the empty ones.
constexpr std::array<ContextService, 56> kZd2Services{{
    {0, "zd2_svc_0xc", 0xc},   {0, "zd2_svc_0x10", 0x10}, {0, "zd2_svc_0x14", 0x14}, {0, "zd2_svc_0x18", 0x18},
    {0, "zd2_svc_0x2c", 0x2c}, {0, "zd2_svc_0x30", 0x30}, {0, "zd2_svc_0x34", 0x34}, {0, "zd2_svc_0x38", 0x38},
    {2, "zd2_svc_0x3c", 0x3c}, {2, "zd2_svc_0x40", 0x40}, {2, "zd2_svc_0x44", 0x44}, {2, "zd2_svc_0x48", 0x48},
    {2, "zd2_svc_0x4c", 0x4c}, {2, "zd2_svc_0x50", 0x50}, {0, "zd2_svc_0x54", 0x54}, {0, "zd2_svc_0x58", 0x58},
    {0, "zd2_svc_0x5c", 0x5c}, {2, "zd2_svc_0x60", 0x60}, {2, "zd2_svc_0x64", 0x64}, {2, "zd2_svc_0x68", 0x68},
    {2, "zd2_svc_0x6c", 0x6c}, {2, "zd2_svc_0x70", 0x70}, {2, "zd2_svc_0x74", 0x74}, {0, "zd2_svc_0x78", 0x78},
    {0, "zd2_svc_0x7c", 0x7c}, {0, "zd2_svc_0x80", 0x80}, {0, "zd2_svc_0x84", 0x84}, {0, "zd2_svc_0x88", 0x88},
    {0, "zd2_svc_0x8c", 0x8c}, {0, "zd2_svc_0x90", 0x90}, {0, "zd2_svc_0x94", 0x94}, {0, "zd2_svc_0x98", 0x98},
    {0, "zd2_svc_0x9c", 0x9c}, {0, "zd2_svc_0xa0", 0xa0}, {2, "zd2_svc_0xa4", 0xa4}, {0, "zd2_svc_0xa8", 0xa8},
    {0, "zd2_svc_0xac", 0xac}, {0, "zd2_svc_0xb0", 0xb0}, {0, "zd2_svc_0xb4", 0xb4}, {0, "zd2_svc_0xb8", 0xb8},
    {0, "zd2_svc_0xbc", 0xbc}, {0, "zd2_svc_0xc0", 0xc0}, {0, "zd2_svc_0xc4", 0xc4}, {0, "zd2_svc_0xc8", 0xc8},
    {0, "zd2_svc_0xcc", 0xcc}, {0, "zd2_svc_0xd0", 0xd0}, {0, "zd2_svc_0xd4", 0xd4}, {0, "zd2_svc_0xd8", 0xd8},
    {0, "zd2_svc_0xdc", 0xdc}, {0, "zd2_svc_0xe0", 0xe0}, {0, "zd2_svc_0xe4", 0xe4}, {0, "zd2_svc_0xe8", 0xe8},
    {0, "zd2_svc_0xec", 0xec}, {0, "zd2_svc_0xf0", 0xf0}, {0, "zd2_svc_0xf4", 0xf4}, {2, "zd2_svc_0xf8", 0xf8},
}};

// The first word is kind 1 and so holds 0; the others hold fixed addresses. The two _hi words
// point 0x20 bytes above their partners, for example 0x20000920 against 0x20000900.
constexpr std::array<ContextSymbol, 12> kZdlSymbols{{
    {1, 0, "zdl_ctx0", 0x00},
    {0, 0x20000100, "zdl_params", 0x04},
    {0, 0x20000D00, "zdl_state_hdr", 0x08},
    {0, 0x20000C00, "zdl_arena_desc", 0x0C},
    {0, 0x20000500, "zdl_dry", 0x10},
    {0, 0x20000580, "zdl_wet", 0x14},
    {0, 0x20000600, "zdl_acc", 0x18},
    {0, 0x20000900, "zdl_shuttle", 0x2C},
    {0, 0x20000920, "zdl_shuttle_hi", 0x30},
    {0, 0x20000980, "zdl_aux", 0x34},
    {0, 0x200009A0, "zdl_aux_hi", 0x38},
    {0, 0x20000A60, "zdl_slot29_cfg", 0x74},
}};

// These seven offsets fill the gaps that kZd2Services leaves between 0x00 and 0xF8, so the two
// tables together name each word of that range once. The word at 0x08 is kind 2 and is never
// written.
constexpr std::array<ContextSymbol, 7> kZd2Symbols{{
    {0, 0x20030140, "zd2_data_0x0", 0x00},
    {0, 0x20020000, "zd2_audio", 0x04},
    {2, 0, "zd2_data_0x8", 0x08},
    {0, 0x20030000, "zd2_ratebox", 0x1C},
    {0, 0x20030100, "zd2_data_0x20", 0x20},
    {0, 0x20030180, "zd2_data_0x24", 0x24},
    {0, 0x20030018, "zd2_data_0x28", 0x28},
}};

// Counted from the callback table, offset 0 is also the word of callback slot 0, so whichever of
// the two is written last decides what it holds.
constexpr std::array<ContextSymbol, 1> kZd2Late{{{1, 0, "zd2_state_index", 0x00}}};

// Addresses here are absolute, unlike the offsets in the symbol tables. The first four words lie
// in the area zd2_ratebox points at, the last four in the one zd2_data_0x24 points at; several
// values are themselves addresses in the same region and must move with it.
constexpr std::array<PresetWord, 8> kZd2Presets{{
    {0x20030000, 0x20030010},
    {0x20030004, 0x3F800000},
    {0x20030008, 0x37AEC287},
    {0x2003000C, 0x20030010},
    {0x20030180, 0x20030058},
    {0x20030184, 0},
    {0x20030188, 0},
    {0x2003018C, 0x20030058},
}};

const ContextLayout kZdl{"zdl",    kZdlServices, kZdlSymbols, {},    {},   kContextSizeZdl, 8,
                         kContextBase, kCallbackTable, false, 0, 0, false};
// The fill length 0xFC is 252 bytes, or 63 words: the 56 service words plus the 7 data words. Kind
// 2 words are never written, so a fill laid down first stays visible in them.
const ContextLayout kZd2{"zd2",        kZd2Services,   kZd2Symbols, kZd2Late, kZd2Presets, kContextSizeZd2, 16,
                         kContextBase, kCallbackTable, true,        0xFEED0000, 0xFC, true};

}  // namespace

// Any flavour other than Zd2 gets the ZDL layout.
const ContextLayout& context_layout(Flavour flavour) { return flavour == Flavour::Zd2 ? kZd2 : kZdl; }

std::span<const CallbackSlot> state_callback_slots() { return kCallbacks; }

}  // namespace quimbo::emu
