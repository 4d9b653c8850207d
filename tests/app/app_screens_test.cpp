// The real program under Xvfb with a library imported: the committed synthetic updaters are
// imported into a temporary data folder's store (beside the pool tests' synthetic packages,
// which bring factory presets) before it starts, so its start-up import finds them. The test clicks through the pages (positions taken from the same layout drawn headless)
// and keeps a screenshot of each.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "app_fakes.hpp"
#include "import/archive/displays.hpp"
#include "import/pool_synthetic_store.hpp"
#include "import/pool/cache.hpp"
#include "import/store/content_store.hpp"
#include "import/updater_import.hpp"
#include "shared_data.hpp"
#include "ui/headless.hpp"
#include "app/pages/pages.hpp"
// Xlib's macros (None, Status, ...) clash with names in the project's headers: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "x_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quimbo;
namespace x = quimbo::test::x;

// Imported under the names of real updaters, from which the pedal model is known.
void import_into(const fs::path& store, const fs::path& zip, const std::string& name) {
  const auto bytes = test::read_file(zip);
  ASSERT_TRUE(import::import_updater_zip(store, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), name,
                                         import::engine_display_routine())
                  .has_value());
}

ImVec2 centre(const ui::DrawnItem& i) { return {(i.min.x + i.max.x) / 2, (i.min.y + i.max.y) / 2}; }

struct Screen {
  Display* d;
  Window w;
  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long p = img ? XGetPixel(img, 0, 0) & 0xffffff : 0;
    if (img) XDestroyImage(img);
    return p;
  }
  // The window's pixels as they are now (none when they cannot be read).
  std::vector<char> pixels() {
    const auto shot = x::capture(d, w);
    if (!shot) return {};
    const XImage& i = **shot;
    return std::vector<char>(i.data, i.data + static_cast<std::ptrdiff_t>(i.bytes_per_line) * i.height);
  }
  // The pixels once two looks 100 ms apart find them the same (or as they are after `limit`).
  std::vector<char> settled(std::chrono::milliseconds limit) {
    std::vector<char> last = pixels();
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      std::vector<char> now = pixels();
      if (now == last) break;
      last = std::move(now);
    }
    return last;
  }
  // Moves to `at` and clicks there. With `changes`, the click is one that shows another page or
  // a dialog: it waits until the window shows something else than it did before the button
  // went down, then until it is still, so that the next click finds its page drawn (on a loaded
  // machine or under a sanitizer a fixed pause may end before the program has handled the click,
  // and a click on a page not yet drawn is lost).
  void click(ImVec2 at, bool changes = true) {
    int wx = 0, wy = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), static_cast<int>(at.x), static_cast<int>(at.y), &wx, &wy, &child);
    XTestFakeMotionEvent(d, -1, wx, wy, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(150ms);
    const std::vector<char> before = settled(5s);  // with the hover drawn
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(150ms);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    if (!changes) {
      std::this_thread::sleep_for(400ms);
      return;
    }
    bool changed = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s; !changed && std::chrono::steady_clock::now() < until;) {
      changed = pixels() != before;
      if (!changed) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(changed) << "the click at " << at.x << "," << at.y << " changed nothing on the window";
    settled(5s);
  }
  void save(const fs::path& path) {
    const auto shot = x::capture(d, w);
    ASSERT_TRUE(shot) << path << ": " << shot.error();
    EXPECT_TRUE(x::write_png(**shot, path)) << path;
  }
};

