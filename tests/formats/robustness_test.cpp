// Real modules cut at every header and table boundary, and with bytes of their headers,
// lengths, offsets and symbol sizes overwritten: every reader must answer with a value or an
// error, within memory that the input justifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "formats/bitmap.hpp"
#include "formats/dll.hpp"
#include "formats/elf.hpp"
#include "formats/zd2.hpp"
#include "formats/zdl.hpp"
#include "module_layout.hpp"
#include "allocation_probe.hpp"
#include "shared_data.hpp"

namespace qf = quimbo::formats;

using quimbo::test::g_largest;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  std::size_t errors = 0, problems = 0, values = 0;
};

// Runs every reader entry point that applies to BYTES and checks the memory it took.
void read_all(const Bytes& bytes, Outcome& out) {
  g_largest = 0;
  bool error = false, problem = false;
  const bool zd2 = bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "ZDLF");
  if (zd2) {
    const auto h = qf::parse_zd2_header(bytes);
    error |= !h;
    if (h) (void)qf::read_zd2_info(bytes, *h);
    const auto t = qf::load_zd2(bytes);
    error |= !t;
    if (t) problem |= !t->problems.empty();
    if (t) (void)qf::trim_dummy_knobs(*t);
  } else {
    (void)qf::find_cabinet_chunk(bytes);
    const auto c = qf::load_zdl(bytes);
    error |= !c;
    if (c) problem |= !c->problems.empty();
    if (const auto h = qf::parse_zdl_header(bytes); h && h->elf_offset <= bytes.size()) {
      const auto elf = qf::parse_elf32(std::span(bytes).subspan(h->elf_offset));
      if (elf) {
        (void)qf::effect_type_image(*elf);
        const auto t = qf::find_dll_table(*elf);
        if (t) problem |= !t->problems.empty();
      }
    }
  }
  // Linear in the input (a record per table entry), plus the capped zero fill of segments.
  const std::size_t bound = 128 * bytes.size() + qf::kElfZeroFillLimit + (1u << 20);
  EXPECT_LE(g_largest.load(), bound) << "input of " << bytes.size() << " bytes";
  (error ? out.errors : problem ? out.problems : out.values)++;
}

}  // namespace

TEST(ReaderRobustness, TruncatedAndDamagedRealModules) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const char* modules[] = {"zdl/BOOSTER.ZDL", "zdl/CMN_DRV.ZDL", "zdl/MS-60B/CMN_BASS.ZDL", "zdl/160_COMP.ZDL",
                           "zd2/B1_FOUR/AC370_1U.ZD2", "zd2/G3n/AIR.ZD2"};
  for (const char* m : modules) {
    SCOPED_TRACE(m);
    const Bytes file = quimbo::test::read_file(quimbo::test::fixtures_dir() / m);
    ASSERT_FALSE(file.empty());
    const quimbo::test::Layout l = quimbo::test::layout_of(file);
    Outcome cut, flip;
    quimbo::test::for_each_damaged(
        file, l, [&](const Bytes& b) { read_all(b, cut); }, [&](const Bytes& b) { read_all(b, flip); });
    // Cut files never read as the whole module without a word.
    EXPECT_GT(cut.errors, 0u);
    EXPECT_GT(flip.errors + flip.problems, 0u);
    std::printf("%s: %zu cuts (%zu errors, %zu with problems), %zu damaged (%zu errors, %zu with problems)\n", m,
                cut.errors + cut.problems + cut.values, cut.errors, cut.problems, flip.errors + flip.problems + flip.values,
                flip.errors, flip.problems);
  }
}
