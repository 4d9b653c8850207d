// The real program under Xvfb, for the tests that look at its window: a server on a display of
// its own, the program started on it, its window found, captured and asked to close.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

namespace quimbo::test::x {

// A started process; killed (SIGKILL) and reaped when it goes, unless it has ended before.
struct Spawned {
  pid_t pid = -1;
  Spawned() = default;
  Spawned(Spawned&& other) noexcept : pid(other.pid) { other.pid = -1; }
  Spawned& operator=(Spawned&& other) noexcept {  // the process held before goes with OTHER
    std::swap(pid, other.pid);
    return *this;
  }
  // Waits up to LIMIT for the process to end; its exit status, or -1 when it is still running.
  int wait_for(std::chrono::milliseconds limit);
  ~Spawned();
};

// The display numbers a test's Xvfb server may take: FIRST, FIRST + 1, ... (COUNT of them), tried
// in turn until a server starts on one that no other server holds.
struct DisplayRange {
  int first = 0;
  int count = 0;
};

// This build's range. The plain, AddressSanitizer and ThreadSanitizer builds each have a range
// of their own (QUIMBO_X_DISPLAYS_FIRST, set by tests/app/CMakeLists.txt), so that their runs
// never share a display when they run side by side; the tests of one run that start servers at
// once take successive numbers of the range.
inline constexpr DisplayRange kBuildDisplays{QUIMBO_X_DISPLAYS_FIRST, 100};

// The program under an Xvfb server of its own (1024 x 768, 24 bits, on a display number of a
// range), with a connection to the server and the program's window. When it goes, the program
// is killed if it still runs, the connection closed and the server ended.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Starts the server on the first free display of RANGE and connects to it: what failed, or an
  // empty text.
  std::string start_server(DisplayRange range = kBuildDisplays);

  // Starts the server, then PROGRAM on it with the data folder DATA_HOME and Mesa's software
  // OpenGL, and waits up to 10 s for its window named WINDOW: what failed, or an empty text.
  // In a sanitizer build the leak check stays off for the program: Mesa's software driver keeps
  // a few allocations to the end of the process (the headless tests check the App's own memory).
  std::string start(const std::string& program, const std::filesystem::path& data_home, const char* window,
                    DisplayRange range = kBuildDisplays);

  // The server's display number, or -1 before it started.
  int display_number() const { return number_; }
  Display* display() const { return display_; }
  Window window() const { return window_; }
  Spawned& program() { return program_; }

 private:
  Spawned server_;
  int number_ = -1;
  Display* display_ = nullptr;
  Spawned program_;
  Window window_ = 0;
};

struct ImageFree {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using Image = std::unique_ptr<XImage, ImageFree>;

// The window's whole content as it is now (empty when it cannot be read).
Image capture(Display* d, Window w);
// IMAGE as an RGB PNG file at PATH; false when it cannot be written.
bool write_png(XImage& image, const std::filesystem::path& path);

// The close message a window manager sends (WM_DELETE_WINDOW), flushed.
void send_close(Display* d, Window w);

}  // namespace quimbo::test::x
