// fxinspect import ZIP... [--data DIR]: imports firmware-updater archives into the content store
// of a data folder (the application's own when --data is not given) and prints a summary of
// each package record. Exits 1 when any archive fails, after trying them all.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.hpp"
#include "import/store/content_store.hpp"
#include "import/updater_import.hpp"

namespace fxinspect {

namespace {

namespace fs = std::filesystem;
namespace qi = quimbo::import;

// Gives an optional content id as text for the summary. An id that is absent prints as "none", so
// a record without that part still fills its line.
std::string id_text(const std::optional<qi::ContentId>& id) { return id ? id->text() : "none"; }

void print_summary(const qi::StoredPackage& r) {
  std::printf("%s\n", r.original_name.c_str());
  std::printf("  source       %s\n", r.source.text().c_str());
  std::printf("  updater      %s\n", id_text(r.updater).c_str());
  // The temporary string behind c_str() lives until the end of the full printf statement, so the
  // pointer is still valid while it prints. Storing that pointer in a variable first would leave
  // it dangling.
  std::printf("  chain slots  %s\n", r.chain_slots ? std::to_string(*r.chain_slots).c_str() : "none");
  std::printf("  library      %s\n", id_text(r.library).c_str());
  std::printf("  world        %s\n", id_text(r.world).c_str());
  std::printf("  factory      %s\n", id_text(r.factory).c_str());
  std::printf("  zd2 bank     %s\n", id_text(r.zd2_bank).c_str());
  std::printf("  displays     %s\n", id_text(r.displays).c_str());
  std::printf("  effects      %zu\n", r.effects.size());
  for (const qi::StoredEffect& e : r.effects) std::printf("    %-14s %s\n", e.name.c_str(), e.id.text().c_str());
  std::printf("  problems     %zu\n", r.problems.size());
  for (const std::string& p : r.problems) std::printf("    %s\n", p.c_str());
}

}  // namespace

// Parses the arguments, opens the store once, then imports the archives in the order given. Status
// 2 means the call itself was unusable, 1 means the store or an archive failed.
int import(const Args& args) {
  std::vector<fs::path> archives;
  fs::path data;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data") {
      if (i + 1 == args.size()) {
        std::fprintf(stderr, "fxinspect import: --data needs a folder\n");
        return 2;
      }
      // Taking the value advances i, so the folder is not read again as an archive. If --data is
      // repeated, the last one counts.
      data = args[++i];
    } else {
      archives.emplace_back(args[i]);
    }
  }
  if (archives.empty()) {
    std::fprintf(stderr, "usage: fxinspect import ZIP... [--data DIR]\n");
    return 2;
  }
  // An empty path stands for "not given", so --data with an empty string falls back to the default
  // folder too. The default can itself be empty, hence the second check.
  if (data.empty()) data = qi::default_data_folder();
  if (data.empty()) {
    std::fprintf(stderr, "fxinspect import: no data folder (set HOME or XDG_DATA_HOME, or give --data)\n");
    return 2;
  }
  const fs::path store_path = qi::store_folder(data);
  const auto store = qi::open_store(store_path);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  std::printf("store %s\n", store_path.c_str());
  int status = 0;
  for (const fs::path& archive : archives) {
    std::FILE* f = std::fopen(archive.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "%s: %s\n", archive.c_str(), std::strerror(errno));
      // The failure is remembered but the loop goes on, so one unreadable archive does not keep
      // the later ones from being imported.
      status = 1;
      continue;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    const auto record = qi::import_updater_zip(store->path, bytes, archive.string(), qi::engine_display_routine());
    if (!record) {
      std::fprintf(stderr, "%s: %s\n", archive.c_str(), record.error().text().c_str());
      status = 1;
      continue;
    }
    print_summary(*record);
  }
  return status;
}

}  // namespace fxinspect
