// fxinspect engine: builds each module's engine and effect world as slot loading does and prints
// one JSON object per module: the status ("ok" or the error), the load bias, the entry points,
// the relocations by type, the host calls bound, the retargeted helpers, the symbols left
// undefined and the world's mappings. Exits non-zero when any module fails.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "engine_services.hpp"
#include "emu/engine/engine.hpp"
#include "emu/image/library_path.hpp"
#include "emu/effect/world.hpp"
#include "formats/text.hpp"
#include "module_files.hpp"

namespace fxinspect {

namespace {

namespace fs = std::filesystem;
namespace qe = quimbo::emu;
using Json = nlohmann::ordered_json;

using quimbo::formats::hex8;

// The relocation type is the index into the table, so the order of the names matters. Types from
// 11 up give null, and the caller then prints the number itself.
const char* reloc_name(std::uint8_t t) {
  static const char* kNames[] = {"NONE",    "ABS32",   "ABS16",   "ABS8",    "PCR_S21", "PCR_S12",
                                 "PCR_S10", "PCR_S7",  "ABS_S16", "ABS_L16", "ABS_H16"};
  return t < std::size(kNames) ? kNames[t] : nullptr;
}

// An absent entry point becomes JSON null, so its key still appears in the output.
Json entry_json(const std::optional<qe::EntryPoint>& e) {
  if (!e) return nullptr;
  return Json{{"label", e->label}, {"address", hex8(e->address)}};
}

// Builds the JSON object for one module. A failure before the world exists returns early, with the
// error in "status" and only the fields gathered so far. The flag ok is only ever cleared here,
// never set, so one failure among many modules survives to the exit code.
Json report(const fs::path& file, const std::optional<fs::path>& library_opt, Libraries& libs, ServiceTotals* services,
            bool& ok) {
  Json out{{"file", file.string()}};
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    out["status"] = "cannot read file";
    ok = false;
    return out;
  }
  // A library given on the command line wins over the one looked up for the module. When neither
  // exists, "library" is null and the world is built with a null library pointer.
  std::optional<fs::path> lib_path = library_opt;
  if (!lib_path) lib_path = qe::common_library_for(file);
  out["library"] = lib_path ? Json(lib_path->string()) : Json(nullptr);
  const qe::LibraryImage* lib = nullptr;
  if (lib_path) {
    const auto& l = libs.get(*lib_path);
    if (!l) {
      out["status"] = "library " + lib_path->filename().string() + ": " + l.error().text();
      ok = false;
      return out;
    }
    // The pointer is used after this block ends, so the image that libs hands out must stay in
    // place at least until the world is built.
    lib = &*l;
  }
  const std::vector<unsigned char> bytes = Libraries::read_bytes(file);
  auto world = qe::build_effect_world(bytes, lib);
  if (!world) {
    out["status"] = world.error().text();
    ok = false;
    return out;
  }
  const qe::Engine& e = world->engine;
  // Undefined symbols count as a failure but do not cut the report short: the remaining fields are
  // still filled in, and "undefined" lists the names.
  out["status"] = e.undefined.empty() ? "ok" : "unresolved symbols";
  if (!e.undefined.empty()) ok = false;
  out["flavour"] = world->flavour == qe::Flavour::Zd2 ? "ZD2" : "ZDL";
  out["load_bias"] = hex8(e.image.bias);
  out["entry"] = hex8(e.image.entry);
  out["entry_points"] = Json{{"init", entry_json(world->init)},
                             {"audio", entry_json(world->audio)},
                             {"onf", entry_json(world->onf)}};
  // Null means the module has no table, which differs from a table with zero knobs.
  out["knobs"] = world->table ? Json(world->table->knobs.size()) : Json(nullptr);
  std::map<std::string, std::size_t> by_type;
  // Counts only the first own_relocation_count entries; later ones in the same list are left out
  // of the totals. The map sorts the type names, so the output order does not depend on the order
  // of the relocations.
  for (std::size_t i = 0; i < e.own_relocation_count; ++i) {
    const std::uint8_t t = e.image.relocations[i].type;
    const char* n = reloc_name(t);
    ++by_type[n ? n : std::to_string(t)];
  }
  Json rel = Json::object();
  for (const auto& [k, v] : by_type) rel[k] = v;
  out["relocations"] = rel;
  out["to_stubs"] = e.stub_relocations;
  out["to_library"] = e.library_relocations;
  Json calls = Json::array();
  for (const qe::RtsNative& n : e.host_calls.entries) calls.push_back(Json{{"name", n.name}, {"stub", hex8(n.stub)}});
  out["host_calls"] = calls;
  Json rt = Json::array();
  for (const qe::RetargetedHelper& h : e.retargeted) rt.push_back(Json{{"name", h.name}, {"address", hex8(h.address)}});
  out["retargeted"] = rt;
  out["undefined"] = e.undefined;
  Json maps = Json::array();
  for (const quimbo::cpu::Mapping& m : e.memory.mappings()) {
    maps.push_back(Json{{"base", hex8(m.base)}, {"size", m.size()}, {"writable", m.writable}});
  }
  out["mappings"] = maps;
  Json aliases = Json::array();
  for (const quimbo::cpu::MemAlias& a : e.memory.aliases()) {
    aliases.push_back(Json{{"from", hex8(a.from)}, {"to", hex8(a.to)}, {"size", a.len}});
  }
  out["aliases"] = aliases;
  // The census takes the world by non-const reference, so it comes last, after the fields above
  // have been read from it.
  if (services != nullptr) out["service_census"] = services->add(file.string(), *world, ok);
  return out;
}

}  // namespace

// Options may stand anywhere among the inputs and apply to all modules, since the arguments are
// parsed in full before the first report. Returns 2 for bad usage, 1 when a module failed and 0
// otherwise.
int engine(const Args& args) {
  std::optional<fs::path> library;
  std::vector<std::string> inputs;
  bool services = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--library") {
      // Checked before the index moves on, so a trailing --library cannot read past the arguments.
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "fxinspect engine: --library needs a file\n");
        return 2;
      }
      library = args[++i];
    } else if (args[i] == "--services") {
      services = true;
    } else {
      inputs.push_back(args[i]);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: fxinspect engine [--library LIB] [--services] FILE|DIR...\n");
    return 2;
  }
  // Shared by all the reports, which run one after another on this thread.
  Libraries libs;
  bool ok = true;
  ServiceTotals totals;
  for (const fs::path& f : expand_modules(inputs)) {
    std::printf("%s\n", report(f, library, libs, services ? &totals : nullptr, ok).dump().c_str());
  }
  // The totals are complete only after the loop, so the summary is the last line, following one
  // line per module.
  if (services) std::printf("%s\n", totals.summary().dump().c_str());
  return ok ? 0 : 1;
}

}  // namespace fxinspect
