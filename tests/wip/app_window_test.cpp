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
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBIW_ASSERT(x)
#include <stb/stb_image_write.h>

#include "shared_data.hpp"

#include "x_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quimbo::test::x::Spawned;
using quimbo::test::x::find_named;
using quimbo::test::x::spawn;

}  // namespace

TEST(AppWindow, StartsShowsPaletteAndClosesCleanly) {
  QUIMBO_REQUIRE_PATH("/usr/bin/Xvfb");
  const fs::path data = fs::temp_directory_path() / ("quimbo-window-" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);

  // Xvfb picks a free display number and writes it to the pipe it inherits.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Spawned xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                        "-nolisten", "tcp"}, {});
  ::close(fds[1]);
  ASSERT_GT(xvfb.pid, 0);
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";
  const std::string display = ":" + number;
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr) << "cannot open " << display;

  // In a sanitizer build the leak check stays off for the program: Mesa's software driver keeps
  // a few allocations to the end of the process (the headless tests check the App's own memory).
  Spawned app = spawn({QUIMBO_APP_BINARY}, {"DISPLAY=" + display, "XDG_DATA_HOME=" + data.string(),
                                            "LIBGL_ALWAYS_SOFTWARE=1", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_GT(app.pid, 0);

  Window w = 0;
  for (int i = 0; i < 400 && !w; ++i) {
    w = find_named(d, DefaultRootWindow(d), "Quimbo");
    if (!w) std::this_thread::sleep_for(25ms);
  }
  ASSERT_NE(w, 0u) << "no window named Quimbo";

  // Wait until the first frames have been presented: the centre shows the background colour.
  XWindowAttributes attr{};
  XImage* shot = nullptr;
  const unsigned long want = (17ul << 16) | (23ul << 8) | 34ul;
  for (int i = 0; i < 200; ++i) {
    XGetWindowAttributes(d, w, &attr);
    if (attr.map_state == IsViewable) {
      if (shot) XDestroyImage(shot);
      shot = XGetImage(d, w, 0, 0, static_cast<unsigned>(attr.width), static_cast<unsigned>(attr.height), AllPlanes, ZPixmap);
      if (shot && (XGetPixel(shot, attr.width / 2, attr.height - 5) & 0xffffff) == want) break;
    }
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(attr.width, 608);
  EXPECT_EQ(attr.height, 540);
  EXPECT_EQ(XGetPixel(shot, attr.width / 2, attr.height - 5) & 0xffffff, want);
  EXPECT_EQ(XGetPixel(shot, 3, 3) & 0xffffff, want);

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
  std::vector<unsigned char> rgb(static_cast<std::size_t>(shot->width * shot->height * 3));
  for (int y = 0; y < shot->height; ++y)
    for (int x = 0; x < shot->width; ++x) {
      const unsigned long p = XGetPixel(shot, x, y);
      unsigned char* o = &rgb[static_cast<std::size_t>((y * shot->width + x) * 3)];
      o[0] = static_cast<unsigned char>(p >> 16);
      o[1] = static_cast<unsigned char>(p >> 8);
      o[2] = static_cast<unsigned char>(p);
    }
  stbi_write_png(QUIMBO_SCREENSHOT_PATH, shot->width, shot->height, 3, rgb.data(), shot->width * 3);
  XDestroyImage(shot);

  // The close event a window manager sends.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  EXPECT_EQ(app.wait_for(10s), 0);
  XCloseDisplay(d);

  // Nothing is written at start-up or exit with an empty data folder but the data folder itself.
  EXPECT_FALSE(fs::exists(data / "Quimbo" / "WIP" / "patch.json"));
  ::kill(xvfb.pid, SIGTERM);
  xvfb.wait_for(5s);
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
