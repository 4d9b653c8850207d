/*
 * Names an effect format; any value but Zd2 gives "Zdl".
 */
#include "import/catalog.hpp"

namespace quimbo::import {

std::string_view effect_format_text(EffectFormat f) {
  return f == EffectFormat::Zd2 ? "Zd2" : "Zdl";
}

}  // namespace quimbo::import
