// The knob (drags as a table of inputs and resulting values), the model column's rows and
// picks, and the filter row, driven in a headless ImGui context.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "formats/text.hpp"
#include "ui/column.hpp"
#include "ui/fonts.hpp"
#include "ui/headless.hpp"
#include "ui/knob.hpp"

namespace {

using namespace quimbo::ui;

// A headless context with one window holding BODY.
struct Stage {
  Headless ui;
  // Members are built before the constructor body runs, so the context of ui exists when the fonts
  // go into it.
  Stage() { install_fonts(); }
  // The window sits at the origin, so window and screen coordinates agree: a widget placed at
  // (100, 100) is hit by a pointer there.
  void frame(const std::function<void()>& body) {
    ui.frame([&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({608, 540});
      ImGui::Begin("stage", nullptr, ImGuiWindowFlags_NoDecoration);
      body();
      ImGui::End();
    });
  }
  void click(ImVec2 at, const std::function<void()>& body) {
    ui.click(at, [&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({608, 540});
      ImGui::Begin("stage", nullptr, ImGuiWindowFlags_NoDecoration);
      body();
      ImGui::End();
    });
  }
  const DrawnItem* kind(ItemKind k) const {
    for (const auto& i : ui.items())
      if (i.kind == k) return &i;
    return nullptr;
  }
  // Keeps the order of items(), so a position here matches the expected lists and the numbers
  // given to click_row.
  std::vector<const DrawnItem*> rows() const {
    std::vector<const DrawnItem*> out;
    for (const auto& i : ui.items())
      if (i.kind == ItemKind::Row) out.push_back(&i);
    return out;
  }
};

struct KnobCase {
  const char* what;
  // Without a value the knob runs from 0 to 100, as the full sweep case shows.
  std::optional<std::uint16_t> max;
  float start;
  std::vector<ImVec2> moves;  // pointer movement per frame while the button is held
  bool shift;
  float want;
  bool changes;
};

TEST(AppKnob, DragsAsATableOfInputsAndValues) {
  // With Shift, 1.6 points are worth 1.6 * 100 / 160 / 10 = 0.1. Rounding after each frame would
  // lose that; six frames add up to 0.6, and 50.6 rounds to 51.
  const std::vector<ImVec2> slow(6, ImVec2{0, -1.6f});
  // One point is worth max / 160: 16 points up add 16 * 100 / 160 = 10, and one point at max 200
  // adds 1.25, so 61.25 gives 61. In the clamped case the 50 points up from 100 are dropped, so 16
  // points down reach 90; an unclamped sum would stand at 131.25 and come back only to 121.25.
  const KnobCase cases[] = {
      {"16 points up without max", std::nullopt, 0, {{0, -16}}, false, 10, true},
      {"a full sweep is 160 points", std::nullopt, 0, {{0, -80}, {0, -80}}, false, 100, true},
      {"beyond the end holds the range", std::nullopt, 90, {{0, -300}}, false, 100, true},
      {"down and left lower it", std::nullopt, 50, {{-8, 8}}, false, 40, true},
      {"diagonal up-right counts twice", std::nullopt, 50, {{8, -8}}, false, 60, true},
      {"Shift moves ten times less", std::nullopt, 50, {{0, -16}}, true, 51, true},
      {"a slow fine drag adds up", std::nullopt, 50, slow, true, 51, true},
      {"clamped accumulator reverses at once", std::nullopt, 100, {{0, -50}, {0, 16}}, false, 90, true},
      {"under half a step changes nothing", std::nullopt, 50, {{0, -7}}, true, 50, false},
      {"max 10 uses its own sensitivity", 10, 5, {{0, -16}}, false, 6, true},
      {"max 0 stays at 0", 0, 0, {{0, -100}}, false, 0, false},
      {"max 200 (tempo) one point", 200, 60, {{0, -1}}, false, 61, true},
  };
  // A new context for each case, so no held button or drag remainder carries over.
  for (const KnobCase& c : cases) {
    Stage s;
    float value = c.start;
    bool changed = false;
    auto body = [&] {
      ImGui::SetCursorPos({100, 100});
      // Here clicked reports a changed value, not a press: the case under half a step presses and
      // releases the button and still expects no change.
      if (knob_widget("knob", c.max, value).clicked) changed = true;
    };
    s.frame(body);
    const DrawnItem* k = s.kind(ItemKind::Knob);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->max.x - k->min.x, 26.0f);
    ImVec2 at = {(k->min.x + k->max.x) / 2, (k->min.y + k->max.y) / 2};
    ImGuiIO& io = ImGui::GetIO();
    // The pointer rests on the knob for a frame before the press, so the button goes down on a
    // knob that is already hovered.
    io.MousePos = at;
    s.frame(body);
    // Shift goes down before the button and up after it, so the whole drag runs at the fine rate.
    io.KeyShift = c.shift;
    io.MouseDown[0] = true;
    s.frame(body);
    for (const ImVec2& m : c.moves) {
      at = {at.x + m.x, at.y + m.y};
      io.MousePos = at;
      s.frame(body);
    }
    io.MouseDown[0] = false;
    s.frame(body);
    io.KeyShift = false;
    EXPECT_EQ(value, c.want) << c.what;
    EXPECT_EQ(changed, c.changes) << c.what;
  }
}

