// fxinspect module: runs the effect module readers over files and prints, per file, one JSON
// object with what they found. Exits non-zero when any file fails to read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "catalog_json.hpp"
#include "formats/bitmap.hpp"
#include "formats/bytes.hpp"
#include "formats/dll.hpp"
#include "formats/elf.hpp"
#include "formats/model.hpp"
#include "formats/text.hpp"
#include "formats/zd2.hpp"
#include "formats/zdl.hpp"
#include "formats/zdl_validate.hpp"
#include "import/effect_file.hpp"
#include "module_files.hpp"

namespace fxinspect {

namespace {

namespace fs = std::filesystem;
namespace qf = quimbo::formats;
using Json = nlohmann::ordered_json;

std::string hex_text(std::uint64_t v) { return qf::hex(v); }

// A category whose name is empty becomes JSON null, so readers can tell "no category" from a
// category text.
Json category_json(qf::Category c) {
  const std::string_view name = qf::category_name(c);
  return name.empty() ? Json(nullptr) : Json(std::string(name));
}

Json counts_of(const qf::ElfFile& elf) {
  return Json{{"sections", elf.sections.size()},
              {"symbols", elf.symbols.size()},
              {"relocations", elf.relocations.size()},
              {"segments", elf.segments.size()}};
}

// Takes the partly filled object by value and returns it with the ZDL keys added after the ones
// already there. On a load failure it adds "error" and returns early; module() looks for that key
// to count the failure.
Json zdl_json(const fs::path& path, qf::Bytes bytes, Json out, std::vector<std::string>& problems) {
  auto census = qf::load_zdl(bytes);
  if (!census) {
    out["error"] = census.error().text();
    return out;
  }
  const auto header = qf::parse_zdl_header(bytes);
  const auto elf = qf::parse_elf32(bytes.subspan(header->elf_offset));
  const qf::ZdlCensus& c = *census;
  // The name falls back in order: the effect name, then the DLL name, then the file name without
  // its extension.
  std::string name = c.effect_name.value_or(c.dll_name.value_or(path.stem().string()));
  out["name"] = name;
  out["version"] = c.version;
  out["effect_id"] = c.effect_id ? Json(hex_text(*c.effect_id)) : Json(nullptr);
  out["category_code"] = hex_text(c.category_code);
  // The category code is split in two: the bits above the low byte are the family, the low byte is
  // the number. A code of 0x0305 gives family 3 and number 5.
  out["family"] = hex_text(c.category_code >> 8);
  out["category_number"] = c.category_code & 0xFF;
  out["category"] = category_json(quimbo::import::zdl_category(c.category_code));
  out["word40"] = hex_text(c.word40);
  out["dll_name"] = c.dll_name ? Json(*c.dll_name) : Json(nullptr);
  out["dll_symbol"] = c.dll_name ? Json("Dll_" + *c.dll_name) : Json(nullptr);
  out["table_symbol"] = c.table_symbol ? Json(*c.table_symbol) : Json(nullptr);
  out["table_era"] = c.table_symbol ? Json("narrow") : Json(nullptr);
  out["soname"] = c.soname ? Json(*c.soname) : Json(nullptr);
  out["library"] = qf::is_common_zdl_name(path.filename().string());
  out["cpu_cost"] = c.record_word40 ? Json(*c.record_word40) : Json(nullptr);
  out["entry_count"] = c.entry_count ? Json(*c.entry_count) : Json(nullptr);
  out["knob_entry_count"] = c.knob_entry_count ? Json(*c.knob_entry_count) : Json(nullptr);
  // The verdict's numeric value indexes this table, so the order of the texts must follow the
  // enumerators, and a new verdict needs a text here.
  static constexpr const char* kVerdicts[] = {"consistent", "inconsistent", "absent"};
  out["size_check"] = kVerdicts[static_cast<int>(c.size_check.verdict)];
  out["elf_identity"] = c.elf_identity;
  out["elf_offset"] = c.elf_offset;
  out["block_count"] = c.block_count;
  out["edit_symbols"] = c.edit_symbol_count;
  out["pic_effect_type_symbols"] = c.pic_effect_type_count;
  const auto image = qf::effect_type_image(*elf);
  out["effect_type_image_entries"] = image ? Json(image->entries) : Json(nullptr);
  Json knobs = Json::array();
  for (const qf::KnobSummary& k : c.knobs) {
    knobs.push_back(Json{{"name", k.name},
                         {"max", k.max},
                         {"default", k.default_value},
                         {"pedal_max", k.pedal_max},
                         {"numeric_max", k.numeric_max},
                         {"pedal", k.pedal},
                         {"tempo", k.tempo},
                         {"firmware_rendered", k.firmware_rendered},
                         {"enum", k.enum_texts}});
  }
  out["knobs"] = std::move(knobs);
  out["counts"] = counts_of(*elf);
  problems.insert(problems.end(), c.problems.begin(), c.problems.end());
  // Unlike the optional values above, which are written as null when absent, the "cabinet" key is
  // left out when the file has no such chunk.
  if (const auto cab = qf::find_cabinet_chunk(bytes)) {
    out["cabinet"] = Json{{"tag", qf::tag_text(cab->tag)}, {"names", cab->names}, {"payload", cab->payload.size()}};
  }
  return out;
}

// The ZD2 counterpart of zdl_json, with the same contract: the object comes in by value, "error"
// marks a failure, and the table's problems are appended to the caller's list.
Json zd2_json(const fs::path& path, qf::Bytes bytes, Json out, std::vector<std::string>& problems) {
  auto header = qf::parse_zd2_header(bytes);
  auto table = qf::load_zd2(bytes);
  // Both readers run before the check, and when both fail the header's error is the one reported.
  if (!header || !table) {
    out["error"] = !header ? header.error().text() : table.error().text();
    return out;
  }
  const auto data = qf::find_chunk(*header, qf::chunk_tag("DATA"));
  const auto elf = qf::parse_elf32(bytes.subspan(data->data_offset, data->length));
  // The header's name is tried first with its white space trimmed, then the printable part of the
  // table's name, then the file name without its extension. A name made of blanks trims to empty
  // and so falls through.
  std::string name = qf::trim_white_space(header->name);
  if (name.empty()) name = qf::printable_ascii_text(table->name);
  if (name.empty()) name = path.stem().string();
  out["name"] = name;
  out["version"] = header->short_text;  // the text at 0x59 holds the module's version
  out["effect_id"] = hex_text(header->effect_id);
  out["family"] = hex_text(header->family);
  Json chunks = Json::array();
  for (const qf::Chunk& c : header->chunks) chunks.push_back(qf::tag_text(c.tag));
  out["chunks"] = std::move(chunks);
  const auto info = qf::read_zd2_info(bytes, *header);
  const std::string category_text = info ? qf::trim_white_space(info->category_name) : std::string();
  // A missing info block gives null here, while a block with a blank category name gives an empty
  // string.
  out["category_text"] = info ? Json(category_text) : Json(nullptr);
  out["category"] = category_json(info ? qf::category_from_name(category_text) : qf::Category::None);
  out["cpu_cost"] = info && info->cpu_cost ? Json(*info->cpu_cost) : Json(nullptr);
  out["table_name"] = table->name;
  out["table_symbol"] = table->symbol;
  out["table_era"] = table->wide ? "wide" : "narrow";
  // The count of used knobs does not shorten the list below. Entries from that index on are still
  // printed but marked as trimmed: with 7 used out of 9 in the table, indexes 7 and 8 carry
  // "trimmed": true.
  const std::size_t used = qf::trim_dummy_knobs(*table);
  out["knobs_used"] = used;
  Json knobs = Json::array();
  for (std::size_t i = 0; i < table->knobs.size(); ++i) {
    const qf::DllKnob& k = table->knobs[i];
    knobs.push_back(Json{{"name", k.name},
                         {"max", k.max_word},
                         {"default", k.default_word},
                         {"pedal_max", k.pedal_max_word},
                         {"numeric_max", k.numeric_max_word},
                         {"role", qf::knob_role_text(qf::knob_role(k.flags))},
                         {"flags", hex_text(k.flags)},
                         {"getstr", hex_text(k.getstr)},
                         {"trimmed", i >= used}});
  }
  out["knobs"] = std::move(knobs);
  out["soname"] = elf->soname ? Json(*elf->soname) : Json(nullptr);
  const auto image = qf::effect_type_image(*elf);
  out["effect_type_image_entries"] = image ? Json(image->entries) : Json(nullptr);
  out["counts"] = counts_of(*elf);
  problems.insert(problems.end(), table->problems.begin(), table->problems.end());
  return out;
}

}  // namespace

// Handles the files one after another and prints one line for each, even for one that cannot be
// opened or read, so the output lines match the expanded file list. The exit status is 1 if at
// least one failed.
int module(const Args& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: fxinspect module FILE|DIR...\n");
    return 2;
  }
  int failures = 0;
  for (const fs::path& path : expand_modules(args)) {
    std::ifstream in(path, std::ios::binary);
    Json out;
    out["file"] = path.string();
    if (!in) {
      out["error"] = "cannot open file";
      ++failures;
      // An indent of -1 keeps the object on one line. The replace handler matters because names
      // come from binary files: with the default handler, dump throws on text that is not valid
      // UTF-8.
      std::printf("%s\n", out.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
      continue;
    }
    // Stream buffer iterators copy the raw bytes; formatted extraction would skip white space and
    // damage the data.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The length test comes first so that a file shorter than four bytes is not indexed past its
    // end. Whatever lacks the ZDLF mark goes to the ZDL reader, whatever its file extension says.
    const bool zd2 = bytes.size() >= 4 && bytes[0] == 'Z' && bytes[1] == 'D' && bytes[2] == 'L' && bytes[3] == 'F';
    out["format"] = zd2 ? "ZD2" : "ZDL";
    out["size"] = bytes.size();
    out["hash"] = qf::content_sha256_hex(bytes);
    std::vector<std::string> problems;
    // The object is moved into the reader and replaced by its result. Since the JSON type keeps
    // insertion order, file, format, size and hash stay at the front of the line.
    out = zd2 ? zd2_json(path, bytes, std::move(out), problems) : zdl_json(path, bytes, std::move(out), problems);
    if (out.contains("error")) ++failures;
    out["problems"] = problems;
    // The catalogue entry that effect loading makes of the file (null when it makes none).
    const auto entry = quimbo::import::load_effect_file(path.string(), bytes);
    out["catalog"] = entry ? catalog_entry_json(*entry) : Json(nullptr);
    std::printf("%s\n", out.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace fxinspect