TEST(AppScreens, EachPageWithTheSyntheticUpdatersImported) {
  QUIMBO_REQUIRE_PATH("/usr/bin/Xvfb");
  const fs::path updaters = test::repo_fixtures_dir() / "updaters";
  const fs::path data = fs::temp_directory_path() / ("quimbo-screens-" + std::to_string(::getpid()));
  const fs::path wip = data / "Quimbo" / "WIP";
  fs::remove_all(data);
  const fs::path store = wip / "store";
  // The pool tests' synthetic packages carry factory banks whose patches name their effects; the
  // committed updaters go through the real import beside them.
  QUIMBO_REQUIRE_PATH(test::fixtures_dir());
  test::pool::make_synthetic_store(store);
  import_into(store, updaters / "zdl_era_updater.zip", "G1on_v1.20_Win.zip");
  import_into(store, updaters / "zd2_era_updater.zip", "G1_FOUR_v2.00.zip");
  auto pool = import::load_or_build_pool(import::ContentStore{store});
  ASSERT_TRUE(pool.has_value());
  const app::Library library = app::library_of_pool(*pool);
  ASSERT_FALSE(library.catalog.empty());

  // Where the program will draw its tabs and the first effect of the list.
  ::setenv("XDG_DATA_HOME", (data / "headless").c_str(), 1);
  app::fake::World world;
  ui::Headless ui;
  auto app = app::app_new(world.services(), std::nullopt);
  app::install_library(*app, library);
  app->import_job.reset();
  app->screen = app::Page::Presets;
  ui.frame([&] { app::app_update(*app); });
  ASSERT_NE(ui.find("Add effect"), nullptr);
  const ImVec2 add_tab = centre(*ui.find("Add effect")), patch_tab = centre(*ui.find("Patch")),
               settings_tab = centre(*ui.find("Settings"));
  app->screen = app::Page::AddEffect;
  ui.frame([&] { app::app_update(*app); });
  const std::string first_name = library.catalog[0].name;
  const ui::DrawnItem* first_row = nullptr;
  for (const auto& i : ui.items())
    if (i.kind == ui::ItemKind::Row && i.text.rfind(first_name, 0) == 0) first_row = &i;
  ASSERT_NE(first_row, nullptr) << first_name;
  const ImVec2 effect_row = centre(*first_row);
  app->screen = app::Page::Settings;
  ui.frame([&] { app::app_update(*app); });
  ASSERT_NE(ui.find("Clear app data"), nullptr);
  const ImVec2 clear_button = centre(*ui.find("Clear app data"));
  app.reset();

  x::Session session;
  ASSERT_EQ(session.start(QUIMBO_APP_BINARY, data, "Quimbo"), "");
  Display* d = session.display();
  const Window w = session.window();
  Screen screen{d, w};
  // The start-up import finds the packages: the Presets page follows (the patch is empty), and
  // with it the top bar's hover fill colour 1 strip.
  const unsigned long strip = (57ul << 16) | (71ul << 8) | 94ul;
  // A liveness bound: the start-up import and the first frames take their time in the sanitizer
  // builds and on a loaded machine.
  bool shown = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s; !shown && std::chrono::steady_clock::now() < until;) {
    const auto attr = x::attributes(d, w);
    ASSERT_TRUE(attr) << attr.error();
    shown = attr->map_state == IsViewable && screen.pixel(300, 3) == strip;
    if (!shown) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(shown) << "the top bar never appeared";
  std::this_thread::sleep_for(300ms);
  const fs::path out = QUIMBO_SCREENSHOT_DIR;
  screen.save(out / "presets.png");
  screen.click(add_tab);
  screen.save(out / "add_effect.png");
  screen.click(effect_row);  // adds the effect and shows the Patch page
  screen.click(patch_tab, false);  // the Patch page is already shown
  screen.save(out / "patch.png");
  screen.click(settings_tab);
  screen.save(out / "settings.png");
  screen.click(clear_button);  // asks first; Escape leaves everything as it was
  screen.save(out / "clear_app_data.png");
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym("Escape")), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym("Escape")), False, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(fs::exists(store / "index.json"));

  // The added effect was saved with the patch. The program saves it once it has handled the
  // click, which on a loaded machine or under a sanitizer may come well after the page it shows:
  // the check waits for the file.
  bool saved = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s; !saved && std::chrono::steady_clock::now() < until;) {
    saved = fs::exists(wip / "patch.json");
    if (!saved) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(saved);
  x::send_close(d, w);
  EXPECT_EQ(session.program().wait_for(10s), 0);
  fs::remove_all(data);
}

}  // namespace
