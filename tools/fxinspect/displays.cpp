// fxinspect displays: derives the knob display texts of each module as the import does and
// prints one JSON line per module: "ok" or the derivation's error, the knobs, how many of them
// have a display routine, the values those routines rendered, the cycles and calls the
// derivation took, and (with --texts) every knob's texts. Modules run on parallel threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "emu/effect/displays.hpp"
#include "emu/image/library_path.hpp"
#include "module_files.hpp"

namespace fxinspect {

namespace {

namespace qe = quimbo::emu;
using Json = nlohmann::ordered_json;

Json display_report(const std::filesystem::path& file, bool with_texts) {
  Json out{{"file", file.string()}};
  const std::vector<unsigned char> bytes = Libraries::read_bytes(file);
  auto summaries = qe::display_summaries(bytes);
  if (!summaries) {
    out["status"] = "summary: " + summaries.error();
    return out;
  }
  std::size_t routines = 0, values = 0;
  for (const auto& k : *summaries) {
    if (k.firmware_rendered) {
      ++routines;
      values += std::size_t(k.max) + 1;
    }
  }
  out["knobs"] = summaries->size();
  out["knobs_with_routine"] = routines;
  const auto t0 = std::chrono::steady_clock::now();
  auto run = qe::derive_knob_displays(bytes, *summaries);
  out["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!run) {
    out["status"] = run.error().text();
    return out;
  }
  out["status"] = "ok";
  out["values"] = values;
  out["cycles"] = run->cycles;
  out["calls"] = run->calls;
  if (with_texts) {
    Json knobs = Json::array();
    for (std::size_t k = 0; k < run->texts.size(); ++k) {
      knobs.push_back(Json{{"name", (*summaries)[k].name}, {"texts", run->texts[k]}});
    }
    out["texts"] = knobs;
  }
  return out;
}

}  // namespace

int displays(const Args& args) {
  bool with_texts = false;
  std::vector<std::string> inputs;
  for (const std::string& a : args) {
    if (a == "--texts") with_texts = true;
    else inputs.push_back(a);
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: fxinspect displays [--texts] FILE|DIR...\n");
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& f : expand_modules(inputs)) {
    if (!qe::is_common_library(f)) files.push_back(f);
  }
  std::vector<std::string> lines(files.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) lines[i] = display_report(files[i], with_texts).dump();
  };
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  bool ok = true;
  for (const std::string& l : lines) {
    std::printf("%s\n", l.c_str());
    ok = ok && l.find("\"status\":\"ok\"") != std::string::npos;
  }
  return ok ? 0 : 1;
}

}  // namespace fxinspect
