/*
 * Answers lookups about pedals and effect categories from constant tables. A Model value doubles
 * as the row position in the model table, and the first seven values also index the patch
 * geometry, so table order and enum order must stay in step. Text lookups compare normalised
 * names, while firmware identification counts raw byte matches. A lookup that finds nothing
 * returns None, a null pointer or an empty string, which callers have to check for.
 */
#include "formats/model.hpp"

#include <algorithm>
#include <cstring>

#include "formats/unicode_lower.hpp"

namespace quimbo::formats {
namespace {

// Row i must carry index i: model_info picks rows by position, while model_from_name and
// model_from_bit return the stored index. The row sets in identify_model are 16 bits wide, so a
// table of more than 16 rows needs a wider type there.
constexpr std::array<ModelInfo, kModelCount> kModels = {{
    {5, 100, std::nullopt, "g1on", "G1on", "G1on", "G1on_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/guitar-effects/g1on/", 0, 0, 0},
    {5, 100, std::nullopt, "g1xon", "G1Xon", "G1Xon", "G1Xon_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/guitar-effects/g1xon/", 0, 0, 1},
    {5, 100, std::nullopt, "b1on", "B1on", "B1on", "B1on_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/bass-effects/b1on/", 0, 1, 2},
    {5, 100, std::nullopt, "b1xon", "B1Xon", "B1Xon", "B1Xon_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/bass-effects/b1xon/", 0, 1, 3},
    {6, 50, std::nullopt, "ms-50g", "MS-50G", "MS-50G", "MS-50G_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/guitar-effects/ms-50g/", 0, 0, 4},
    {4, 50, std::nullopt, "ms-60b", "MS-60B", "MS-60B", "MS-60B_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/bass-effects/ms-60b/", 0, 1, 5},
    {6, 50, std::nullopt, "ms-70cdr", "MS-70CDR", "MS-70CDR", "MS-70CDR_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/guitar-effects/ms-70cdr/", 0, 0, 6},
    {5, 50, 0x40, "b1_four", "B1 FOUR", "B1 FOUR", "B1_FOUR_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/bass-effects/b1-four/", 1, 1, 7},
    {5, 50, 0x80, "b1x_four", "B1X FOUR", "B1X FOUR", "B1X_FOUR_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/bass-effects/b1x-four/", 1, 1, 8},
    {7, 150, 0x08, "b3n", "B3n", "B3n", "B3n_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/bass-effects/b3n/", 1, 1, 9},
    {5, 50, 0x10, "g1_four", "G1 FOUR", "G1 FOUR", "G1_FOUR_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/guitar-effects/g1-four/", 1, 0, 10},
    {5, 50, 0x20, "g1x_four", "G1X FOUR", "G1X FOUR", "G1X_FOUR_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/guitar-effects/g1x-four/", 1, 0, 11},
    {7, 150, 0x02, "g3n", "G3n", "G3n", "G3n_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/guitar-effects/g3n/", 1, 0, 12},
    {7, 150, 0x04, "g3xn", "G3Xn", "G3Xn", "G3Xn_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/guitar-effects/g3xn/", 1, 0, 13},
    {9, 200, 0x01, "g5n", "G5n", "G5n", "G5n_*.zip",
     "https://zoomcorp.com/en/us/multi-effects/guitar-effects/g5n/", 1, 0, 14},
}};

// Found by position alone; the model field at the end of a row is not consulted, so rows must stay
// in Model order. In each row the slots, at 18 bytes apiece, end before the name starts: 5 * 18 =
// 90 against 101, 6 * 18 = 108 against 111, 4 * 18 = 72 against 75.
constexpr std::array<ZdlPatchGeometry, 7> kZdlGeometry = {{
    {91, 112, 5, 101, 134, 1, Model::G1on},
    {91, 112, 5, 101, 134, 1, Model::G1Xon},
    {91, 112, 5, 101, 134, 1, Model::B1on},
    {91, 112, 5, 101, 134, 1, Model::B1Xon},
    {std::nullopt, 122, 6, 111, 146, 0, Model::Ms50G},
    {std::nullopt, 86, 4, 75, 105, 0, Model::Ms60B},
    {std::nullopt, 122, 6, 111, 146, 0, Model::Ms70Cdr},
}};

// Indexed by Category value, so the order must match the enum.
constexpr std::array<std::string_view, kCategoryCount> kCategoryNames = {
    "DYN", "FLT", "DRV", "AMP", "CAB", "MOD", "SFX", "AFX",
    "AGM", "DLY", "REV", "PDL", "BASSAMP", "BASSDRV", "BASSPREAMP", "COMMON",
};

// Further accepted names, checked right after the category's own name.
struct CategoryAlias {
  Category category;
  std::string_view name;
};
constexpr CategoryAlias kCategoryAliases[] = {{Category::Amp, "DCAMP"}};

// Decodes one UTF-8 character at S[i]; on an invalid sequence returns nothing and leaves I.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t c;
  // The smallest code point that needs this many bytes; the check at the end uses it to refuse
  // overlong forms.
  char32_t min;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts with c = 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    c = (c << 6) | (b & 0x3F);
  }
  // C0 80 would decode to 0, below the minimum of 0x80, and is refused, as are surrogates and
  // values beyond the Unicode range.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += len;
  return c;
}

}  // namespace

std::span<const ModelInfo, kModelCount> model_table() { return kModels; }

