// The Add effect page's name filter over a catalogue of 5,000 entries: the list recomputed for
// one keystroke (the filter text grows or shrinks by one character, so the cache never holds),
// and the whole page frame drawn in the headless context after that keystroke.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "app/app.hpp"
#include "app/pages/pages.hpp"
#include "ui/headless.hpp"

namespace {

namespace qi = quimbo::import;

std::unique_ptr<quimbo::app::App> app_with_catalogue(std::size_t n) {
  static const char* const kWords[] = {"Chorus", "Drive", "Delay", "Reverb", "Comp", "Flanger", "Phaser", "Tremolo"};
  auto app = std::make_unique<quimbo::app::App>();
  app->services = quimbo::app::builtin_services();
  app->playback = std::make_unique<quimbo::app::SilentOutput>();
  quimbo::app::Library lib;
  for (std::size_t i = 0; i < n; ++i) {
    qi::CatalogEntry e;
    e.name = std::string(kWords[i % 8]) + " Mk" + std::to_string(i);
    e.id = i % 3 == 2 ? qi::EffectId::zd2(static_cast<std::uint32_t>(i)) : qi::EffectId::zdl(static_cast<std::uint32_t>(i));
    e.category = static_cast<qi::Category>(i % 16);
    e.models = {static_cast<qi::Model>(i % 15)};
    lib.catalog.push_back(std::move(e));
  }
  quimbo::app::install_library(*app, std::move(lib));
  return app;
}

// The texts typed one keystroke at a time: "c", "ch", ..., "chorus", then back down.
std::array<std::string, 12> keystrokes() {
  std::array<std::string, 12> out;
  const std::string word = "chorus";
  for (std::size_t i = 0; i < 6; ++i) out[i] = word.substr(0, i + 1);
  for (std::size_t i = 0; i < 6; ++i) out[6 + i] = word.substr(0, 6 - i);
  return out;
}

void BM_FilterKeystroke(benchmark::State& state) {
  auto app = app_with_catalogue(static_cast<std::size_t>(state.range(0)));
  const auto keys = keystrokes();
  std::size_t k = 0;
  for (auto _ : state) {
    app->picker_text = keys[k++ % keys.size()];
    quimbo::app::refresh_picker_matches(*app);
    benchmark::DoNotOptimize(app->picker_matches.data());
  }
}
BENCHMARK(BM_FilterKeystroke)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_AddEffectFrameAfterKeystroke(benchmark::State& state) {
  quimbo::ui::Headless ui;
  quimbo::ui::install_fonts();
  auto app = app_with_catalogue(static_cast<std::size_t>(state.range(0)));
  app->screen = quimbo::app::Page::AddEffect;
  ui.frame([&] { quimbo::app::app_update(*app); });
  const auto keys = keystrokes();
  std::size_t k = 0;
  for (auto _ : state) {
    app->picker_text = keys[k++ % keys.size()];
    ui.frame([&] { quimbo::app::app_update(*app); });
    benchmark::DoNotOptimize(ui.items().size());
  }
}
BENCHMARK(BM_AddEffectFrameAfterKeystroke)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
