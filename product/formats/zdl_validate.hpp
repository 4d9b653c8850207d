// The symbol census of a ZDL effect module: its names, knobs (with display texts from its
// disp_prm_ tables), symbol counts, ELF identity, size-block verdict and effect id, read
// through the object's symbols and load segments. It runs nothing and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/dll.hpp"
#include "formats/elf.hpp"
#include "formats/zdl.hpp"

namespace quimbo::formats {

struct SizeCheck {
  enum class Verdict : std::uint8_t { Consistent = 0, Inconsistent = 1, Absent = 2 };
  Verdict verdict = Verdict::Absent;
  // Set for Consistent and Inconsistent.
  std::uint64_t declared_total = 0;  // header_size + body_size, saturating
  std::uint64_t rest_len = 0;
  std::uint64_t expected_elf_offset = 0;
  std::uint64_t elf_offset = 0;
};

inline constexpr std::size_t kZdlBlockPayload = 4090;

struct ZdlCensus {
  std::optional<ZdlSizeBlock> size_block;
  SizeCheck size_check;
  std::string version;
  std::string elf_identity;  // "class={} data={} type={} machine={}"
  std::vector<KnobSummary> knobs;
  std::optional<std::string> dll_name;
  std::optional<std::string> effect_name;
  std::optional<std::string> soname;
  std::optional<std::string> table_symbol;
  std::optional<std::uint32_t> effect_id;
  std::optional<float> record_word40;  // processing cost; absent when NaN, infinite or negative
  std::optional<std::uint32_t> entry_count;
  std::optional<std::uint32_t> knob_entry_count;
  std::optional<std::uint32_t> effect_type_image_word;
  std::size_t file_len = 0;
  std::size_t block_count = 0;
  std::size_t block_payload = kZdlBlockPayload;
  std::size_t elf_offset = 0;
  std::size_t edit_symbol_count = 0;
  std::size_t pic_effect_type_count = 0;
  std::size_t relocation_count = 0;
  std::uint16_t word40 = 0;
  std::uint16_t category_code = 0;
  // Counts of the inner object, for reports.
  std::size_t section_count = 0;
  std::size_t symbol_count = 0;
  std::size_t segment_count = 0;
  // Problems the ELF reader noted (kept so that load_zdl loses nothing).
  std::vector<std::string> problems;
};

ZdlCensus census_zdl_symbols(std::size_t file_len, const ZdlHeader& header, const ElfFile& elf);

// The name key used to match display tables to knobs: only 0-9, A-Z, a-z, lower-cased.
std::string name_key(std::string_view text);

}  // namespace quimbo::formats