const ModelInfo* model_info(Model m) {
  const auto i = static_cast<std::size_t>(m);
  // The bound turns None, which is 15, into a null pointer instead of a read past the table. The
  // pointer refers to a constant table and stays valid for the whole run.
  return i < kModelCount ? &kModels[i] : nullptr;
}

const ZdlPatchGeometry* zdl_patch_geometry(Model m) {
  const auto i = static_cast<std::size_t>(m);
  return i < kZdlGeometry.size() ? &kZdlGeometry[i] : nullptr;
}

std::string_view model_id(Model m) {
  const ModelInfo* info = model_info(m);
  return info ? info->id : std::string_view{};
}

std::string_view category_name(Category c) {
  const auto i = static_cast<std::size_t>(c);
  return i < kCategoryCount ? kCategoryNames[i] : std::string_view{};
}

Model identify_model(std::span<const std::uint8_t> bytes) {
  // Rows whose match name starts with a given byte, so that each position tries only those.
  static const auto by_first_byte = [] {
    std::array<std::uint16_t, 256> rows{};
    for (const ModelInfo& row : kModels) {
      // Bit r stands for row r. The three names starting with 'M' are rows 4, 5 and 6, so that
      // byte's entry is 0x70.
      rows[static_cast<unsigned char>(row.match_name[0])] |= std::uint16_t(1u << row.index);
    }
    return rows;
  }();

  std::array<std::size_t, kModelCount> hits{};
  const std::size_t n = bytes.size();
  for (std::size_t pos = 0; pos < n; ++pos) {
    std::uint16_t rows = by_first_byte[bytes[pos]];
    while (rows != 0) {
      const int r = __builtin_ctz(rows);
      // Clears the lowest set bit, the row just taken, so the loop ends once every candidate has
      // been tried.
      rows &= rows - 1;
      const std::string_view name = kModels[r].match_name;
      // The length test comes first so that memcmp stays inside the buffer near its end. The
      // comparison is exact, including letter case and spaces.
      if (name.size() <= n - pos && std::memcmp(bytes.data() + pos, name.data(), name.size()) == 0) {
        ++hits[r];
      }
    }
  }

  // The row with the most hits (the first in table order among equals) wins only when no other
  // row has as many.
  std::size_t best = 0;
  std::size_t best_hits = 0;
  bool tied = false;
  for (std::size_t r = 0; r < kModelCount; ++r) {
    if (hits[r] > best_hits) {
      // A new maximum cancels an earlier tie: counts of 2, 2 and 5 pick the third row, while 5, 5
      // and 2 end in None.
      best = r, best_hits = hits[r], tied = false;
    } else if (hits[r] != 0 && hits[r] == best_hits) {
      tied = true;
    }
  }
  if (best_hits == 0 || tied) return Model::None;
  return static_cast<Model>(best);
}

std::string normalize_model_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const std::optional<char32_t> c = decode_utf8(name, i);
    if (!c) {
      // A failed decode leaves i in place, so stepping over one byte here is what keeps the loop
      // moving; decoding resumes at the very next byte.
      out.push_back(name[i++]);
      continue;
    }
    if (*c == U' ' || *c == U'-' || *c == U'_') continue;
    append_lower_utf8(*c, out);
  }
  return out;
}

Model model_from_name(std::string_view name) {
  const std::string wanted = normalize_model_name(name);
  for (const ModelInfo& row : kModels) {
    for (std::string_view candidate : {row.id, row.display_name, row.match_name}) {
      // Both sides pass through the same normalisation, so "MS 50g" and "ms-50g" both become
      // "ms50g". A name made only of separators becomes empty and matches no row.
      if (normalize_model_name(candidate) == wanted) return static_cast<Model>(row.index);
    }
  }
  return Model::None;
}

Model model_from_bit(std::uint32_t mask) {
  // Subtracting one clears the lowest set bit and sets those below it, so the AND is zero only for
  // a single bit: 0x06 & 0x05 leaves 0x04 and is refused. A lone bit that no row has, such as
  // 0x100, passes here and falls through to None.
  if (mask == 0 || (mask & (mask - 1)) != 0) return Model::None;
  for (const ModelInfo& row : kModels) {
    if (row.zd2_bit == mask) return static_cast<Model>(row.index);
  }
  return Model::None;
}

Category category_from_name(std::string_view name) {
  for (std::size_t v = 0; v < kCategoryCount; ++v) {
    const auto c = static_cast<Category>(v);
    // Compared as is, so "amp" finds nothing.
    if (kCategoryNames[v] == name) return c;
    for (const CategoryAlias& alias : kCategoryAliases) {
      if (alias.category == c && alias.name == name) return c;
    }
  }
  return Category::None;
}

std::vector<Model> sorted_models(const ModelSet& models) {
  std::vector<Model> out(models.begin(), models.end());
  // The set arrives in enum order, which differs from id order: "b1_four" sorts before "b1on"
  // because '_' is below 'o', although its Model value is higher. None has an empty id and sorts
  // first.
  std::stable_sort(out.begin(), out.end(),
                   [](Model a, Model b) { return model_id(a) < model_id(b); });
  return out;
}

bool is_common_zdl_name(std::string_view name) {
  if (name.size() < 4) return false;
  std::string upper(name);
  for (char& ch : upper) {
    // Only ASCII letters are raised, so the result does not depend on the locale.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  const std::string_view u = upper;
  // The prefix and suffix cannot overlap, so the shortest accepted name is "CMN_.ZDL".
  return u.starts_with("CMN_") && u.ends_with(".ZDL");
}

}  // namespace quimbo::formats