TEST(AppKnob, ClicksDoubleClicksAndTheWheelDoNothing) {
  Stage s;
  // 37 is neither an end nor the middle of the range, so a reset or a step in either direction
  // would show.
  float value = 37;
  bool changed = false;
  auto body = [&] {
    ImGui::SetCursorPos({100, 100});
    if (knob_widget("knob", std::nullopt, value).clicked) changed = true;
  };
  s.frame(body);
  const DrawnItem* k = s.kind(ItemKind::Knob);
  const ImVec2 at = {(k->min.x + k->max.x) / 2, (k->min.y + k->max.y) / 2};
  s.click(at, body);
  s.click(at, body);  // the second click within the double-click time
  ImGui::GetIO().MouseWheel = 3;
  s.frame(body);
  ImGui::GetIO().MouseWheel = -3;
  s.frame(body);
  EXPECT_EQ(value, 37.0f);
  EXPECT_FALSE(changed);
}

TEST(AppKnob, StepRoundingAndHoverColours) {
  EXPECT_EQ(knob_step_value(std::nanf(""), 100), 0.0f);
  EXPECT_EQ(knob_step_value(50.5f, 100), 51.0f);  // halves away from zero
  EXPECT_EQ(knob_step_value(49.49f, 100), 49.0f);
  EXPECT_EQ(knob_drag_accumulate(0, 0, 0, -100, false), 0.0f);
  // One point up gives 1 / 160 = 0.00625. Scaled by the limit of 0.5 it would be only 0.003125, so
  // small limits do not slow the drag further.
  EXPECT_EQ(knob_drag_accumulate(0, 0.5f, 0, -1, false), 0.00625f);  // the least sensitivity

  // At rest the disc is colour 1; hovered it turns colour 3. (At 0 there is no arc, so the
  // only shape reaching 12 points from the centre is the disc.)
  Stage s;
  float value = 0;
  auto body = [&] {
    ImGui::SetCursorPos({100, 100});
    knob_widget("knob", std::nullopt, value);
  };
  // Looks for an opaque vertex between 10.9 and 12.1 points from the knob's centre, which is 100 +
  // 26 / 2 = 113 on both axes. The alpha test skips the transparent outer edge that ImGui adds for
  // smoothing.
  auto disc_colour = [&] {
    ImDrawData* dd = s.ui.draw_data();
    for (int l = 0; l < dd->CmdListsCount; ++l)
      for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
        if (std::abs(std::hypot(v.pos.x - 113.0f, v.pos.y - 113.0f) - 11.5f) < 0.6f && (v.col >> 24) == 0xFF) return v.col;
    // No such vertex: 0 is fully transparent, so it cannot pass for a colour of an opaque disc.
    return ImU32(0);
  };
  ImGui::GetIO().MousePos = {5, 5};
  s.frame(body);
  EXPECT_EQ(disc_colour(), palette_u32(1));
  ImGui::GetIO().MousePos = {113, 113};
  s.frame(body);
  s.frame(body);
  EXPECT_EQ(disc_colour(), palette_u32(3));
}

// Appends to selected without clearing it, so callers pass an empty vector; its entries then line
// up with the returned texts.
std::vector<std::string> row_texts(const Stage& s, std::vector<bool>* selected = nullptr) {
  std::vector<std::string> out;
  for (const DrawnItem* r : s.rows()) {
    out.push_back(r->text);
    if (selected) selected->push_back(r->selected);
  }
  return out;
}

TEST(AppColumn, RowsForFormatsAndPairs) {
  // G1on 0, B1on 2, MS-50G 4 (ZDL); G1 FOUR 10 (ZD2).
  struct Case {
    std::vector<std::uint8_t> formats;
    std::vector<ModelPair> pairs;
    // Format 2 stands for all formats and model 15 for all models of a format.
    std::uint8_t sel_format, sel_model;
    std::vector<std::string> rows;
    std::vector<bool> selected;
  };
  // Two formats give a top "All" and then a heading, an "All" and the models for each; a single
  // format drops the heading and the second "All". Models are sorted by name, not by number or
  // input order: 4, 0, 2 come out as B1on, G1on, MS-50G. A repeated pair gives one row, and no
  // formats give no rows.
  const Case cases[] = {
      {{0, 1}, {{0, 0}, {1, 10}}, 2, 15, {"All", "ZDL", "All", "G1on", "ZD2", "All", "G1 FOUR"},
       {true, false, false, false, false, false, false}},
      {{0}, {{0, 4}, {0, 0}, {0, 2}}, 0, 15, {"All", "B1on", "G1on", "MS-50G"}, {true, false, false, false}},
      {{0}, {{0, 0}, {0, 0}, {0, 2}}, 0, 0, {"All", "B1on", "G1on"}, {false, false, true}},
      {{0, 1}, {{0, 0}, {1, 10}}, 1, 15, {"All", "ZDL", "All", "G1on", "ZD2", "All", "G1 FOUR"},
       {false, false, false, false, false, true, false}},
      {{0}, {}, 0, 15, {"All"}, {true}},
      {{}, {}, 2, 15, {}, {}},
  };
  for (const Case& c : cases) {
    Stage s;
    s.frame([&] { list_column("picker-model", c.formats, c.pairs, c.sel_format, c.sel_model, std::nullopt); });
    std::vector<bool> selected;
    EXPECT_EQ(row_texts(s, &selected), c.rows);
    EXPECT_EQ(selected, c.selected);
  }
}

