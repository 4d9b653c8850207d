/*
 * Draws a column of formats and models to choose from and a text filter row, in ImGui's immediate
 * mode, with the UTF-8 text helpers they and their callers use. The column is rebuilt on each call
 * from the caller's lists, and the choice goes back as a return value, so the selection lives with
 * the caller. The filter edits the caller's string in place. Trimming and lower-casing work on raw
 * bytes and need no locale.
 */
#include "ui/column.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "formats/model.hpp"
#include "ui/fonts.hpp"
#include "ui/icon.hpp"
#include "ui/widgets.hpp"

namespace quimbo::ui {

namespace {

std::string_view id_text(std::uint8_t model) { return formats::model_id(static_cast<formats::Model>(model)); }

// Empty when the model has no info record, so an unknown number gives a blank label instead of a
// null dereference.
std::string display_name(std::uint8_t model) {
  const formats::ModelInfo* info = formats::model_info(static_cast<formats::Model>(model));
  return info ? std::string(info->display_name) : std::string();
}

// Unicode White_Space in UTF-8: the ASCII ones, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. Returns the length of the space at P, or 0.
std::size_t space_at(std::string_view s, std::size_t p) {
  const auto c = static_cast<unsigned char>(s[p]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Reads past the end as 0, which matches no continuation byte, so a sequence cut off at the end
  // of the text is not taken for a space.
  auto byte = [&](std::size_t i) { return p + i < s.size() ? static_cast<unsigned char>(s[p + i]) : 0u; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (c == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF)) return 3;
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

// The length of a white-space character that ends at END, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Steps back one to three bytes and accepts a start only if the space found there ends exactly
  // at END. For a trailing C2 A0, length 1 sees A0 alone and fails, then length 2 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

}  // namespace

// The result is a view into the caller's text, valid only as long as that text; all-space input
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e) {
    const std::size_t n = space_at(text, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    const std::size_t n = space_before(text, e);
    if (n == 0) break;
    e -= n;
  }
  return text.substr(b, e - b);
}

// Lowers ASCII and the two-byte Latin-1, Greek and Cyrillic capitals in the ranges below; other
// bytes pass through. The byte length never changes, so the text is rewritten in place.
std::string lower_text(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if ((c == 0xC3 || c == 0xCE || c == 0xCF || c == 0xD0) && i + 1 < out.size()) {
      // Two-byte capitals whose small letter is a fixed distance away.
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(out[i + 1]) & 0x3Fu);
      unsigned lower = cp;
      // D7 is the multiplication sign and 3A2 is unassigned, so neither has a small letter.
      if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2)) lower = cp + 32;
      else if (cp >= 0x410 && cp <= 0x42F) lower = cp + 32;
      else if (cp >= 0x400 && cp <= 0x40F) lower = cp + 80;
      // Both bytes are rebuilt because the lead byte can change too: D0 A0 is U+0420, plus 32 is
      // U+0440, written D1 80.
      if (lower != cp && lower < 0x800) {
        out[i] = static_cast<char>(0xC0 | (lower >> 6));
        out[i + 1] = static_cast<char>(0x80 | (lower & 0x3F));
      }
      // Skips the continuation byte, whether or not the letter changed.
      ++i;
    }
  }
  return out;
}

std::vector<ModelPair> column_pairs(std::vector<ModelPair> pairs) {
  if (pairs.size() < 2) return pairs;
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const ModelPair& a, const ModelPair& b) { return id_text(a.second) < id_text(b.second); });
  // Only neighbours that agree in format and model are merged; one model under two formats stays
  // as two rows.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

std::optional<ColumnPick> list_column(const char* id, const std::vector<std::uint8_t>& formats,
                                      const std::vector<ModelPair>& pairs_in, std::uint8_t selected_format,
                                      std::uint8_t selected_model, std::optional<std::string_view> note) {
  const std::vector<ModelPair> pairs = column_pairs(pairs_in);
  std::optional<ColumnPick> pick;
  ImGui::BeginGroup();
  ImGui::PushID(id);
  section_heading("Model", kColumnWidth);
  // ImGui reads a child height of zero or less as relative to the space left, so it is kept at 1
  // or more.
  const float height = std::max(ImGui::GetContentRegionAvail().y, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  ImGui::BeginChild(id, {kColumnWidth, height}, false, 0);
  if (formats.size() == 1 && pairs.size() == 1) {
    row_label(display_name(pairs[0].second), "", RowStyle::Item, true, true);
    // With a single possible choice the pick is returned on every call, without a click.
    pick = ColumnPick{ColumnPick::Kind::OneModel, pairs[0].first, pairs[0].second};
  } else {
    // Format 2 and model 15 stand for "all" here; this row appears only when there are several
    // formats to span.
    if (formats.size() >= 2 &&
        row_label("All", "", RowStyle::Item, selected_format == 2 && selected_model == 15, true).clicked)
      pick = ColumnPick{ColumnPick::Kind::AllFormats, 2, 15};
    for (const std::uint8_t f : formats) {
      // Scopes the ImGui ids by format, since the same labels can occur under each one.
      ImGui::PushID(f);
      if (formats.size() >= 2) row_label(f == 0 ? "ZDL" : "ZD2", "", RowStyle::GroupTitle, false, false);
      if (row_label("All", "", RowStyle::Item, selected_format == f && selected_model == 15, true).clicked)
        pick = ColumnPick{ColumnPick::Kind::AllOfFormat, f, 15};
      for (const ModelPair& p : pairs) {
        if (p.first != f) continue;
        if (row_label(display_name(p.second), "", RowStyle::Item, selected_model == p.second, true).clicked)
          pick = ColumnPick{ColumnPick::Kind::OneModel, f, p.second};
      }
      ImGui::PopID();
    }
  }
  if (note) {
    ImGui::Dummy({0, 6.0f});
    note_label(*note);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopID();
  ImGui::EndGroup();
  return pick;
}

bool filter_box(std::string& text, int frame_colour, int hint_colour, float width) {
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(palette_u32(frame_colour)));
  // ImGui draws the hint of an empty input in the disabled-text colour.
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(palette_u32(hint_colour)));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::ColorConvertU32ToFloat4(palette_u32(0)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushFont(style_font(TextStyle::Body));
  ImGui::SetNextItemWidth(width);
  const bool changed = ImGui::InputTextWithHint("##filter", "Filter", &text);
  ImGui::PopFont();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  // Must follow the input directly: the rectangle and active state are those of the last item
  // submitted.
  note_item(ItemKind::TextBox, "Filter", ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true,
            ImGui::IsItemActive());
  return changed;
}

void filter_row(std::string& text) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6.0f, ImGui::GetStyle().ItemSpacing.y});
  // The 2 pixel dummy plus the 6 pixel item spacing indent the box by 8.
  ImGui::Dummy({8.0f - 6.0f, 0});
  ImGui::SameLine();
  // Text of nothing but white space gets the same frame colour as an empty box, though the cross
  // can still clear it.
  const int frame = trim_white_space(text).empty() ? 2 : 3;
  filter_box(text, frame, 2, 150.0f);
  const float h = ImGui::GetItemRectSize().y;
  ImGui::SameLine();
  if (paint_icon(!text.empty(), IconKind::Cross, h).clicked && !text.empty()) text.clear();
  ImGui::PopStyleVar();
}

}  // namespace quimbo::ui
