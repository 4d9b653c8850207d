// The real program under Xvfb, for the tests that look at its window: a server on a display of
// its own, the program started on it, its window found, captured and asked to close.
//
// Nothing here can end the test process or outlive it: an X error becomes a test failure (or,
// inside an ErrorTrap, a text the caller reads), a lost connection becomes a failure, and the
// processes started here die with the test process, hold none of its output, and are killed and
// reaped when their objects go.
#pragma once

#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

namespace quimbo::test::x {

// A started process, the leader of a process group of its own. When it goes, the group is
// killed (SIGKILL) and the process reaped, unless it has ended before.
struct Spawned {
  pid_t pid = -1;
  // How it ended, once reaped: its exit status, 128 + the signal that ended it, or -1.
  int ended = -1;
  Spawned() = default;
  Spawned(Spawned&& other) noexcept : pid(other.pid), ended(other.ended) { other.pid = -1; }
  Spawned& operator=(Spawned&& other) noexcept {  // the process held before goes with OTHER
    std::swap(pid, other.pid);
    std::swap(ended, other.ended);
    return *this;
  }
  // Waits up to LIMIT for the process to end; its exit status, or -1 when it is still running.
  int wait_for(std::chrono::milliseconds limit);
  // Sends SIGNAL to the process's group.
  void signal(int signal) const;
  ~Spawned();
};

// How to start a process with spawn().
struct SpawnOptions {
  // Where its standard output and error go (a descriptor of this process), or -1 for /dev/null.
  // Standard input is always /dev/null: a child never holds this process's own streams, so a
  // runner reading them to their end never waits for it.
  int output = -1;
  // A descriptor of this process the child keeps under the same number (-1 for none); every
  // other one above standard error is closed in the child.
  int keep = -1;
  // Sent to the child when the thread that started it ends (the test process exiting or killed).
  int death_signal = SIGKILL;
};

// ARGV (ARGV[0] a path, no shell in between) with this process's environment, ENV_EXTRA
// ("NAME=value") replacing or adding variables. The pid is -1 when it cannot be started.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
              const SpawnOptions& options = {});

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

// The handler of the X errors of every display (installed by the first Session or ErrorTrap):
// an error is kept by the innermost ErrorTrap of its thread, or is a test failure.
int on_x_error(Display* d, XErrorEvent* e);

// Collects the X errors of the calls made on this thread while it lives, in place of reporting
// them as test failures: for requests that may meet a window that has legitimately gone.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  ~ErrorTrap();
  // The first error of the requests made so far (waiting for the server to answer them all), or
  // an empty text.
  std::string first();

 private:
  friend int on_x_error(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* outer_;
  std::string first_;
};

// The program under an Xvfb server of its own (1024 x 768, 24 bits, on a display number of a
// range), with a connection to the server and the program's window. When it goes, the program
// is killed if it still runs, the connection closed and the server ended and reaped; when the
// test has failed, the program's output is printed first.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Starts the server on the first free display of RANGE and connects to it: what failed, or an
  // empty text. A display held by another server, or by a lock file of a process that still
  // runs, is passed over; a lock file left by a process that has gone is taken over by Xvfb.
  std::string start_server(DisplayRange range = kBuildDisplays);

  // Starts the server, then PROGRAM on it with the data folder DATA_HOME and Mesa's software
  // OpenGL, and waits up to 10 s for its window named WINDOW: what failed, or an empty text.
  // In a sanitizer build the leak check stays off for the program: Mesa's software driver keeps
  // a few allocations to the end of the process (the headless tests check the App's own memory).
  std::string start(const std::string& program, const std::filesystem::path& data_home, const char* window,
                    DisplayRange range = kBuildDisplays);

  // The server's display number, or -1 before it started.
  int display_number() const { return number_; }
  pid_t server_pid() const { return server_.pid; }
  Display* display() const { return display_; }
  Window window() const { return window_; }
  Spawned& program() { return program_; }
  // Whether the program still runs or how it ended, and what it has written so far.
  std::string program_report();

 private:
  Spawned server_;
  int number_ = -1;
  Display* display_ = nullptr;
  Spawned program_;
  int program_output_ = -1;
  Window window_ = 0;
};

struct ImageFree {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using Image = std::unique_ptr<XImage, ImageFree>;

// The window's attributes, or the X error that reading them met (the window gone, say).
std::expected<XWindowAttributes, std::string> attributes(Display* d, Window w);
// The window's whole content as it is now, or the X error that reading it met.
std::expected<Image, std::string> capture(Display* d, Window w);
// IMAGE as an RGB PNG file at PATH; false when it cannot be written.
bool write_png(XImage& image, const std::filesystem::path& path);

// The close message a window manager sends (WM_DELETE_WINDOW), flushed.
void send_close(Display* d, Window w);

}  // namespace quimbo::test::x
