// The pages driven through the real App frame by frame: Patch with its rows, knobs and
// footswitch, Add effect over a catalogue of a few hundred entries, Presets from a synthetic
// store's factory banks, Settings (tempo, pedal list, support pages, clearing the data behind a
// confirmation) and the welcome screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/documents.hpp"
#include "app/pages/pages.hpp"
#include "app_fakes.hpp"
#include "import/pool/build.hpp"
#include "import/pool_synthetic_store.hpp"
#include "ui/headless.hpp"

namespace {

using namespace quimbo::app;
using quimbo::ui::DrawnItem;
using quimbo::ui::Headless;
using quimbo::ui::ItemKind;
namespace fs = std::filesystem;
namespace qi = quimbo::import;

// Owns one App with its fake world and drives it a frame at a time. A test changes the app's state
// or sends mouse and key input, runs a frame, then looks at what that frame drew. Input goes
// through the global ImGui IO. The data home is declared first, so it exists before the app and
// outlives it.
struct Harness {
  fake::DataHome home;
  fake::World world;
  Headless ui;
  std::unique_ptr<App> app;

  explicit Harness(Services s) { app = app_new(std::move(s), std::nullopt); }
  Harness() : Harness(Services{}) {
    // The fakes are members and so can't be used in the delegating constructor's arguments. The
    // app made with empty services is replaced here, once world exists.
    app = app_new(world.services(), std::nullopt);
  }
  std::function<void()> body() {
    // The closure holds this, so a Harness must stay at its address while a body is in use.
    return [this] { app_update(*app); };
  }
  void frame() { ui.frame(body()); }
  // Hands LIB to the app as a finished import. The first frame lets the app take the outcome, the
  // second draws PAGE, so on return the drawn items are those of PAGE.
  void install(Library lib, Page page) {
    world.import->message = ImportOutcome{std::move(lib), 1, false, false};
    frame();
    app->screen = page;
    frame();
  }
  bool drew(const std::string& t) const { return ui.find(t) != nullptr; }
  static ImVec2 centre(const DrawnItem& i) { return {(i.min.x + i.max.x) / 2, (i.min.y + i.max.y) / 2}; }
  void click_at(ImVec2 at) { ui.click(at, body()); }
  void click(const std::string& text) {
    const DrawnItem* i = ui.find(text);
    // ASSERT leaves just this helper: a test goes on after a missing text, with the failure
    // recorded and no click made.
    ASSERT_NE(i, nullptr) << "nothing drawn as " << text;
    click_at(centre(*i));
  }
  // An empty TEXT matches the kind alone. The items are copied, so their positions can still be
  // used after later frames, unlike the pointer from ui.find. Results keep drawing order, which is
  // why index 0 is the topmost row on the Patch page.
  std::vector<DrawnItem> of_kind(ItemKind k, const std::string& text = "") const {
    std::vector<DrawnItem> out;
    for (const auto& i : ui.items())
      if (i.kind == k && (text.empty() || i.text == text)) out.push_back(i);
    return out;
  }
  // Holds the primary button over AT, moves by (DX, DY) and lets go.
  void drag(ImVec2 at, float dx, float dy) {
    // A frame runs after every step because ImGui compares input between frames: the pointer must
    // hover before the press, and the movement must come while the button is held.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MousePos = {at.x + dx, at.y + dy};
    frame();
    io.MouseDown[0] = false;
    frame();
  }
  void type(const std::string& text) {
    for (char c : text) {
      // One character per frame, sent to whatever has the focus, so a text box must be clicked
      // first. The cast keeps a char above 127 from turning negative.
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
      frame();
    }
  }
  std::string read(const fs::path& rel) const {
    // REL is relative to the app's data folder. A file that can't be opened reads as an empty
    // string.
    std::ifstream in(home.wip / rel);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// A knob with default 1. Passing nullopt as MAX makes one without a maximum, which the value text
// and the preset conversion treat differently.
qi::Knob knob(const std::string& name, std::optional<std::uint16_t> max, qi::KnobRole role = qi::KnobRole::normal) {
  qi::Knob k;
  k.name = name;
  k.max = max;
  k.default_value = 1;
  k.role = role;
  return k;
}

// ZD2 picks the effect format of the entry; the name and the knobs are then replaced. The position
// in the catalogue, not the hash, is what a rack row refers to.
qi::CatalogEntry effect(const std::string& hash, const std::string& name, std::vector<qi::Knob> knobs, bool zd2 = false) {
  qi::CatalogEntry e = fake::entry(hash, zd2);
  e.name = name;
  e.knobs = std::move(knobs);
  return e;
}

// ---- Patch page ---------------------------------------------------------------------------

TEST(AppPages, PatchRowsButtonsAndTheirRequests) {
  Harness h;
  Library lib;
  for (const auto& [hash, n] : {std::pair{"aaaaaaaaaaaa", "Comp"}, {"bbbbbbbbbbbb", "Drive"}, {"cccccccccccc", "Delay"}})
    lib.catalog.push_back(effect(hash, n, {knob("Level", 100), knob("Tone", 100)}));
  h.install(lib, Page::Patch);
  EXPECT_TRUE(h.drew("No effects"));
  // Index 99 lies outside the three-entry catalogue, yet the insert succeeds. The rack therefore
  // has four rows while the page draws three, and the checks below keep the two counts apart.
  for (std::uint64_t i : {0, 1, 2, 99}) ASSERT_TRUE(rack_insert(h.app->rack, i, 1, {10, 20}));
  h.frame();
  for (const char* n : {"Comp", "Drive", "Delay", "Volume", "100", "Level", "Tone"}) EXPECT_TRUE(h.drew(n)) << n;
  EXPECT_EQ(h.of_kind(ItemKind::Icon, "check").size(), 3u);  // the row outside the catalogue is left out
  const auto ups = h.of_kind(ItemKind::Icon, "up"), downs = h.of_kind(ItemKind::Icon, "down");
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_FALSE(ups[0].enabled);
  EXPECT_TRUE(ups[1].enabled);
  EXPECT_TRUE(downs[2].enabled);  // the rack's last position is the missing effect's

  // The revision counts changes: the click on the inactive arrow must leave it alone, and one move
  // must raise it by exactly one.
  const std::uint64_t rev = h.app->revision;
  h.click_at(Harness::centre(ups[0]));  // inactive: nothing
  EXPECT_EQ(h.app->revision, rev);
  // The second row's arrow swaps rack positions 0 and 1, turning 0, 1, 2, 99 into 1, 0, 2, 99.
  h.click_at(Harness::centre(h.of_kind(ItemKind::Icon, "up")[1]));
  std::vector<std::uint64_t> order;
  for (const auto& r : h.app->rack) order.push_back(r.effect_index);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 0, 2, 99}));
  EXPECT_EQ(h.app->revision, rev + 1);
  // Three rows come back from four, since the row with index 99 has no catalogue entry to be
  // restored to.
  EXPECT_EQ(restore_patch(h.home.wip, h.app->library->catalog).rack.size(), 3u);  // saved

