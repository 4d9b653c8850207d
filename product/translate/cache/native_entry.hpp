// One compiled translation unit as a self-contained byte image: the machine code, the relocations
// the installer applies, the IR digest the code came from, ten values of the driver and the
// code's alignment, closed by a SHA-256 over every byte before it.
//
// Layout (little-endian):
//   "ZDLNATV" 0x01 | u32 version 2 | 32-byte recipe key | u32 alignment | u32 L | L code bytes |
//   u32 R | R relocation records | 32-byte IR digest | 10 x u32 metrics | 32-byte SHA-256
// Relocation record: u32 offset | u8 kind code + 1 | i64 addend | u8 tag (0 own-code offset,
//   1 import) | u32 code offset or name length N | N name bytes (UTF-8, tag 1 only)
//
// The reader trusts nothing it has not checked: besides the digest and the framing, every
// relocation site must lie inside the code with its whole width, every own-code target inside the
// code, and the alignment must be a power of two up to 4096, so an installer never writes out of
// bounds on the word of a damaged or hostile file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "translate/key/recipe_hasher.hpp"

namespace quimbo::translate {

// The recipe key the entries are filed under (the same alias as the key builders').
using RecipeKey = std::array<uint8_t, 32>;

// An address inside the unit's own code, as a byte offset from the start of the code.
struct CodeOffset {
  uint32_t offset = 0;
  bool operator==(const CodeOffset&) const = default;
};

// A symbol declared on the JIT (a helper shim or a bound service), by name.
struct ImportName {
  std::string name;
  bool operator==(const ImportName&) const = default;
};

struct NativeReloc {
  uint32_t offset = 0;  // of the patched site within the code
  uint32_t kind = 0;    // the generator's relocation kind (a JITLink x86-64 edge kind)
  int64_t addend = 0;
  std::variant<CodeOffset, ImportName> target;
  bool operator==(const NativeReloc&) const = default;
};

struct NativeEntry {
  std::vector<uint8_t> code;
  std::vector<NativeReloc> relocs;  // in the order the generator reported them
  std::array<uint8_t, 32> ir_digest{};
  std::array<uint32_t, 10> metrics{};  // the driver's; carried unread
  uint32_t alignment = 1;              // of the code in executable memory
  bool operator==(const NativeEntry&) const = default;
};

// The relocation kinds an entry can carry: the JITLink x86-64 edge kinds (LLVM 16 numbering)
// that the linker's graph holds for our units before the GOT and stub passes, each with the
// number of bytes its fixup writes. The row index is the kind's code in the file (at most 7
// rows). Calls through the PLT are BranchPCRel32 at that point (the stub kinds appear only once
// the stubs are built), so row 4 holds the GOT load without a REX prefix, which a 32-bit load of
// a helper's address uses.
struct RelocKindInfo {
  uint32_t generator_kind;
  uint8_t width;
  const char* name;
};
inline constexpr std::array<RelocKindInfo, 7> kRelocKinds{{
    {3, 4, "Pointer32"},                                            // 32-bit absolute
    {2, 8, "Pointer64"},                                            // 64-bit absolute
    {7, 4, "Delta32"},                                              // 32-bit PC-relative
    {11, 4, "BranchPCRel32"},                                       // call
    {21, 4, "RequestGOTAndTransformToPCRel32GOTLoadRelaxable"},     // GOT slot load, no REX
    {20, 4, "RequestGOTAndTransformToPCRel32GOTLoadREXRelaxable"},  // GOT slot load
    {4, 4, "Pointer32Signed"},                                      // 32-bit sign-extended absolute
}};

// The file code of a generator kind, or none when the kind cannot be stored.
std::optional<uint8_t> reloc_code_of(uint32_t generator_kind);

inline constexpr uint32_t kNativeEntryVersion = 2;
inline constexpr uint32_t kMaxCodeAlignment = 4096;
// An entry with no code and no relocations.
inline constexpr std::size_t kMinNativeEntrySize = 160;
// The largest entry written or read. A translated unit is a few kilobytes to a few hundred; the
// cap keeps a record that claims gigabytes inside a large (perhaps sparse) pack from becoming an
// allocation of that size at lookup.
inline constexpr std::size_t kMaxNativeEntrySize = std::size_t(64) << 20;

// The entry bytes of `entry` filed under `key`, or none when the unit cannot be stored: a
// relocation kind outside the table, or a relocation, target or alignment the reader would
// refuse (so nothing is written that could never be read back).
std::optional<std::vector<uint8_t>> serialise_native_entry(const RecipeKey& key,
                                                           const NativeEntry& entry);

// The entry in `bytes` if it is whole, of this version, filed under `expected` and well formed;
// none otherwise. Pure: no I/O. The code and names are copied out of `bytes`.
std::optional<NativeEntry> parse_native_entry(const RecipeKey& expected,
                                              std::span<const uint8_t> bytes);

}  // namespace quimbo::translate
