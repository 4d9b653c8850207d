/*
 * Turns an import stage into its display line; std::visit needs an overload for every alternative,
 * so a new stage without a text does not compile.
 */
#include "app/jobs/records.hpp"

namespace quimbo::app {

std::string import_progress_text(const ImportProgress& p) {
  struct Text {
    std::string operator()(const ImportChecking&) const { return "Checking updater archives\u2026"; }
    std::string operator()(const ImportImporting& i) const { return "Importing " + i.name + "\u2026"; }
    std::string operator()(const ImportUpdating&) const {
      return "Updating the effect and preset lists\u2026";
    }
  };
  return std::visit(Text{}, p);
}

}  // namespace quimbo::app