  // After the move the first tick belongs to Drive, effect 1, at rack position 0.
  h.click_at(Harness::centre(h.of_kind(ItemKind::Icon, "check")[0]));
  EXPECT_FALSE(h.app->rack[0].enabled);
  h.frame();
  EXPECT_EQ(h.of_kind(ItemKind::Icon, "blank").size(), 1u);
  EXPECT_TRUE(h.drew("Drive"));  // still in place, knobs still shown
  EXPECT_EQ(h.of_kind(ItemKind::Knob, "Level").size(), 3u);

  // The second bin belongs to effect 0, now at position 1. Removing it leaves 1, 2, 99, so the
  // undrawn row survives edits of its neighbours.
  h.click_at(Harness::centre(h.of_kind(ItemKind::Icon, "trash")[1]));
  order.clear();
  for (const auto& r : h.app->rack) order.push_back(r.effect_index);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 99}));
  EXPECT_EQ(h.app->screen, Page::Patch);
  EXPECT_TRUE(h.app->status.idle());
}

TEST(AppPages, PatchKnobsVolumeAndValueText) {
  Harness h;
  h.install(fake::library({effect("aaaaaaaaaaaa", "Comp", {knob("Level", 100)})}), Page::Patch);
  ASSERT_TRUE(rack_insert(h.app->rack, 0, 1, {50}));
  h.frame();
  ASSERT_TRUE(h.drew("50"));
  // Up is negative y. Sixteen pixels on this 0 to 100 knob add 10, taking 50 to exactly 60, and
  // the same value must reach the saved patch.
  h.drag(Harness::centre(h.of_kind(ItemKind::Knob, "Level")[0]), 0, -16);
  EXPECT_EQ(h.app->rack[0].knobs[0], 60.0f);
  EXPECT_TRUE(h.drew("60"));
  EXPECT_EQ(restore_patch(h.home.wip, h.app->library->catalog).rack.at(0).knobs, std::vector<float>{60});

  // The volume knob stops at 120; the number beside it follows in the same frame.
  h.drag(Harness::centre(h.of_kind(ItemKind::Knob, "Volume")[0]), 0, -200);
  // The volume starts at 100, and 200 pixels upwards would carry it well past the end.
  EXPECT_EQ(h.app->volume_percent, 120);
  EXPECT_TRUE(h.drew("120"));
}

TEST(AppPages, KnobValueTexts) {
  qi::Knob k = knob("k", 60);
  k.default_value.reset();
  auto text = [](qi::Knob kk, float v) { return knob_value_text(kk, v); };
  qi::Knob both = k;
  both.display_map = {{3, "Fast"}};
  both.enum_texts = {"a", "b", "c", "d"};
  // The value 3 has a text in both tables, "Fast" and "d", and the display map wins. The value 1
  // is missing from the map, so it falls through to the enum texts, where index 1 is "b".
  EXPECT_EQ(text(both, 3), "Fast");
  EXPECT_EQ(text(both, 1), "b");
  qi::Knob tempo = k;
  tempo.tempo = true;
  // A tempo knob without texts reads one higher than its value here, 4 as 5.
  EXPECT_EQ(text(tempo, 4), "5");
  qi::Knob notes = k;
  notes.numeric_max = 50;
  notes.display_offset = 3;
  // Above numeric_max the text is the excess, 57 - 50 = 7, without the offset. At numeric_max
  // itself the offset still applies, 50 + 3 = 53.
  EXPECT_EQ(text(notes, 57), "7");
  EXPECT_EQ(text(notes, 50), "53");
  qi::Knob neg = k;
  neg.display_offset = -10;
  EXPECT_EQ(text(neg, 0), "-10");
  EXPECT_EQ(text(neg, 0.4f), "-10");
  // Without a maximum the text is limited to 100, although preset_of passes such a knob's value
  // through unchanged.
  EXPECT_EQ(text(knob("k", std::nullopt), 150), "100");  // clamped to the range
  // NaN has a defined text, so a bad value can't reach the screen as "nan".
  EXPECT_EQ(text(k, std::nanf("")), "0");
  EXPECT_EQ(text(k, 2.5f), "3");  // halves away from zero
}

