// Real modules cut at every structural boundary and with their header, table, symbol and
// relocation fields overwritten: building the engine, loading a library and looking up the
// descriptor table and entry points answer with a value or an EngineError, within memory that
// the input justifies.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "../formats/module_layout.hpp"
#include "emu/engine/engine.hpp"
#include "emu/image/entry.hpp"
#include "allocation_probe.hpp"
#include "shared_data.hpp"

namespace qe = quimbo::emu;

using quimbo::test::g_largest;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  std::size_t errors = 0, built = 0;
};

// Builds what a module gives: the library image when it is one, else the engine (with LIBRARY)
// and its descriptor table and entry points.
void build_all(const Bytes& bytes, bool is_library, const qe::LibraryImage* library, Outcome& out) {
  g_largest = 0;
  bool ok;
  if (is_library) {
    const auto lib = qe::load_library_image(bytes);
    ok = lib.has_value();
    if (!ok) {
      EXPECT_FALSE(lib.error().text().empty());
    }
  } else {
    const auto e = qe::build_engine(bytes, library);
    ok = e.has_value();
    if (e) {
      const auto table = qe::read_dll_table(e->image);
      if (!table) {
        EXPECT_TRUE(table.error().text().starts_with("elf: descriptor table ")) << table.error().text();
      }
      (void)qe::dll_entry_points(e->image);
      (void)qe::resolve_init_entry(e->image);
      (void)qe::resolve_audio_entry(e->image);
      (void)qe::resolve_onf_entry(e->image);
    } else {
      EXPECT_FALSE(e.error().text().empty());
    }
  }
  // The object's bytes (kept a few times: reader, image, live copy), the capped zero fill of
  // its segments and the stack.
  const std::size_t bound = 128 * bytes.size() + quimbo::formats::kElfZeroFillLimit + (1u << 20);
  EXPECT_LE(g_largest.load(), bound) << "input of " << bytes.size() << " bytes";
  (ok ? out.built : out.errors)++;
}

}  // namespace

TEST(EngineRobustness, TruncatedAndDamagedRealModules) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const auto dir = quimbo::test::fixtures_dir();
  const auto library = qe::load_library_image(quimbo::test::read_file(dir / "zdl/CMN_DRV.ZDL"));
  ASSERT_TRUE(library);
  struct Module {
    const char* path;
    bool is_library;
  } modules[] = {{"zdl/BOOSTER.ZDL", false},         {"zdl/CMN_DRV.ZDL", true},
                 {"zdl/MS-60B/CMN_BASS.ZDL", true},  {"zdl/160_COMP.ZDL", false},
                 {"zd2/B1_FOUR/AC370_1U.ZD2", false}, {"zd2/G3n/AIR.ZD2", false}};
  // The sanitizer builds run one module of each kind (an effect, a library, a ZD2): all six take
  // them past the test's time limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::array<Module, 3> chosen{modules[0], modules[1], modules[5]};
#else
  const std::span<const Module> chosen(modules);
#endif
  for (const Module& m : chosen) {
    SCOPED_TRACE(m.path);
    const Bytes file = quimbo::test::read_file(dir / m.path);
    ASSERT_FALSE(file.empty());
    const qe::LibraryImage* lib = std::string_view(m.path).ends_with(".ZDL") ? &*library : nullptr;
    const quimbo::test::Layout l = quimbo::test::layout_of(file);
    Outcome cut, flip;
    quimbo::test::for_each_damaged(
        file, l, [&](const Bytes& b) { build_all(b, m.is_library, lib, cut); },
        [&](const Bytes& b) { build_all(b, m.is_library, lib, flip); });
    EXPECT_GT(cut.errors, 0u);
    EXPECT_GT(flip.errors, 0u);
    std::printf("%s: %zu cuts (%zu errors), %zu damaged (%zu errors)\n", m.path, cut.errors + cut.built, cut.errors,
                flip.errors + flip.built, flip.errors);
  }
}

// A descriptor table whose symbol claims more bytes than the image holds is an error that
// names it, not a knob count taken from the claim.
TEST(EngineRobustness, TableSizeIsCheckedAgainstTheImage) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  auto e = qe::build_engine(quimbo::test::read_file(quimbo::test::fixtures_dir() / "zdl/BOOSTER.ZDL"));
  ASSERT_TRUE(e);
  const auto table = qe::read_dll_table(e->image);
  ASSERT_TRUE(table && *table);
  for (auto& s : e->image.symbols) {
    if (s.name == (*table)->symbol) s.size = 0xFFFFFFF0;  // a multiple of 48
  }
  const auto damaged = qe::read_dll_table(e->image);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().text().starts_with("elf: descriptor table " + (*table)->symbol + " at 0x")) << damaged.error().text();
  EXPECT_NE(damaged.error().text().find("claims 4294967280 bytes but only"), std::string::npos);
  EXPECT_FALSE(qe::locate_dll_table(e->image));
  EXPECT_FALSE(qe::dll_entry_points(e->image).found);
}
