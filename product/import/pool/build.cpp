/*
 * Derives the in-memory pool (catalogue, factory banks, firmware worlds and problem texts) from
 * the packages in the store. build_pool lists them, build_pool_from feeds them in order to one
 * PoolBuilder, and finish sorts and caps the result. Effects and factory blobs are recognised
 * across packages by content id, so the order of packages decides which one supplies an entry. A
 * blob that cannot be read or parsed becomes a problem text, and the build goes on with the rest.
 */
#include "import/pool/build.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "formats/bytes.hpp"
#include "formats/text.hpp"
#include "formats/zd2_patch.hpp"
#include "fwreader/budget.hpp"
#include "import/effect_file.hpp"
#include "import/pool/cache.hpp"
#include "import/pool/field_reads.hpp"
#include "import/store/content_store.hpp"

namespace quimbo::import {
namespace {

namespace fs = std::filesystem;

const char kNoDisplays[] = ": no derived displays, so knob values will read as bare numbers";
const char kNoWorld[] =
    ": no firmware image in this package, so its coefficient knobs (depth/rate/mix) will not respond. Re-import "
    "from the Zoom updater .zip, which carries the image; a loose effect file does not.";
const char kNotLoadable[] =
    " is not a loadable effect -- Quimbo reads .ZDL and .ZD2 files out of a Zoom updater .zip, and this is neither";
const char kUnknownPedal[] =
    ": its factory presets name a pedal this build does not recognise, so they are not offered. Its effects are "
    "unaffected.";
const char kNoUpdaterModel[] = ": cannot identify the updater model, so its pedal limits are unavailable";

// Counts the calls of load_effect_file, so modules it refuses count and repeated effects do not.
// It runs on across builds.
std::uint64_t g_modules_loaded = 0;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

using formats::upper_ascii;

std::string path_text(const fs::path& p) { return p.string(); }

// Knob display lists of one package: stored effect id text -> per knob, the texts of raw 0, 1...
using PackageDisplays = std::unordered_map<std::string, std::vector<std::vector<std::string>>>;

// Expects an object of effect ids, each with a list per knob, each of those a list of texts. The
// first misfit rejects the whole table, so a package gets all of its displays or none.
std::expected<PackageDisplays, std::string> decode_displays(std::span<const std::uint8_t> bytes) {
  // With byte_arrays on, an array of small integers has empty items, so the loops below go through
  // json::elements.
  auto doc = json::parse({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, {.byte_arrays = true});
  if (!doc) return std::unexpected(doc.error());
  if (doc->kind != json::Value::Kind::Object) return std::unexpected("invalid type: " + json::found(*doc) + ", expected a map");
  PackageDisplays out;
  for (const json::Member& member : doc->members) {
    const json::Value& lists = member.value;
    if (lists.kind != json::Value::Kind::Array) return std::unexpected("invalid type: " + json::found(lists) + ", expected a sequence");
    std::vector<std::vector<std::string>> knobs;
    // Two buffers are needed: the inner loop refills its own while the outer loop may still be
    // walking the other.
    std::vector<json::Value> scratch, inner;
    for (const json::Value& list : json::elements(lists, scratch)) {
      if (list.kind != json::Value::Kind::Array) return std::unexpected("invalid type: " + json::found(list) + ", expected a sequence");
      std::vector<std::string>& texts = knobs.emplace_back();
      for (const json::Value& t : json::elements(list, inner)) {
        auto s = json::read_string(t);
        if (!s) return std::unexpected(s.error());
        texts.push_back(std::move(*s));
      }
    }
    out[member.key] = std::move(knobs);  // a later repeat of the key wins
  }
  return out;
}

// The state of one build.
class PoolBuilder {
 public:
  PoolBuilder(const fs::path& store, std::size_t limit) : store_(store), limit_(limit) {}

  // Takes one package in a fixed order: the factory image first, because it may name the pedal,
  // then the world, whose model the banks need, and displays before the effects that use them. A
  // failed step leaves its result empty and the later steps run without it.
  void package(const StoredPackage& pkg) {
    const std::string& name = pkg.original_name;
    std::optional<formats::FactoryImage> image;
    if (pkg.factory) {
      auto bytes = read_blob(store_, *pkg.factory);
      if (!bytes) {
        problem(name + ": " + bytes.error().text());
      } else if (auto parsed = formats::parse_initial_flash_image(*bytes); !parsed) {
        problem(name + ": factory image: " + parsed.error().text());
      } else {
        image = std::move(*parsed);
      }
    }
    const Model package_model = guess_package_model(name, image ? &*image : nullptr);
    // The paths come from the ids alone, so effects keep them even when reading the blob fails
    // elsewhere.
    std::optional<std::string> world_path;
    std::optional<std::string> library_path;
    if (pkg.world) world_path = path_text(blob_path(store_, *pkg.world));
    if (pkg.library) library_path = path_text(blob_path(store_, *pkg.library));

    // Used for the factory banks; the effects are tagged with package_model, which does not take
    // the updater's bytes into account.
    const Model updater_model = derive_world(pkg, package_model);

    PackageDisplays displays;
    if (pkg.displays) {
      auto bytes = read_blob(store_, *pkg.displays);
      if (!bytes) {
        problem(name + ": " + bytes.error().text());
      } else if (auto table = decode_displays(*bytes); !table) {
        problem(name + ": decode displays: " + table.error());
      } else {
        displays = std::move(*table);
      }
    }
    // A package without effects has no knobs to suffer, so neither warning applies. Displays that
    // are present but unreadable were reported above.
    if (!pkg.effects.empty()) {
      if (!pkg.displays) problem(name + kNoDisplays);
      if (!world_path) problem(name + kNoWorld);
    }
    for (const std::string& text : pkg.problems) {
      if (!is_stale_zd2_problem(text)) problem(name + ": " + text);
    }
    for (const StoredEffect& effect : pkg.effects) {
      add_effect(effect, package_model, library_path, world_path, displays);
    }
    derive_factory_banks(pkg, image, updater_model);
  }

  // Call once, after the last package, since it moves the pool out. Banks are counted before they
  // are cut, so with a limit of 3 and 5 banks the text says 2 were left out.
  Pool finish() {
    if (dropped_entries_ != 0) {
      problem("the catalogue holds at most " + std::to_string(limit_) + " effects, so " +
              std::to_string(dropped_entries_) + " more were left out");
    }
    if (pool_.banks.size() > limit_) {
      problem("the pool holds at most " + std::to_string(limit_) + " factory banks, so " +
              std::to_string(pool_.banks.size() - limit_) + " more were left out");
    }
    // Reorders the entries, which makes the positions in catalog_index_ stale; no effect may be
    // added after this.
    std::stable_sort(pool_.catalog.entries.begin(), pool_.catalog.entries.end(),
                     [](const CatalogEntry& a, const CatalogEntry& b) {
                       if (a.name != b.name) return a.name < b.name;
                       return fs::path(a.path).compare(fs::path(b.path)) < 0;
                     });
    std::stable_sort(pool_.banks.begin(), pool_.banks.end(), [](const PatchBank& a, const PatchBank& b) {
      // Relies on every bank having a real model; both places that add one turn Model::None away.
      // Returning zb puts ZDL pedals ahead of ZD2 ones.
      const bool za = formats::model_info(a.model)->zd2 != 0;
      const bool zb = formats::model_info(b.model)->zd2 != 0;
      if (za != zb) return zb;
      const std::string_view ia = formats::model_id(a.model), ib = formats::model_id(b.model);
      if (ia != ib) return ia < ib;
      if (a.name != b.name) return a.name < b.name;
      return a.source < b.source;
    });
    // The banks beyond the cap are those that sort last; the problem above counted them.
    if (pool_.banks.size() > limit_) pool_.banks.resize(limit_);
    std::stable_sort(pool_.worlds.begin(), pool_.worlds.end(), [](const ImportedWorld& a, const ImportedWorld& b) {
      if (a.model != b.model) return a.model < b.model;
      if (a.firmware != b.firmware) return a.firmware < b.firmware;  // none first
      return a.source < b.source;
    });
    return std::move(pool_);
  }

 private:
  void problem(std::string text) { pool_.problems.push_back(std::move(text)); }

  // Returns the model to use for the factory banks and, when the updater can be read and a model
  // is known, adds a world. Without a readable updater the package's own guess is returned and no
  // world is added.
  Model derive_world(const StoredPackage& pkg, Model package_model) {
    if (!pkg.updater) return package_model;
    auto bytes = read_blob(store_, *pkg.updater);
    if (!bytes) {
      problem(pkg.original_name + ": " + bytes.error().text());
      return package_model;
    }
    const Model identified = formats::identify_model(*bytes);
    // What the updater's bytes say outranks the guess from names.
    const Model model = identified != Model::None ? identified : package_model;
    if (model == Model::None) {
      problem(pkg.original_name + kNoUpdaterModel);
      return model;
    }
    ImportedWorld world;
    world.source = pkg.source.text();
    world.original_name = pkg.original_name;
    world.model = model;
    if (auto token = updater_version_in_name(name_stem(pkg.original_name))) world.firmware = token->token;
    world.updater = path_text(blob_path(store_, *pkg.updater));
    if (pkg.world) world.image = path_text(blob_path(store_, *pkg.world));

    // The two budgets are independent: a failure in either is noted in the world's own problems,
    // and the world is still added with what could be worked out.
    if (auto bin = formats::parse_firmware_bin(*bytes); !bin) {
      world.problems.push_back("storage: " + bin.error().text());
    } else {
      world.budgets.storage = fwreader::storage_budget(*bin, *bytes);
    }
    std::optional<std::vector<std::uint8_t>> image;
    if (pkg.world) {
      auto read = read_blob(store_, *pkg.world);
      if (!read) {
        world.problems.push_back("chain image: " + read.error().text());
      } else {
        image = std::move(*read);
      }
    }
    // Stays empty when the image is absent or unreadable, and the chain budget is then asked for
    // without it.
    std::optional<formats::Bytes> image_view;
    if (image) image_view = formats::Bytes(*image);
    if (auto chain = fwreader::chain_budget(*bytes, model, pkg.chain_slots, image_view); !chain) {
      world.problems.push_back("chain: " + chain.error());
    } else {
      world.budgets.chain = *chain;
    }
    pool_.worlds.push_back(std::move(world));
    return model;
  }

  void add_effect(const StoredEffect& effect, Model package_model, const std::optional<std::string>& library,
                  const std::optional<std::string>& world, const PackageDisplays& displays) {
    // The first package to bring an effect supplies its library, world and displays; later ones
    // add just their model. This comes before the limit check, so a full catalogue still gathers
    // models.
    if (auto hit = catalog_index_.find(effect.id.text()); hit != catalog_index_.end()) {
      if (package_model != Model::None) pool_.catalog.entries[hit->second].models.insert(package_model);
      return;
    }
    // Tested before the blob is read, so effects beyond the limit cost no loading. finish reports
    // the count.
    if (pool_.catalog.entries.size() >= limit_) {
      ++dropped_entries_;
      return;
    }
    auto bytes = read_blob(store_, effect.id);
    if (!bytes) {
      problem(effect.name + ": " + bytes.error().text());
      return;
    }
    ++g_modules_loaded;
    // Given the effect's own name, because a module that names nothing is called after this path.
    // The blob path replaces it just below.
    std::optional<CatalogEntry> loaded = load_effect_file(effect.name, *bytes);
    if (!loaded) {
      problem(effect.name + kNotLoadable);
      return;
    }
    CatalogEntry& entry = *loaded;
    entry.path = path_text(blob_path(store_, effect.id));
    entry.library = library;
    entry.world = world;
    entry.also_at.clear();
    entry.also_ids.clear();
    entry.models.clear();
    if (package_model != Model::None) entry.models.insert(package_model);
    if (auto lists = displays.find(effect.id.text()); lists != displays.end()) {
      // The list may be longer or shorter than the module's knobs; what has no counterpart is
      // ignored.
      const std::size_t n = std::min(lists->second.size(), entry.knobs.size());
      for (std::size_t i = 0; i < n; ++i) {
        const std::vector<std::string>& texts = lists->second[i];
        // An empty list means no texts for this knob, so the display it was loaded with stays.
        if (texts.empty()) continue;
        // Raw values are 16 bits; a longer list would wrap its keys onto the first texts.
        const std::size_t kept = std::min(texts.size(), limit_);
        if (kept < texts.size()) {
          problem(effect.name + ": displays: knob " + std::to_string(i + 1) + " lists " + std::to_string(texts.size()) +
                  " texts, so only the first " + std::to_string(kept) + " are kept");
        }
        DisplayMap map;
        // Keys rise with j, so the hint at the end is right each time and no search is needed.
        for (std::size_t j = 0; j < kept; ++j) map.emplace_hint(map.end(), static_cast<std::uint16_t>(j), texts[j]);
        entry.knobs[i].display_map = std::move(map);
        // The texts start at raw value 0, so an offset from the module would shift them.
        entry.knobs[i].display_offset = 0;
      }
    }
    // The size before push_back is the index the new entry will get, so this line must come first.
    // An effect that failed to load is not indexed and is tried again if another package brings
    // it.
    catalog_index_.emplace(effect.id.text(), pool_.catalog.entries.size());
    pool_.catalog.entries.push_back(std::move(entry));
  }

  // Adds up to two banks, one from the factory image and one from the ZD2 bank. IMAGE is not const
  // because its patches are moved out.
  void derive_factory_banks(const StoredPackage& pkg, std::optional<formats::FactoryImage>& image, Model updater_model) {
    // The insert is part of the test: it marks the blob as handled and is false for a blob seen
    // before, so packages sharing an image yield one bank or one problem. An image without patches
    // is marked too, but passes silently.
    if (image && handled_blobs_.insert(pkg.factory->text()).second && !image->patches.empty()) {
      if (updater_model == Model::None) {
        problem(pkg.original_name + kUnknownPedal);
      } else {
        pool_.banks.push_back(PatchBank{pkg.source.text(), pkg.original_name, updater_model,
                                        ZdlPatches{std::move(image->patches)}});
      }
    }
    if (pkg.zd2_bank && handled_blobs_.insert(pkg.zd2_bank->text()).second) {
      auto bytes = read_blob(store_, *pkg.zd2_bank);
      if (!bytes) {
        problem(pkg.original_name + ": ZD2 factory bank: " + bytes.error().text());
        return;
      }
      const std::vector<formats::Zd2BankEntry> run = formats::parse_zd2_bank_run(*bytes, 0);
      // A bank is credited to a pedal only if all its patches carry the same word16. The empty
      // test comes first, as an empty run has no front to compare with.
      const bool one_word = !run.empty() && std::all_of(run.begin(), run.end(), [&](const formats::Zd2BankEntry& e) {
        return e.patch.word16 == run.front().patch.word16;
      });
      const Model model = one_word ? formats::model_from_bit(run.front().patch.word16) : Model::None;
      if (model == Model::None) {
        problem(pkg.original_name + kUnknownPedal);
        return;
      }
      // Patch positions are 16 bits wide where presets name them.
      const std::size_t kept = std::min(run.size(), limit_);
      if (kept < run.size()) {
        problem(pkg.original_name + ": ZD2 factory bank: only the first " + std::to_string(kept) + " of its " +
                std::to_string(run.size()) + " patches are offered");
      }
      Zd2Patches patches;
      patches.records.reserve(kept);
      for (std::size_t i = 0; i < kept; ++i) {
        const auto at = bytes->begin() + static_cast<std::ptrdiff_t>(run[i].offset);
        // Copies the raw slot, because bytes ends with this block while the bank lives on in the
        // pool.
        patches.records.emplace_back(at, at + static_cast<std::ptrdiff_t>(formats::kPtcfSlotBytes));
      }
      pool_.banks.push_back(PatchBank{pkg.source.text(), pkg.original_name, model, std::move(patches)});
    }
  }

  const fs::path& store_;
  Pool pool_;
  // Effect id text to position in the catalogue's entries; holds while entries are only appended.
  std::unordered_map<std::string, std::size_t> catalog_index_;
  // Ids of factory images and ZD2 banks already dealt with, whatever the outcome.
  std::set<std::string> handled_blobs_;
  std::size_t limit_;
  std::size_t dropped_entries_ = 0;
};

}  // namespace

std::uint64_t pool_modules_loaded() { return g_modules_loaded; }

// Finds the first token after a blank or underscore that has a dot inside and digits at both ends,
// with an optional v before it. "Pedal 2_v1.20" passes over "2", which has no dot, and gives
// "1.20" with the position of the underscore, 7, so cutting there removes the separator too.
// Starting at 1 leaves at least one character before the cut.
std::optional<VersionToken> updater_version_in_name(std::string_view name) {
  if (name.size() < 2) return std::nullopt;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] != ' ' && name[i] != '_') continue;
    std::size_t start = i + 1;
    if (start < name.size() && (name[start] == 'v' || name[start] == 'V')) ++start;
    std::size_t end = start;
    while (end < name.size() && (ascii_digit(name[end]) || name[end] == '.')) ++end;
    if (end == start) continue;
    const std::string_view token = name.substr(start, end - start);
    if (token.find('.') != std::string_view::npos && ascii_digit(token.front()) && ascii_digit(token.back())) {
      return VersionToken{i, std::string(token)};
    }
  }
  return std::nullopt;
}