TEST(AppPages, FootswitchShowsOneBankAtATime) {
  using R = qi::KnobRole;
  Harness h;
  // Bank A and bank B hold one knob each, so the switch at index 0 chooses between indexes 1 and
  // 2. Mix has no bank role and stays visible in both positions.
  const qi::CatalogEntry banks = effect("aaaaaaaaaaaa", "Dual",
      {knob("Bank", 1, R::footswitchState), knob("A-Gain", 10, R::bankA), knob("B-Gain", 10, R::bankB), knob("Mix", 10)});
  // One bank A knob stands against no bank B knob.
  const qi::CatalogEntry uneven = effect("bbbbbbbbbbbb", "Odd",
      {knob("Sw", 1, R::footswitchState), knob("A-Only", 10, R::bankA), knob("Tail", 10, R::footswitchAction)});
  h.install(fake::library({banks, uneven}), Page::Patch);
  ASSERT_TRUE(rack_insert(h.app->rack, 0, 1, {0.7f, 1, 2, 3}));
  ASSERT_TRUE(rack_insert(h.app->rack, 1, 1, {1, 4, 5}));
  // Taken after the inserts, so that just the write made while drawing is counted.
  const std::uint64_t rev = h.app->revision;
  h.frame();
  // 0.7 counts as on and is written back as 1, which is a change.
  EXPECT_EQ(h.app->rack[0].knobs[0], 1.0f);
  // The increase is one, not two: the second effect's switch already holds 1 and needs no write.
  EXPECT_EQ(h.app->revision, rev + 1);
  EXPECT_TRUE(h.drew("B-Gain"));
  EXPECT_FALSE(h.drew("A-Gain"));
  EXPECT_TRUE(h.drew("Mix"));
  EXPECT_FALSE(h.of_kind(ItemKind::Knob, "Bank").size());
  // Banks of unequal length count as none: everything but the footswitch knob is shown.
  EXPECT_TRUE(h.drew("A-Only"));
  EXPECT_TRUE(h.drew("Tail"));
  EXPECT_EQ(h.of_kind(ItemKind::Knob, "Sw").size(), 0u);

  // The toggle's text is the number of the shown bank, 1 for state 0 and 2 for state 1. Both
  // switches are on, so both rows draw "2", the uneven effect included.
  const auto toggles = h.of_kind(ItemKind::Toggle, "2");
  ASSERT_EQ(toggles.size(), 2u);
  EXPECT_TRUE(toggles[0].selected);
  // The click flips the first switch from 1 to 0. The next frame shows bank A and a single toggle
  // reading "1".
  h.click_at(Harness::centre(toggles[0]));
  EXPECT_EQ(h.app->rack[0].knobs[0], 0.0f);
  h.frame();
  EXPECT_TRUE(h.drew("A-Gain"));
  EXPECT_FALSE(h.drew("B-Gain"));
  EXPECT_EQ(h.of_kind(ItemKind::Toggle, "1").size(), 1u);
}

// ---- Add effect page ------------------------------------------------------------------------

// 300 entries: names cycle through six words, categories through five, models through four
// ZDL and two ZD2 pedals; entries 0 and 1 are listed for two pedals.
Library big_library() {
  static const char* const kWords[] = {"Chorus", "Drive", "Delay", "Reverb", "Comp", "Flanger"};
  static const qi::Category kCats[] = {qi::Category::Mod, qi::Category::Drv, qi::Category::Dly, qi::Category::Rev,
                                       qi::Category::Dyn};
  static const qi::Model kZdl[] = {qi::Model::G1on, qi::Model::Ms50G, qi::Model::B1on, qi::Model::Ms70Cdr};
  static const qi::Model kZd2[] = {qi::Model::G1Four, qi::Model::G3n};
  Library lib;
  for (int i = 0; i < 300; ++i) {
    char hash[16];
    // Twelve hex digits and the terminator fit in 16 bytes, and the counter makes every hash
    // different.
    std::snprintf(hash, sizeof hash, "%012x", i);
    // Every third entry is ZD2, giving 100 against 200 ZDL. As the words repeat every six, the ZD2
    // entries are just those named Delay or Flanger, and a Chorus is ZDL.
    const bool zd2 = i % 3 == 2;
    qi::CatalogEntry e = effect(hash, std::string(kWords[i % 6]) + " " + std::to_string(i), {knob("Level", 100)}, zd2);
    e.category = kCats[i % 5];
    e.models = {zd2 ? kZd2[i % 2] : kZdl[i % 4]};
    lib.catalog.push_back(std::move(e));
  }
  // Given here as Ms50G then G1on, while the page labels this entry "(G1on, MS-50G)".
  lib.catalog[0].models = {qi::Model::Ms50G, qi::Model::G1on};
  return lib;
}

