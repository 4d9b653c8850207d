/*
 * Turns an updater archive into a stored record filed under the archive's own digest, so the same
 * bytes lead back to the same record. A readable record of the current schema ends the call early
 * unless its problems call for another import. Otherwise the archive is scanned, its parts become
 * blobs and their identities fill the record. The record is written last, so an import that fails
 * on the way is started over by the next call.
 */
#include "import/updater_import.hpp"

#include <algorithm>
#include <system_error>

#include "formats/text.hpp"
#include "import/archive/updater_scan.hpp"
#include "import/store/content_store.hpp"
#include "import/store/store_files.hpp"

namespace quimbo::import {

namespace fs = std::filesystem;

namespace {

using formats::upper_ascii;

// Records written while ZD2 modules were refused as ZDLs are imported again.
bool needs_reimport(const StoredPackage& record) {
  return std::any_of(record.problems.begin(), record.problems.end(), [](const std::string& p) {
    // Both texts must stand in the same problem. Only the extension is matched without regard to
    // case, so a module named a.zd2 counts too.
    return upper_ascii(p).find(".ZD2:") != std::string::npos &&
           p.find("not a ZDL: missing ZOOM EFFECT DLL magic") != std::string::npos;
  });
}

LoadResult<ContentId> put(const fs::path& store, ByteView bytes) { return put_blob(store, bytes); }

}  // namespace

std::string original_name_of(std::string_view source) {
  std::string_view last;
  std::size_t start = 0;
  // After a trailing separator start equals the size, where substr gives an empty piece that is
  // passed over: "a/b.zip/" splits into "a", "b.zip" and "", and "b.zip" is the result.
  while (start <= source.size()) {
    const std::size_t cut = source.find_first_of("/\\", start);
    const std::string_view piece = source.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (!piece.empty()) last = piece;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return std::string(last);
}

LoadResult<StoredPackage> import_updater_zip(const fs::path& store, ByteView archive, std::string_view source,
                                             const DisplayRoutine& routine) {
  StoredPackage record;
  record.schema = std::string(kStoreSchema);
  record.original_name = original_name_of(source);
  record.source = ContentId::of(archive);

  const fs::path package = package_path(store, record.source);
  std::error_code ec;
  if (fs::is_regular_file(fs::status(package, ec))) {
    auto text = detail::read_file_text(package);
    if (!text) return load_error("read " + package.string() + ": " + text.error().message);
    auto stored = read_stored_package(*text);
    if (!stored) return load_error(package.string() + ": " + stored.error());
    // Checked before the re-import test, so a record of another schema is refused and left in
    // place whatever its problems say.
    if (stored->schema != kStoreSchema) {
      return load_error(package.string() + ": written by a different build of Quimbo (store schema " + stored->schema +
                        ", this build wants " + std::string(kStoreSchema) + "); reset the store to re-import");
    }
    if (!needs_reimport(*stored)) return std::move(*stored);
  }

  auto scan = scan_updater_archive(archive);
  if (!scan) return std::unexpected(std::move(scan.error()));

  for (const auto& [name, bytes] : scan->block_files) {
    auto id = put(store, bytes);
    if (!id) return std::unexpected(std::move(id.error()));
    // Kinds are found by content, not by name: files with the same bytes share a kind, yet each
    // effect gets an entry under its own name. A file without a kind counts as Other and is kept
    // only as a blob.
    const auto kind = scan->block_kinds.find(*id);
    const ArchiveFileKind k = kind == scan->block_kinds.end() ? ArchiveFileKind::Other : kind->second;
    if (k == ArchiveFileKind::ZdlEffect || k == ArchiveFileKind::Zd2Effect) {
      record.effects.push_back(StoredEffect{*id, name});
    } else if (k == ArchiveFileKind::Library && !record.library) {
      record.library = *id;
    }
  }
  std::stable_sort(record.effects.begin(), record.effects.end(),
                   [](const StoredEffect& a, const StoredEffect& b) { return ByteOrder{}(a.name, b.name); });

  auto put_optional = [&](const auto& bytes, std::optional<ContentId>& into) -> LoadResult<void> {
    auto id = put(store, bytes);
    if (!id) return std::unexpected(std::move(id.error()));
    into = std::move(*id);
    return {};
  };
  if (scan->factory) {
    if (auto r = put_optional(scan->factory->image, record.factory); !r) return std::unexpected(std::move(r.error()));
  }
  if (scan->zd2_bank) {
    if (auto r = put_optional(*scan->zd2_bank, record.zd2_bank); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = put_optional(scan->firmware, record.updater); !r) return std::unexpected(std::move(r.error()));
  if (scan->world) {
    if (auto r = put_optional(*scan->world, record.world); !r) return std::unexpected(std::move(r.error()));
  }
  record.chain_slots = scan->chain_slots;
  // Set before the displays are derived, because that call is handed record.problems and a later
  // assignment would overwrite what it left there.
  record.problems = scan->problems;

  auto displays = derive_getstr_displays(store, record.effects, scan->block_files, record.problems, routine);
  if (!displays) return std::unexpected(std::move(displays.error()));
  record.displays = std::move(*displays);
  return write_stored_package(store, std::move(record));
}

}  // namespace quimbo::import