// Cuts an ending made of letters alone, so "Pedal_v1.20.zip" loses ".zip" but "Pedal_v1.20" keeps
// its version whole. A name ending in a dot is returned unchanged.
std::string_view name_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return name;
  const std::string_view ext = name.substr(dot + 1);
  return std::all_of(ext.begin(), ext.end(), ascii_letter) ? name.substr(0, dot) : name;
}

// A name inside the image that is not blank decides alone, even if it matches no model. Otherwise
// the file name is peeled from the right: "Big_Pedal_Win_v1.20.zip" loses the ending, then the
// version, then "_Win", and "Big Pedal" is looked up. The order matters, as the platform suffix is
// recognised only at the end.
Model guess_package_model(std::string_view original_name, const formats::FactoryImage* image) {
  if (image && image->pedal_name) {
    const std::string text = formats::trim_white_space(image->pedal_name->text);
    if (!text.empty()) return formats::model_from_name(text);
  }
  std::string name(name_stem(original_name));
  if (auto token = updater_version_in_name(name)) name.resize(token->position);
  if (const std::size_t u = name.rfind('_'); u != std::string::npos && name.size() - u - 1 == 3) {
    const std::string tail = upper_ascii(std::string_view(name).substr(u + 1));
    if (tail == "WIN" || tail == "MAC") name.resize(u);
  }
  std::replace(name.begin(), name.end(), '_', ' ');
  return formats::model_from_name(name);
}

// Matches a stored problem that complains of a ZD2 file lacking the ZDL magic; package leaves such
// texts out. The extension may be in either case, the rest must match exactly.
bool is_stale_zd2_problem(std::string_view text) {
  return upper_ascii(text).find(".ZD2:") != std::string::npos &&
         text.find("not a ZDL: missing ZOOM EFFECT DLL magic") != std::string_view::npos;
}

Pool build_pool_from(const std::filesystem::path& store, const std::vector<StoredPackage>& packages,
                     std::size_t position_limit) {
  // The caller may lower the limit but not raise it above kMaxPoolPositions.
  PoolBuilder builder(store, std::min(position_limit, kMaxPoolPositions));
  for (const StoredPackage& pkg : packages) builder.package(pkg);
  return builder.finish();
}

LoadResult<Pool> build_pool(const std::filesystem::path& store) {
  auto packages = list_stored_packages(store);
  // Failing to list the packages is the one error returned to the caller; trouble within a package
  // ends up in the pool's problem texts or in those of its world.
  if (!packages) return std::unexpected(std::move(packages.error()));
  return build_pool_from(store, *packages);
}

}  // namespace quimbo::import