// Counts by a plain scan of the catalogue, giving the filter tests an expected number that doesn't
// come from the page's own filter.
std::size_t brute_force(const Library& lib, const std::function<bool(const qi::CatalogEntry&)>& keep) {
  return static_cast<std::size_t>(std::count_if(lib.catalog.begin(), lib.catalog.end(), keep));
}

TEST(AppPages, AddEffectFiltersByNameCategoryAndModel) {
  Harness h;
  // The test keeps its own copy, because picker_matches holds indexes into the catalogue and the
  // checks look them up here.
  const Library lib = big_library();
  h.install(lib, Page::AddEffect);
  for (const char* t : {"Model", "Type", "Name", "All", "ZDL", "ZD2", "G1on", "G3n", "DYN", "MOD", "REV"})
    EXPECT_TRUE(h.drew(t)) << t;
  // With an empty rack neither format is fixed yet, which is the value 2; a ZDL effect in the rack
  // makes it 0 and takes the ZD2 choices away.
  EXPECT_EQ(h.app->patch_kind, 2);
  EXPECT_FALSE(h.drew("(ZD2 effects not available in ZDL patch)"));
  EXPECT_EQ(h.app->picker_matches.size(), 300u);
  EXPECT_TRUE(h.drew("Chorus 0 (G1on, MS-50G)"));  // both models, in model-id order
  const auto rows = h.of_kind(ItemKind::Row);
  EXPECT_LT(rows.size(), 60u);  // only the rows in view are drawn

  // Typing: spaces around and capitals find the trimmed lower-case text.
  h.click_at(Harness::centre(h.of_kind(ItemKind::TextBox)[0]));
  h.type(" CHOrus 1");
  h.frame();
  // The text is stored as typed, leading space and capitals included; trimming and lower-casing
  // affect the comparison alone.
  EXPECT_EQ(h.app->picker_text, " CHOrus 1");
  // A prefix test. It accepts numbers that merely begin with 1: 12, 18 and the multiples of six
  // from 102 to 198, 19 entries altogether.
  auto chorus1 = [](const qi::CatalogEntry& e) { return e.name.rfind("Chorus 1", 0) == 0; };
  EXPECT_EQ(h.app->picker_matches.size(), brute_force(lib, chorus1));
  EXPECT_FALSE(h.app->picker_matches.empty());

  // Category, then model; a category that no longer occurs falls back to All.
  h.click("MOD");
  EXPECT_EQ(h.app->picker_category, 5);
  EXPECT_EQ(h.app->picker_matches.size(),
            brute_force(lib, [&](const auto& e) { return chorus1(e) && e.category == qi::Category::Mod; }));
  h.click("G3n");
  // Choosing a pedal also sets the format to that pedal's, here 1 for ZD2.
  EXPECT_EQ(h.app->picker_kind, 1);
  EXPECT_EQ(h.app->picker_model, static_cast<std::uint8_t>(qi::Model::G3n));
  h.frame();
  EXPECT_FALSE(h.drew("Chorus 0 (G1on, MS-50G)"));
  for (const auto& i : h.app->picker_matches) {
    EXPECT_TRUE(lib.catalog[i].models.contains(qi::Model::G3n));
    EXPECT_EQ(lib.catalog[i].id.format(), qi::EffectFormat::Zd2);
  }

  // Nothing passes: the notice, nothing clickable.
  h.type("zzz");
  h.frame();
  EXPECT_TRUE(h.app->picker_matches.empty());
  ASSERT_TRUE(h.drew("No effect matches the filter"));
  EXPECT_FALSE(h.ui.find("No effect matches the filter")->enabled);
}

TEST(AppPages, AddEffectKeyboardAndAddingAnEffect) {
  Harness h;
  const Library lib = big_library();
  h.install(lib, Page::AddEffect);
  // Keyboard: focus the Type column's All row, move down one row and activate it.
  DrawnItem all_type{};
  // "All" is drawn in the Model column as well. The wanted row is the one whose left edge lines up
  // with DYN.
  for (const auto& r : h.of_kind(ItemKind::Row, "All"))
    if (r.min.x == h.ui.find("DYN")->min.x) all_type = r;
  h.click_at(Harness::centre(all_type));
  h.ui.press(ImGuiKey_DownArrow, h.body());
  h.ui.press(ImGuiKey_Space, h.body());
  EXPECT_EQ(h.app->picker_category, 0);  // DYN, the first present category
  h.click_at(Harness::centre(all_type));
  // 16 stands for no category filter, while 0 is a real category, so zero can't be used to mean
  // "none".
  EXPECT_EQ(h.app->picker_category, 16);

  Rack before = h.app->rack;
  // An index into the catalogue, not a position in the list. The label clicked below carries two
  // pedal names, which fits entry 0 alone.
  const std::uint64_t first = h.app->picker_matches.at(0);
  h.click(lib.catalog[first].name + " (G1on, MS-50G)");
  ASSERT_EQ(h.app->rack.size(), 1u);
  EXPECT_EQ(h.app->rack[0].effect_index, first);
  EXPECT_EQ(h.app->rack[0].knobs, knob_initial_values(lib.catalog[first].knobs));
  EXPECT_EQ(h.app->rack[0].cost_weight, 1.0);
  EXPECT_TRUE(h.app->rack[0].enabled);
  // One click inserts the effect, saves the patch, returns to Patch and starts the preparation.
  // The rack from before the click and the page to return to are kept in the status, which is what
  // a failed preparation needs in order to undo the choice.
  EXPECT_EQ(h.app->screen, Page::Patch);
  EXPECT_EQ(h.app->status.busy_kind, BusyKind::PreparingEffect);
  EXPECT_EQ(h.app->status.return_to, Page::AddEffect);
  EXPECT_EQ(h.app->status.saved_rack, before);
  ASSERT_EQ(h.world.warm_items.back().size(), 1u);
  EXPECT_EQ(h.world.warm_items.back()[0].index, first);
  EXPECT_EQ(restore_patch(h.home.wip, lib.catalog).rack.size(), 1u);
  // A default report means success, so the rack stays as it is and the status becomes idle.
  h.world.warm->message = WarmReport{};
  h.frame();
  h.frame();
  EXPECT_TRUE(h.app->status.idle());

  // The patch is ZDL now: only ZDL is offered, with the note; All keeps the format at ZDL.
  h.app->screen = Page::AddEffect;
  h.frame();
  EXPECT_EQ(h.app->patch_kind, 0);
  EXPECT_TRUE(h.drew("(ZD2 effects not available in ZDL patch)"));
  EXPECT_FALSE(h.drew("G3n"));
  h.click("All");
  EXPECT_EQ(h.app->picker_kind, 0);
  for (const auto& i : h.app->picker_matches) EXPECT_EQ(lib.catalog[i].id.format(), qi::EffectFormat::Zdl);

  // Six rows: only "Patch full".
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rack_insert(h.app->rack, 0, 1, {1}));
  h.frame();
  // The five inserts bring the rack from one row to six. The notice then replaces the lists, so
  // the Type heading is gone too.
  EXPECT_TRUE(h.drew("Patch full"));
  EXPECT_FALSE(h.drew("Type"));
}