TEST(AppColumn, ClicksPickAndASingleModelIsAlwaysPicked) {
  Stage s;
  // Keeps the last pick, because a click may span several frames and a later frame without a pick
  // must not erase it.
  std::optional<ColumnPick> pick;
  const std::vector<std::uint8_t> formats = {0, 1};
  const std::vector<ModelPair> pairs = {{0, 0}, {1, 10}};
  auto body = [&] {
    if (auto p = list_column("picker-model", formats, pairs, 2, 15, "(a note)")) pick = p;
  };
  s.frame(body);
  ASSERT_NE(s.ui.find("(a note)"), nullptr);
  EXPECT_FALSE(pick);
  auto click_row = [&](std::size_t n) {
    const DrawnItem* r = s.rows().at(n);
    s.click({(r->min.x + r->max.x) / 2, (r->min.y + r->max.y) / 2}, body);
  };
  click_row(6);
  EXPECT_EQ(pick, (ColumnPick{ColumnPick::Kind::OneModel, 1, 10}));
  click_row(2);
  EXPECT_EQ(pick, (ColumnPick{ColumnPick::Kind::AllOfFormat, 0, 15}));
  click_row(0);
  EXPECT_EQ(pick, (ColumnPick{ColumnPick::Kind::AllFormats, 2, 15}));
  // Cleared first, or the pick from row 0 would still be there and hide the result of this click.
  pick.reset();
  click_row(1);  // a group heading is not clickable
  EXPECT_FALSE(pick);

  Stage one;
  int picks = 0;
  for (int i = 0; i < 3; ++i)
    one.frame([&] {
      // With a single model there is no "All" row, and the call returns that model on each frame
      // without a click, even though the selection passed in is still 2 and 15.
      auto p = list_column("preset-model", {1}, {{1, 12}}, 2, 15, std::nullopt);
      if (p && *p == ColumnPick{ColumnPick::Kind::OneModel, 1, 12}) ++picks;
    });
  EXPECT_EQ(picks, 3);
  std::vector<bool> sel;
  EXPECT_EQ(row_texts(one, &sel), std::vector<std::string>{"G3n"});
  EXPECT_EQ(sel, std::vector<bool>{true});
}

TEST(AppColumn, FilterRowTypingAndTheClearCross) {
  Stage s;
  std::string text;
  auto body = [&] { filter_row(text); };
  s.frame(body);
  const DrawnItem* cross = s.kind(ItemKind::Icon);
  ASSERT_NE(cross, nullptr);
  EXPECT_FALSE(cross->enabled);
  const DrawnItem box = *s.kind(ItemKind::TextBox);
  EXPECT_EQ(box.max.x - box.min.x, 150.0f);
  s.click({box.min.x + 10, box.min.y + 5}, body);
  // The comma ties a frame to each character, so the spaces arrive one at a time.
  for (char c : std::string("  "))
    ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c)), s.frame(body);
  EXPECT_EQ(text, "  ");
  // Another frame, so the cross is drawn from text that already holds both spaces.
  s.frame(body);
  EXPECT_TRUE(s.kind(ItemKind::Icon)->enabled);  // white space enables the cross
  const DrawnItem c = *s.kind(ItemKind::Icon);
  s.click({(c.min.x + c.max.x) / 2, (c.min.y + c.max.y) / 2}, body);
  EXPECT_EQ(text, "");
}

TEST(AppColumn, TrimAndLowerCase) {
  // Trimming covers Unicode white space too: the no-break space here, the ideographic and em
  // spaces below. Spaces between words stay.
  EXPECT_EQ(trim_white_space(" \t Chorus\xC2\xA0 "), "Chorus");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b \xE2\x80\x83"), "a b");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(lower_text("AcoSIM \xC3\x84 \xCE\x94 \xD0\x96"), "acosim \xC3\xA4 \xCE\xB4 \xD0\xB6");
}

}  // namespace
