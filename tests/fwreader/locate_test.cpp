// The firmware code view (code windows, CALLP density, functions) and the chain ceiling
// search, on the assembled firmware images of tests/fixtures/fwcode and on hand-made images.
#include "fwreader/locate.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "firmware_builder.hpp"
#include "fwreader/tipa_image.hpp"
#include "shared_data.hpp"

namespace quimbo::fwreader {
namespace {

namespace fw = quimbo::test::fwcode;
using Function = std::pair<std::uint32_t, std::uint32_t>;

std::filesystem::path fixture(const std::string& name) {
  return quimbo::test::repo_fixtures_dir() / "fwcode" / name;
}
std::vector<std::uint8_t> image(const std::string& name) { return quimbo::test::read_file(fixture(name + ".tipa")); }

// Each line holds a hexadecimal address, a type column and a name, split at white space; a
// repeated name keeps its last address. A file that can't be opened gives an empty map, so the
// tests' at() calls throw instead of comparing with address 0.
std::map<std::string, std::uint32_t> symbols(const std::string& name) {
  std::ifstream in(fixture(name + ".syms"));
  std::map<std::string, std::uint32_t> out;
  std::string addr, type, sym;
  while (in >> addr >> type >> sym) out[sym] = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
  return out;
}

// Keeps the order of the segments, so the comparisons check order as well as membership.
std::vector<std::uint32_t> loads(const std::vector<formats::TipaSegment>& segments) {
  std::vector<std::uint32_t> out;
  for (const auto& s : segments) out.push_back(s.load_address);
  return out;
}

TEST(FirmwareCodeView, FixtureSegmentsAndFunctions) {
  const auto view = build_firmware_code(image("fw_one"));
  ASSERT_TRUE(view.has_value()) << view.error();
  const auto sym = symbols("fw_one");
  EXPECT_EQ(view->entry, sym.at("_start"));
  // The expected order is not by address: 0x11800000 stands before 0x10000000, so a view that
  // sorted its segments would fail here.
  EXPECT_EQ(loads(view->segments), (std::vector<std::uint32_t>{0x00800000, 0x00838000, 0x11800000, 0x10000000}));
  // .text by its CALLP density, .boot by the entry; .table has too few targets, .rodata lies
  // outside the code windows.
  EXPECT_EQ(loads(view->code_segments), (std::vector<std::uint32_t>{0x00800000, 0x00838000}));
  ASSERT_FALSE(view->records.empty());
  // The records of both code segments form one list in segment order. It starts at the first word
  // of .text and ends at 0x0083801C, the eighth word of .boot (0x1C / 4 = 7, counted from 0).
  EXPECT_EQ(view->records.front().pc, 0x00800000u);
  EXPECT_EQ(view->records.back().pc, 0x0083801Cu);

  // Functions run from one CALLP target to the next; main is the boot code's target.
  const char* starts[] = {"main", "f_cost", "f_reject", "f_limit", "f_table", "f_mix", "f_idle"};
  // The names above must stand in address order, because each range ends where the next name
  // starts. f_idle has no successor, so its range ends at 0x00801000.
  std::vector<Function> want;
  for (std::size_t i = 0; i < std::size(starts); ++i)
    want.emplace_back(sym.at(starts[i]), i + 1 < std::size(starts) ? sym.at(starts[i + 1]) : 0x00801000u);
  EXPECT_EQ(view->functions, want);
}

// The fourth byte is X, so the magic fails before anything else is read. Loading and building
// report an error, while the anchor search, for these bytes and for no bytes at all, just returns
// without a ceiling.
TEST(FirmwareCodeView, NotAnImage) {
  const std::vector<std::uint8_t> junk = {'T', 'I', 'P', 'X', 1, 2, 3};
  EXPECT_EQ(load_tipa_segment_map(junk).error(), "TIPA parse failed: parse error: not a TIPA image: no TIPA magic");
  EXPECT_FALSE(build_firmware_code(junk).has_value());
  EXPECT_FALSE(locate_firmware_anchors(junk).chain_ceiling.has_value());
  EXPECT_FALSE(locate_firmware_anchors({}).chain_ceiling.has_value());
}

TEST(FirmwareCodeView, CodeWindowBounds) {
  // The upper bounds belong to the windows: 0x00840000 is inside and the next word, 0x00840004, is
  // outside, while 0x007FFFFC is the word just below the first window.
  const std::pair<std::uint32_t, bool> cases[] = {
      {0x00800000, true},  {0x00840000, true},  {0x00840004, false}, {0x007FFFFC, false},
      {0x11800000, true},  {0x11840000, true},  {0x11840004, false}, {0xC0000000, true},
      {0xC0400000, true},  {0xC0400004, false}, {0x80000000, true},  {0x90000000, true},
      {0x90000004, false}, {0x10000000, false},
  };
  for (const auto& [load, code] : cases) {
    EXPECT_EQ(in_code_window(load), code) << std::hex << load;
    // A small segment that holds the entry is code exactly when it lies in a window.
    const auto view = build_firmware_code({fw::code_segment(load, {fw::nop(), fw::kReturn})}, load);
    // Two words without a CALLP can't pass by density, so the entry and the window decide alone.
    // The load address is what counts: the segment at 0x00840000 is code although its second word
    // lies past the bound.
    EXPECT_EQ(view.code_segments.size(), code ? 1u : 0u) << std::hex << load;
  }
}

TEST(FirmwareCodeView, CallDensity) {
  struct Case {
    std::uint32_t size, targets;
    bool code;
  };
  // The number of targets needed grows with the size: 4096 bytes need five, 10240 bytes need
  // eight. Below 2048 bytes even eight targets are not enough, while 2048 bytes pass with five.
  const Case cases[] = {
      {4096, 4, false}, {4096, 5, true}, {10240, 7, false}, {10240, 8, true},
      {2044, 8, false},  // shorter than 2 KiB
      {2048, 5, true},
  };
  const std::uint32_t load = 0xC0000000;
  for (const Case& c : cases) {
    const auto seg = fw::calling_segment(load, c.size, c.targets);
    // The entry lies far from the segment at 0xC0000000, so density is the one way for it to
    // become code.
    const auto view = build_firmware_code({seg}, 0x00800000);
    EXPECT_EQ(view.code_segments.size(), c.code ? 1u : 0u) << c.size << " bytes, " << c.targets << " targets";
    if (!c.code) {
      EXPECT_TRUE(view.records.empty());
      EXPECT_TRUE(view.functions.empty());
      continue;
    }
    // The targets stand 0x40 bytes apart from load + 0x100, so each function but the last is 0x40
    // long, and the last runs to the segment's end. With five targets in 4096 bytes it covers load
    // + 0x200 to load + 0x1000. The CALLP words before the first target belong to no function.
    ASSERT_EQ(view.functions.size(), c.targets);
    EXPECT_EQ(view.functions.front(), Function(load + 0x100, load + 0x140));
    EXPECT_EQ(view.functions.back(), Function(load + 0x100 + 0x40 * (c.targets - 1), load + c.size));
  }
  // Targets are counted once: a fifth CALLP (word 4, same fetch packet) to the first target
  // leaves four.
  auto seg = fw::calling_segment(load, 4096, 4);
  // A CALLP holds its distance from the start of its 32-byte fetch packet, not from its own
  // address. Words 0 and 4 share a packet, so the copied word still points to load + 0x100.
  for (int i = 0; i < 4; ++i) seg.bytes[16 + i] = seg.bytes[i];
  EXPECT_TRUE(build_firmware_code({seg}, 0).code_segments.empty());
  // A target outside the segment does not count either.
  seg = fw::calling_segment(load, 4096, 4);
  // The target is the first address after the 4096 bytes, which checks that the segment's end is
  // exclusive. It replaces the NOP in word 4, leaving four targets that count.
  const auto outside = fw::words_to_bytes({fw::callp(load + 16, load + 4096)});
  std::copy(outside.begin(), outside.end(), seg.bytes.begin() + 16);
  EXPECT_TRUE(build_firmware_code({seg}, 0).code_segments.empty());
  // The control case: with five distinct targets inside, the same size does become code, so the
  // two refusals above come from the repeated and the outside target.
  seg = fw::calling_segment(load, 4096, 5);
  EXPECT_EQ(build_firmware_code({seg}, 0).code_segments.size(), 1u);
}

TEST(FirmwareCodeView, OverlappingSegmentNeverBecomesCode) {
  // Six targets in 4096 bytes make this segment code by density, without the entry.
  const auto first = fw::calling_segment(0x00800000, 4096, 6);
  // Holds the entry and overlaps the first segment's last bytes.
  const auto late = fw::code_segment(0x00800FF8, {fw::callp(0x00800FF8, 0x00801000), fw::nop(), fw::kReturn});
  // The late segment starts 8 bytes before the first one's end at 0x00801000 and runs to
  // 0x00801004. Holding the entry would make it code if it did not overlap; it still stays in the
  // list of segments.
  const auto view = build_firmware_code({first, late}, 0x00800FF8);
  EXPECT_EQ(view.segments.size(), 2u);
  ASSERT_EQ(loads(view.code_segments), (std::vector<std::uint32_t>{0x00800000}));
  // The late segment's third word lies at 0x00801000, so a record at or above that address would
  // show that it was decoded. Its CALLP to the same address must not add a seventh function
  // either.
  for (const auto& r : view.records) EXPECT_LT(r.pc, 0x00801000u);
  EXPECT_EQ(view.functions.size(), 6u);
}

// ---- the ceiling -----------------------------------------------------------------------------

TEST(ChainCeiling, Fixtures) {
  // The float comparison can be exact, since the ceiling is taken from the constant's bits:
  // 0x42C80000 is 100.0.
  const auto one = locate_firmware_anchors(image("fw_one"));
  ASSERT_TRUE(one.chain_ceiling.has_value());
  EXPECT_EQ(*one.chain_ceiling, 100.0f);
  // Two summing functions with different ceilings: ambiguous. None: absent.
  EXPECT_FALSE(locate_firmware_anchors(image("fw_two")).chain_ceiling.has_value());
  EXPECT_FALSE(locate_firmware_anchors(image("fw_none")).chain_ceiling.has_value());

  // What the search saw: the ceiling and the qualifying compare without an ADDSP; the compares
  // of f_reject make no candidates.
  const auto sym = symbols("fw_one");
  const auto view = build_firmware_code(image("fw_one"));
  ASSERT_TRUE(view.has_value());
  // The second candidate, 0x41200000 or 10.0, has no ADDSP in its function. It is listed but does
  // not compete, which is why the ceiling above is still 100.0.
  EXPECT_EQ(ceiling_candidates(*view), (std::vector<CeilingCandidate>{
                                           {sym.at("f_cost") + 0x10, 0x42C80000, true},
                                           {sym.at("f_limit") + 0x08, 0x41200000, false},
                                       }));
  const auto two = build_firmware_code(image("fw_two"));
  ASSERT_TRUE(two.has_value());
  // Candidates are found here although no ceiling comes out, so its absence above means ambiguity
  // and not a search that saw nothing.
  EXPECT_EQ(ceiling_candidates(*two).size(), 3u);
}

TEST(ChainCeiling, DataSegmentIsNotSearched) {
  // With the entry moved into .table it becomes code, and its summing compare with 5.0 makes
  // the ceiling ambiguous.
  auto segments = load_tipa_segment_map(image("fw_one"));
  ASSERT_TRUE(segments.has_value());
  const auto view = build_firmware_code(*segments, 0x11800000);
  // Moving the entry takes .boot out of the code segments, because the entry was its sole claim;
  // .text stays by its density.
  EXPECT_EQ(loads(view.code_segments), (std::vector<std::uint32_t>{0x00800000, 0x11800000}));
  const auto candidates = ceiling_candidates(view);
  ASSERT_EQ(candidates.size(), 3u);
  // Candidates follow the order of the code segments, so the one from .table comes last. Its bits,
  // 0x40A00000, are 5.0, and with its ADDSP it competes with the 100.0 of f_cost.
  EXPECT_EQ(candidates[2].bits, 0x40A00000u);
  EXPECT_TRUE(candidates[2].has_addsp);
  EXPECT_FALSE(find_chain_ceiling(view).has_value());
}

// A one-segment image at 0xC0000000 holding the entry, built from WORDS.
std::optional<float> ceiling_of(const std::vector<std::uint32_t>& words) {
  // Goes the whole way from image bytes through parsing to the search. The entry equals the load
  // address, so these few words are code although they would fail the density rule.
  return locate_firmware_anchors(fw::tipa_image({fw::code_segment(0xC0000000, words)}, 0xC0000000)).chain_ceiling;
}

TEST(ChainCeiling, Patterns) {
  using namespace fw;
  // The high half of 10.0: MVK 0 clears the register and MVKH then sets the upper 16 bits, giving
  // 0x41200000.
  const std::uint32_t ten = 0x4120;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> words;
    std::optional<float> ceiling;
  };
  // The MVK may stand six records before the compare (words 0 and 6) but not seven (words 0 and
  // 7), and must come before the MVKH on the same register and side. The constant must be positive
  // and finite. These images have no CALLP, so a return ends a function, and an ADDSP behind it
  // does not count. Exactly one compare with an ADDSP in its function may remain: two are refused
  // even when both use 10.0.
  const Case cases[] = {
      {"MVK 0 / MVKH within three records, first operand",
       {addsp(4, 6, 4), mvk(7, 0), mvkh(7, ten), nop(), cmpgtsp(7, 4, 1), kReturn}, 10.0f},
      {"second operand, CMPLTSP", {mvk(8, 0), mvkh(8, 0x42C8), addsp(4, 6, 4), cmpltsp(4, 8, 1), kReturn}, 100.0f},
      {"MVK six records before", {mvk(7, 0), addsp(4, 6, 4), nop(), nop(), mvkh(7, ten), nop(), cmpgtsp(7, 4, 1), kReturn},
       10.0f},
      {"MVK seven records before",
       {mvk(7, 0), addsp(4, 6, 4), nop(), nop(), nop(), mvkh(7, ten), nop(), cmpgtsp(7, 4, 1), kReturn},
       std::nullopt},
      {"MVK after the MVKH", {addsp(4, 6, 4), mvkh(7, ten), mvk(7, 0), cmpgtsp(7, 4, 1), kReturn}, std::nullopt},
      {"MVK of another constant", {addsp(4, 6, 4), mvk(7, 1), mvkh(7, ten), cmpgtsp(7, 4, 1), kReturn}, std::nullopt},
      {"other side", {addsp(4, 6, 4), mvk(7, 0, 1), mvkh(7, ten, 1), cmpgtsp(7, 4, 1), kReturn}, std::nullopt},
      {"-1.0", {addsp(4, 6, 4), mvk(7, 0), mvkh(7, 0xBF80), cmpgtsp(7, 4, 1), kReturn}, std::nullopt},
      {"infinity", {addsp(4, 6, 4), mvk(7, 0), mvkh(7, 0x7F80), cmpgtsp(7, 4, 1), kReturn}, std::nullopt},
      {"NaN", {addsp(4, 6, 4), mvk(7, 0), mvkh(7, 0x7FC0), cmpgtsp(7, 4, 1), kReturn}, std::nullopt},
      {"zero", {addsp(4, 6, 4), mvk(7, 0), mvkh(7, 0), cmpgtsp(7, 4, 1), kReturn}, std::nullopt},
      {"smallest positive high half", {addsp(4, 6, 4), mvk(7, 0), mvkh(7, 1), cmpgtsp(7, 4, 1), kReturn},
       std::bit_cast<float>(0x00010000u)},
      {"no ADDSP in the function", {mvk(7, 0), mvkh(7, ten), cmpgtsp(7, 4, 1), kReturn, addsp(4, 6, 4), kReturn},
       std::nullopt},
      {"ADDSP after the compare, before the return", {mvk(7, 0), mvkh(7, ten), cmpgtsp(7, 4, 1), addsp(4, 6, 4), kReturn},
       10.0f},
      {"two compares in one function",
       {addsp(4, 6, 4), mvk(7, 0), mvkh(7, ten), cmpgtsp(7, 4, 1), cmpgtsp(7, 4, 2), kReturn}, std::nullopt},
      {"two summing functions",
       {addsp(4, 6, 4), mvk(7, 0), mvkh(7, ten), cmpgtsp(7, 4, 1), kReturn, addsp(4, 6, 4), mvk(7, 0), mvkh(7, 0x4000),
        cmpgtsp(7, 4, 1), kReturn},
       std::nullopt},
      {"one summing function, one without ADDSP",
       {addsp(4, 6, 4), mvk(7, 0), mvkh(7, ten), cmpgtsp(7, 4, 1), kReturn, mvk(7, 0), mvkh(7, 0x4000),
        cmpgtsp(7, 4, 1), kReturn},
       10.0f},
      {"compare as the first record", {cmpgtsp(7, 4, 1), addsp(4, 6, 4), kReturn}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ceiling_of(c.words), c.ceiling) << c.what;
}

}  // namespace
}  // namespace quimbo::fwreader