// ---- Presets page -------------------------------------------------------------------------

TEST(AppPages, PresetsLoadAFactoryBankIntoTheRack) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  Harness h;
  const auto synthetic = quimbo::test::pool::make_synthetic_store(h.home.root / "bank-store");
  Library lib = library_of_pool(qi::build_pool(synthetic.store).value());
  // The test later reads presets[0], so a short list must stop it here.
  ASSERT_GE(lib.presets.size(), 3u);
  h.install(lib, Page::Presets);
  for (const char* t : {"Model", "Name", "Comp (G1on)", "Aco (G1 FOUR)", "ZDL", "ZD2"}) EXPECT_TRUE(h.drew(t)) << t;

  // The name filter ignores case but is not trimmed.
  h.app->presets_text = " comp";
  h.frame();
  EXPECT_FALSE(h.drew("Comp (G1on)"));
  h.app->presets_text = "COMP";
  h.frame();
  EXPECT_TRUE(h.drew("Comp (G1on)"));
  EXPECT_FALSE(h.drew("Aco (G1 FOUR)"));
  h.app->presets_text.clear();
  h.click("G1 FOUR");
  // As on the Add effect page, choosing a pedal sets its format too, 1 for ZD2.
  EXPECT_EQ(h.app->presets_kind, 1);
  h.frame();
  EXPECT_TRUE(h.drew("Aco"));  // with a model selected no model name follows
  EXPECT_FALSE(h.drew("Comp"));
  h.click("All");
  // With kind 2 and model 15 no pedal is selected, which brings the pedal name back into the "Comp
  // (G1on)" label clicked below.
  h.app->presets_kind = 2;
  h.app->presets_model = 15;
  h.frame();

  // The expected rows come from the same conversion the page uses, so this test is about what the
  // page does with them; the clamping has its own test below.
  const Preset want = preset_of(lib.presets[0], lib.catalog);
  ASSERT_TRUE(rack_insert(h.app->rack, 1, 1, {1, 2}));
  // The rack holds a row before the choice, so the later rollback can be told from simply emptying
  // the rack.
  const Rack before = h.app->rack;
  h.click("Comp (G1on)");
  // The preset replaces the rack instead of adding to it, and brings its own volume.
  EXPECT_EQ(h.app->rack, want.rows);
  EXPECT_EQ(h.app->volume_percent, 90);
  EXPECT_EQ(h.app->screen, Page::Patch);
  EXPECT_EQ(h.app->status.busy_kind, BusyKind::PreparingPreset);
  EXPECT_EQ(h.app->status.return_to, Page::Presets);
  EXPECT_EQ(h.app->status.saved_rack, before);
  ASSERT_EQ(h.world.warm_items.back().size(), 1u);
  EXPECT_EQ(h.world.warm_items.back()[0].entry.name, lib.catalog[want.rows[0].effect_index].name);
  // The new patch is already on disk while the preparation is still running, before its outcome is
  // known.
  const RestoredPatch saved = restore_patch(h.home.wip, lib.catalog);
  EXPECT_EQ(saved.volume, 90);
  EXPECT_EQ(saved.rack, want.rows);

  // The preparation fails: the rack before the choice comes back and Presets is shown again.
  h.world.warm->message = WarmReport{1, false};
  h.frame();
  h.frame();
  EXPECT_EQ(h.app->rack, before);
  EXPECT_EQ(h.app->screen, Page::Presets);
}

