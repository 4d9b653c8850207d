// The real program under Xvfb with Mesa's software OpenGL: it starts with an empty data
// folder, shows a 608 x 540 window in the palette's background, and ends with exit status 0
// when the window manager's close message arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared_data.hpp"

#include "x_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace x = quimbo::test::x;

}  // namespace

TEST(AppWindow, StartsShowsPaletteAndClosesCleanly) {
  QUIMBO_REQUIRE_PATH("/usr/bin/Xvfb");
  const fs::path data = fs::temp_directory_path() / ("quimbo-window-" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);

  x::Session session;
  ASSERT_EQ(session.start(QUIMBO_APP_BINARY, data, "Quimbo"), "");
  Display* d = session.display();
  const Window w = session.window();

  // Wait until the first frames have been presented: the centre shows the background colour.
  XWindowAttributes attr{};
  x::Image shot;
  const unsigned long want = (17ul << 16) | (23ul << 8) | 34ul;
  for (int i = 0; i < 200; ++i) {
    const auto read = x::attributes(d, w);
    ASSERT_TRUE(read) << read.error();
    attr = *read;
    if (attr.map_state == IsViewable) {
      auto taken = x::capture(d, w);
      ASSERT_TRUE(taken) << taken.error();
      shot = std::move(*taken);
      if ((XGetPixel(shot.get(), attr.width / 2, attr.height - 5) & 0xffffff) == want) break;
    }
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(attr.width, 608);
  EXPECT_EQ(attr.height, 540);
  EXPECT_EQ(XGetPixel(shot.get(), attr.width / 2, attr.height - 5) & 0xffffff, want);
  EXPECT_EQ(XGetPixel(shot.get(), 3, 3) & 0xffffff, want);

  // The window cannot be resized: its size hints pin minimum and maximum to 608 x 540.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d, w, &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, 608);
  EXPECT_EQ(hints.max_width, 608);
  EXPECT_EQ(hints.min_height, 540);
  EXPECT_EQ(hints.max_height, 540);

  // The icon is the 128 x 128 image built from the built-in one.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* icon = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type,
                               &format, &count, &after, &icon),
            Success);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(reinterpret_cast<long*>(icon)[0], 128);
  EXPECT_EQ(reinterpret_cast<long*>(icon)[1], 128);
  XFree(icon);

  // Keep the picture (the README shows one such screenshot).
  EXPECT_TRUE(x::write_png(*shot, QUIMBO_SCREENSHOT_PATH));

  x::send_close(d, w);
  EXPECT_EQ(session.program().wait_for(10s), 0);

  // Nothing is written at start-up or exit with an empty data folder but the data folder itself.
  EXPECT_FALSE(fs::exists(data / "Quimbo" / "WIP" / "patch.json"));
  fs::remove_all(data);
}

TEST(AppWindow, WithoutADisplayItSaysErrorAndExits1) {
  const fs::path data = fs::temp_directory_path() / ("quimbo-nodisplay-" + std::to_string(::getpid()));
  const fs::path err = data / "stderr.txt";
  fs::create_directories(data);
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME=" + data.string() + " " +
                          QUIMBO_APP_BINARY + " 2>" + err.string();
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(err);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text.rfind("Error: ", 0), 0u) << text;
  EXPECT_FALSE(fs::exists(data / "Quimbo"));
  fs::remove_all(data);
}
