// One frame of the Patch page with six effects, drawn by the real App in a headless ImGui
// context (no window, no GPU): the per-frame update, the layout and ImGui's own frame work.
#include <benchmark/benchmark.h>

#include "app/app.hpp"
#include "ui/headless.hpp"

namespace {

void BM_PatchPageFrame(benchmark::State& state) {
  quimbo::ui::Headless ui;
  auto app = std::make_unique<quimbo::app::App>();
  app->services = quimbo::app::builtin_services();
  app->playback = std::make_unique<quimbo::app::SilentOutput>();
  quimbo::ui::install_fonts();
  quimbo::app::Library lib;
  for (int i = 0; i < 6; ++i) {
    quimbo::import::CatalogEntry e;
    e.name = "Effect number " + std::to_string(i);
    e.hash = "00000000000" + std::to_string(i);
    e.knobs.resize(9);
    lib.catalog.push_back(e);
  }
  quimbo::app::install_library(*app, std::move(lib));
  for (std::uint64_t i = 0; i < 6; ++i) (void)quimbo::app::rack_insert(app->rack, i, 1.0, std::vector<float>(9, 50.0f));
  app->screen = quimbo::app::Page::Patch;
  ui.move_to({300, 200});
  ui.frame([&] { quimbo::app::app_update(*app); });  // builds the atlas
  for (auto _ : state) {
    ui.frame([&] { quimbo::app::app_update(*app); });
    benchmark::DoNotOptimize(ui.items().size());
  }
}
BENCHMARK(BM_PatchPageFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