TEST(AppPages, PresetKnobValuesAboveTheKnobsMaximumAreClamped) {
  std::vector<qi::CatalogEntry> catalog = {effect("aaaaaaaaaaaa", "Comp", {knob("Level", 100), knob("Free", std::nullopt)})};
  qi::FactoryPreset p;
  p.name = "Loud";
  p.model = qi::Model::G1Four;
  p.volume = 127;
  // The second row points at index 9 of a one-entry catalogue, so there are no knobs to take
  // limits from.
  p.rack = {qi::PresetRow{{150, 300}, 0, 2.5, true}, qi::PresetRow{{7}, 9, 1.0, false}};
  const Preset got = preset_of(p, catalog);
  ASSERT_EQ(got.rows.size(), 2u);
  // 150 comes down to Level's maximum of 100.
  EXPECT_EQ(got.rows[0].knobs, (std::vector<float>{100, 300}));  // a knob without max is left alone
  EXPECT_EQ(got.rows[0].cost_weight, 2.5);
  EXPECT_TRUE(got.rows[0].enabled);
  EXPECT_EQ(got.rows[1].knobs, std::vector<float>{7});  // outside the catalogue: kept as it is
  EXPECT_EQ(got.model, static_cast<std::uint8_t>(qi::Model::G1Four));
  // The conversion leaves the volume alone, even above the 120 where the volume knob stops.
  EXPECT_EQ(got.volume, 127);
}

// ---- Settings page and the welcome screen -------------------------------------------------

TEST(AppPages, SettingsTempoRunsTheChangeSequenceAndIsSaved) {
  fake::DataHome home;
  // The settings file must exist before app_new, so this test sets up its parts by hand; Harness
  // creates its app in the constructor.
  home.write("settings.json", R"({"schema":"quimbo-wip-settings-1","tempo_bpm":300})");
  fake::World world;
  Headless ui;
  auto app = app_new(world.services(), std::nullopt);
  auto frame = [&] { ui.frame([&] { app_update(*app); }); };
  world.import->message = ImportOutcome{fake::library({fake::entry("aaaaaaaaaaaa")}), 1, false, false};
  frame();
  // Loading accepts 300 unchanged. The limit of 240 is applied when the Settings page is drawn.
  EXPECT_EQ(app->tempo_bpm, 300u);
  const std::uint64_t rev = app->revision;
  app->screen = Page::Settings;
  frame();
  EXPECT_EQ(app->tempo_bpm, 240u);  // shown at the knob's end, and so taken over
  EXPECT_EQ(app->revision, rev + 1);
  EXPECT_TRUE(app->needs_render);
  std::ifstream in(home.wip / "settings.json");
  // The whole file is compared, including the two-space indent and the absence of a final newline.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"schema\": \"quimbo-wip-settings-1\",\n  \"tempo_bpm\": 240\n}");
  frame();
  EXPECT_NE(ui.find("240 BPM"), nullptr);
  EXPECT_EQ(app->revision, rev + 1);  // a tempo in range is left alone

  app->tempo_bpm = 100;
  frame();
  const DrawnItem* k = nullptr;
  for (const auto& i : ui.items())
    if (i.kind == ItemKind::Knob && i.text == "Tempo") k = &i;
  ASSERT_NE(k, nullptr);
  // The centre is worked out before the next frame, because K points into the item list of the
  // frame just drawn.
  const ImVec2 at = {(k->min.x + k->max.x) / 2, (k->min.y + k->max.y) / 2};
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = at;
  frame();
  io.MouseDown[0] = true;
  frame();
  // One pixel upwards is enough for one BPM, from 100 to 101.
  io.MousePos = {at.x, at.y - 1};
  frame();
  io.MouseDown[0] = false;
  frame();
  EXPECT_EQ(app->tempo_bpm, 101u);
  EXPECT_EQ(load_settings(home.wip), 101u);
  EXPECT_NE(ui.find("101 BPM"), nullptr);
  bool build = false;
  // True if some drawn text begins with "Build: "; what follows is not checked.
  for (const auto& t : ui.texts()) build |= t.rfind("Build: ", 0) == 0;
  EXPECT_TRUE(build);
}

TEST(AppPages, TheNewTempoReachesTheNextRender) {
  Harness h;
  h.install(fake::library({fake::entry("aaaaaaaaaaaa")}), Page::Settings);
  ASSERT_TRUE(rack_insert(h.app->rack, 0, 1, {50}));
  h.app->input_clip = std::vector<float>{0.5f, 0.5f};
  h.app->tempo_bpm = 300;  // out of range: the page's first frame brings it to 240
  // Starts a render at 300 before the page has had a frame in which to correct the tempo.
  run_change(*h.app, false);
  h.frame();
  // The render started before the page was drawn is told to cancel; once it has gone the next
  // one is built at the new tempo.
  ASSERT_EQ(h.world.render_tempos, std::vector<std::uint32_t>{300});
  EXPECT_TRUE(h.world.render->cancelled);
  // The cancel flag is just a request. The app waits for the worker's own result before starting
  // another render, so the two never overlap and the list ends as 300, 240.
  h.world.render->message = RenderResult{.cancelled = true};
  h.frame();
  EXPECT_EQ(h.world.render_tempos, (std::vector<std::uint32_t>{300, 240}));
}

TEST(AppPages, WithoutALibraryPresetsShowsEmptyListsAndTheOtherPagesNothing) {
  Harness h;
  // An outcome without a library: the app has no catalogue, and the pages must cope with that.
  h.world.import->message = ImportOutcome{std::nullopt, 1, false, false};
  h.frame();
  h.app->screen = Page::Presets;
  h.frame();
  for (const char* t : {"Model", "Name", "Filter"}) EXPECT_TRUE(h.drew(t)) << t;
  EXPECT_TRUE(h.of_kind(ItemKind::Row).size() == 4u);  // the four tabs, no list rows
  h.app->screen = Page::AddEffect;
  h.frame();
  EXPECT_FALSE(h.drew("Type"));
  EXPECT_FALSE(h.drew("Patch full"));
  h.app->screen = Page::Patch;
  h.frame();
  EXPECT_FALSE(h.drew("No effects"));
  EXPECT_FALSE(h.drew("Volume"));
}

// The item drawn on the same row as the model name TEXT, right of it.
const DrawnItem* beside(const Headless& ui, const std::string& text) {
  // Finds the tick or button that belongs to a model name. Vertical overlap is enough to count as
  // the same row, since a button and its label can differ in height. The first match in drawing
  // order is returned, as a pointer into the current frame's items.
  const DrawnItem* name = ui.find(text);
  if (!name) return nullptr;
  for (const auto& i : ui.items())
    if ((i.kind == ItemKind::Button || i.kind == ItemKind::Icon) && i.min.x > name->min.x && i.min.y <= name->max.y &&
        i.max.y >= name->min.y)
      return &i;
  return nullptr;
}

TEST(AppPages, ModelListMarksImportedModelsAndDownloadOpensTheSupportPage) {
  Harness h;
  qi::CatalogEntry only = fake::entry("aaaaaaaaaaaa", true);
  only.models = {qi::Model::B1Four};
  h.install(fake::library({only}), Page::Settings);
  EXPECT_EQ(h.of_kind(ItemKind::Icon, "check").size(), 1u);
  // Fifteen models are listed: the imported one has a tick and the other 14 a button.
  EXPECT_EQ(h.of_kind(ItemKind::Button, "Download").size(), 14u);
  ASSERT_NE(beside(h.ui, "B1 FOUR"), nullptr);
  EXPECT_EQ(beside(h.ui, "B1 FOUR")->text, "check");
  EXPECT_EQ(beside(h.ui, "B1X FOUR")->text, "Download");

  // A stand-in xdg-open on PATH records the address it was given.
  const fs::path bin = h.home.root / "bin", record = h.home.root / "opened.txt";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    // The address goes to a .part file that is then renamed, so the record appears complete or not
    // at all, and the wait below can't read half of it.
    script << "#!/bin/sh\nprintf '%s' \"$1\" > " << record.string() << ".part && mv " << record.string() << ".part "
           << record.string() << "\n";
  }
  // Without the execute permission the script would be passed over in the PATH search.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  h.click_at(Harness::centre(*beside(h.ui, "G3Xn")));
  // The opener runs as a separate process, so the test polls for up to two seconds (200 times 10
  // ms). PATH is put back only afterwards, or the script might not be found.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::setenv("PATH", saved_path.c_str(), 1);
  std::ifstream in(record);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "https://zoomcorp.com/en/us/multi-effects/guitar-effects/g3n-g3xn/g3ng3xn-support/");
  // Some models share one support page: 7 with 8, 10 with 11 and 12 with 13, while 9 has another
  // page than 7.
  EXPECT_EQ(support_page_url(7), support_page_url(8));
  EXPECT_EQ(support_page_url(10), support_page_url(11));
  EXPECT_EQ(support_page_url(12), support_page_url(13));
  EXPECT_NE(support_page_url(9), support_page_url(7));
}

TEST(AppPages, ClearAppDataAsksFirstWithCancelAsTheDefault) {
  Harness h;
  h.install(fake::library({fake::entry("aaaaaaaaaaaa")}), Page::Settings);
  ASSERT_TRUE(rack_insert(h.app->rack, 0, 1, {1}));
  // A mix of files that clearing removes and two, native/code.bin and other.txt, that it must
  // leave.
  for (const char* f : {"store/blobs/x", "patch.json", "settings.json", "palette.json", "native/code.bin", "other.txt"})
    h.home.write(f, "x");
  // Tempo and filter text are moved off their defaults, so that the reset to 100 and to empty can
  // be seen.
  h.app->tempo_bpm = 150;
  h.app->presets_text = "abc";
  h.frame();
  // Looks at the disk and the app's state each time it is called, and is used after every way of
  // leaving the question without confirming.
  auto untouched = [&] {
    return fs::exists(h.home.wip / "store" / "blobs" / "x") && fs::exists(h.home.wip / "patch.json") &&
           h.app->library.has_value() && h.app->screen == Page::Settings;
  };

  h.click("Clear app data");
  h.frame();
  EXPECT_TRUE(h.drew("Clear app data?"));
  EXPECT_TRUE(h.drew(clear_app_data_question(*h.app)));
  EXPECT_NE(clear_app_data_question(*h.app).find(h.home.wip.string()), std::string::npos);
  EXPECT_TRUE(untouched());
  h.ui.press(ImGuiKey_Escape, h.body());
  h.frame();
  EXPECT_FALSE(h.drew("Clear app data?"));
  EXPECT_TRUE(untouched());

  h.click("Clear app data");
  h.frame();
  h.ui.press(ImGuiKey_Space, h.body());  // activates the focused default, Cancel
  h.frame();
  EXPECT_FALSE(h.drew("Clear app data?"));
  EXPECT_TRUE(untouched());

  h.click("Clear app data");
  h.frame();
  h.click("Cancel");
  h.frame();
  EXPECT_TRUE(untouched());

  h.click("Clear app data");
  h.frame();
  // The checks follow without another frame, so the clearing is finished by the time the click
  // returns.
  h.click("Remove");
  for (const char* f : {"store/blobs/x", "patch.json", "settings.json", "palette.json"})
    EXPECT_FALSE(fs::exists(h.home.wip / f)) << f;
  EXPECT_TRUE(fs::exists(h.home.wip / "native" / "code.bin"));
  EXPECT_TRUE(fs::exists(h.home.wip / "other.txt"));
  // The store is available again after its blobs are gone, so a new import can follow without a
  // restart.
  EXPECT_TRUE(h.app->store.has_value());
  EXPECT_FALSE(h.app->library);
  EXPECT_TRUE(h.app->rack.empty());
  EXPECT_TRUE(h.app->preset_list.empty());
  EXPECT_EQ(h.app->tempo_bpm, 100u);
  EXPECT_TRUE(h.app->presets_text.empty());
  EXPECT_FALSE(h.app->screen);
  // The revision starts again from zero, so a number remembered from before the clearing can't be
  // compared with later ones.
  EXPECT_EQ(h.app->revision, 0u);
  h.frame();
  EXPECT_TRUE(h.drew("Welcome to Quimbo"));
  // No model is imported any more, so each of the fifteen has its button.
  EXPECT_EQ(h.of_kind(ItemKind::Button, "Download").size(), 15u);
  EXPECT_FALSE(h.drew("Settings"));
}

TEST(AppPages, ClearAppDataWaitsForTheWorkersAndRefusesAnUnexpectedFolder) {
  Harness h;
  h.install(fake::library({fake::entry("aaaaaaaaaaaa")}), Page::Settings);
  h.home.write("patch.json", "x");
  h.app->queued_imports.push_back("/tmp/u.zip");  // an import starts and runs
  h.frame();
  ASSERT_TRUE(h.app->import_job);
  // Cancelling only asks. The job remains until its outcome arrives, and until then the button is
  // drawn but inactive, because a running import could still write into the folder.
  h.app->import_job->cancel();  // its screen steps aside while it winds down; the page shows
  h.frame();
  ASSERT_NE(h.ui.find("Clear app data"), nullptr);
  EXPECT_FALSE(h.ui.find("Clear app data")->enabled);
  h.click("Clear app data");
  h.frame();
  EXPECT_FALSE(h.drew("Clear app data?"));
  EXPECT_TRUE(fs::exists(h.home.wip / "patch.json"));
  // The cancelled import's outcome carries no library. It ends the job, and the library already
  // loaded stays, as checked further down.
  h.world.import->message = ImportOutcome{std::nullopt, 0, true, false};
  h.frame();
  h.frame();
  EXPECT_TRUE(h.ui.find("Clear app data")->enabled);

  // The data folder must end in Quimbo/WIP, case counting.
  const fs::path odd = h.home.root / "quimbo" / "WIP";
  fs::create_directories(odd / "store");
  h.app->data_dir = odd;
  // Called directly, without the page and its question, so the folder check must hold on its own.
  // A refusal leaves both the folder and the loaded library as they were.
  const auto refused = clear_app_data(*h.app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to clear an unexpected application-data directory");
  EXPECT_TRUE(fs::exists(odd / "store"));
  EXPECT_TRUE(h.app->library);
  // Without a data folder the call returns an error of its own rather than the refusal above.
  h.app->data_dir.reset();
  EXPECT_EQ(clear_app_data(*h.app).error(), kNoDataFolder);
}

TEST(AppPages, ImportButtonsHandTheChosenArchivesToOneImport) {
  fake::DataHome home;
  fake::World world;
  Headless ui;
  Services s = world.services();
  std::vector<fs::path> choice = {"/dl/a.zip", "/dl/b.zip"};
  // The dialog's answer is read from CHOICE at each call, so changing the variable later changes
  // what the user "picks". It has to be set before the services are moved into the app.
  s.choose_zip_files = [&] { return choice; };
  auto app = app_new(std::move(s), std::nullopt);
  auto body = [&] { app_update(*app); };
  world.import->message = ImportOutcome{fake::library({fake::entry("aaaaaaaaaaaa")}), 1, false, false};
  ui.frame(body);
  app->screen = Page::Settings;
  ui.frame(body);
  const DrawnItem* b = ui.find("Import updater zips (Windows/Mac)");
  ASSERT_NE(b, nullptr);
  ui.click({b->min.x + 5, b->min.y + 5}, body);
  // The first import is the one the app starts by itself; the click adds a single further one for
  // both archives.
  ASSERT_EQ(world.imports, 2);
  EXPECT_EQ(world.import_requests.back().archives, choice);
  // The running import is ended first, so the count staying at 2 comes from the empty choice and
  // not from a busy app.
  world.import->message = ImportOutcome{std::nullopt, 0, true, false};
  ui.frame(body);
  choice.clear();  // a cancelled dialog starts nothing
  ui.frame(body);
  ui.click({b->min.x + 5, b->min.y + 5}, body);
  EXPECT_EQ(world.imports, 2);
}

}  // namespace
