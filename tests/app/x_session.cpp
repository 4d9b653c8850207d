// gtest first: Xlib's macros (None, Bool, ...) clash with its names.
#include <gtest/gtest.h>

#include "x_session.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBIW_ASSERT(x)
#include <stb/stb_image_write.h>

extern char** environ;

namespace quimbo::test::x {

using namespace std::chrono_literals;

int Spawned::wait_for(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (pid > 0) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid = -1;
      break;
    }
    if (r < 0 && errno != EINTR) {  // not a child of this process: nothing to wait for
      pid = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(20ms);
  }
  return ended;
}

void Spawned::signal(int signal) const {
  if (pid <= 0) return;
  // The group takes the helpers the process has started too; before the child has made its
  // group (the parent makes it as well, but may come second) only the process itself is there.
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

Spawned::~Spawned() {
  if (pid > 0) {
    signal(SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
              const SpawnOptions& options) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    bool replaced = false;
    for (const auto& x : env_extra)
      if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env_text.push_back(kv);
  }
  env_text.insert(env_text.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Spawned s;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return s;
  const int out = options.output >= 0 ? options.output : null;
  const pid_t parent = ::getpid();
  // Only async-signal-safe calls between fork and exec: the test process may have threads.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setpgid(0, 0) != 0) ::_exit(127);
    if (::prctl(PR_SET_PDEATHSIG, options.death_signal) != 0 || ::getppid() != parent) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    if (options.keep >= 0 && ::fcntl(options.keep, F_SETFD, 0) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(null);
  if (pid < 0) return s;
  ::setpgid(pid, pid);  // fails harmlessly once the child has made it and gone on to exec
  s.pid = pid;
  return s;
}

namespace {

std::once_flag g_handlers_installed;
thread_local ErrorTrap* g_trap = nullptr;

std::string describe(Display* d, const XErrorEvent& e) {
  char text[256] = {};
  XGetErrorText(d, e.error_code, text, sizeof text);
  const std::string major = std::to_string(e.request_code);
  char request[128] = {};
  XGetErrorDatabaseText(d, "XRequest", major.c_str(), "", request, sizeof request);
  const std::string name = request[0] ? request : "request " + major + "." + std::to_string(e.minor_code);
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", e.resourceid);
  return std::string(text) + " on " + name + " (resource " + id + ")";
}

int on_io_error(Display* d) {
  ADD_FAILURE() << "the connection to the X server " << DisplayString(d) << " was lost";
  return 0;
}

// Returning, where Xlib's own handler ends the process, leaves the display dead: its calls fail
// from then on, and the test goes on to report that.
void on_io_exit(Display*, void*) {}

void install_handlers() {
  std::call_once(g_handlers_installed, [] {
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

std::string last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// Whether /tmp/.XN-lock names a process that runs: a server that holds display N, or one that
// is starting on it. Xvfb given -displayfd neither writes nor reads such files (the sockets it
// binds are what keeps two servers apart), but a server started without it takes the lock first
// and binds later. A lock whose process has gone, or whose text names none, is stale.
bool locked_by_running_process(int n) {
  const std::string path = "/tmp/.X" + std::to_string(n) + "-lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16] = {};
  const ssize_t len = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (len <= 0) return false;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid > 0x3fffffff) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string ending(int ended) {
  if (ended < 128) return "exit status " + std::to_string(ended);
  return "signal " + std::to_string(ended - 128) + " (" + ::strsignal(ended - 128) + ")";
}

// The window named NAME below ROOT (searched depth first), or 0. A window that goes away while
// it is looked at is passed over (its error trapped): the next search no longer meets it.
Window find_named(Display* d, Window root, const char* name) {
  Window parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* wname = nullptr;
    if (XFetchName(d, children[i], &wname) && wname) {
      if (std::string(wname) == name) found = children[i];
      XFree(wname);
    }
    if (!found) found = find_named(d, children[i], name);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int on_x_error(Display* d, XErrorEvent* e) {
  const std::string text = describe(d, *e);
  if (g_trap) {
    if (g_trap->first_.empty()) g_trap->first_ = text;
  } else {
    ADD_FAILURE() << "X error: " << text;
  }
  return 0;
}

ErrorTrap::ErrorTrap(Display* d) : display_(d), outer_(g_trap) {
  install_handlers();
  XSync(d, False);  // the errors of earlier requests are not this trap's
  g_trap = this;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  g_trap = outer_;
}

std::string ErrorTrap::first() {
  XSync(display_, False);
  return first_;
}

Session::~Session() {
  if (program_output_ >= 0 && ::testing::Test::HasFailure())
    std::fprintf(stderr, "On :%d, %s\n", number_, program_report().c_str());
  program_ = Spawned{};  // killed while its display is still there
  if (display_) XCloseDisplay(display_);
  if (server_.pid > 0) {
    server_.signal(SIGTERM);
    server_.wait_for(5s);
  }
  server_ = Spawned{};
  if (program_output_ >= 0) ::close(program_output_);
}

std::string Session::start_server(DisplayRange range) {
  install_handlers();
  std::string last_log;
  for (int n = range.first; n < range.first + range.count; ++n) {
    if (locked_by_running_process(n)) {
      last_log = "the lock file of :" + std::to_string(n) + " names a running process";
      continue;
    }
    // Xvfb writes the display number to the pipe it keeps once it serves it; a server that
    // finds the display held by another ends without writing. What it says goes to a file of
    // its own, read when it fails.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe for Xvfb";
    const int log = ::memfd_create("xvfb-log", MFD_CLOEXEC);
    Spawned server = spawn({"/usr/bin/Xvfb", ":" + std::to_string(n), "-displayfd", std::to_string(fds[1]),
                            "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                           {}, {.output = log, .keep = fds[1], .death_signal = SIGTERM});
    ::close(fds[1]);
    std::string number;
    bool timed_out = false;
    while (server.pid > 0) {
      pollfd p{fds[0], POLLIN, 0};
      int ready = 0;
      while ((ready = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
      }
      if (ready != 1) {
        timed_out = true;
        break;
      }
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (server.pid <= 0) {
      ::close(log);
      return "Xvfb did not start";
    }
    const std::string said = log >= 0 ? last_line(read_all(log)) : "";
    if (log >= 0) ::close(log);
    if (timed_out) return "Xvfb on :" + std::to_string(n) + " neither served nor ended in 10 s: " + said;
    if (number.empty()) {  // held by another server: this one ends (and is reaped as it goes)
      last_log = said;
      continue;
    }
    if (number != std::to_string(n)) return "Xvfb serves :" + number + " in place of :" + std::to_string(n);
    const std::string name = ":" + number;
    display_ = XOpenDisplay(name.c_str());
    if (!display_) return "cannot open " + name;
    XSetIOErrorExitHandler(display_, on_io_exit, nullptr);
    server_ = std::move(server);
    number_ = n;
    return "";
  }
  return "no free display in :" + std::to_string(range.first) + " to :" +
         std::to_string(range.first + range.count - 1) + " (Xvfb: " + last_log + ")";
}

std::string Session::start(const std::string& program, const std::filesystem::path& data_home,
                           const char* window, DisplayRange range) {
  if (std::string failed = start_server(range); !failed.empty()) return failed;
  const std::string name = ":" + std::to_string(number_);
  program_output_ = ::memfd_create("program-output", MFD_CLOEXEC);
  program_ = spawn({program},
                   {"DISPLAY=" + name, "XDG_DATA_HOME=" + data_home.string(), "LIBGL_ALWAYS_SOFTWARE=1",
                    "ASAN_OPTIONS=detect_leaks=0"},
                   {.output = program_output_});
  if (program_.pid <= 0) return "cannot start " + program;
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      ErrorTrap trap(display_);
      window_ = find_named(display_, DefaultRootWindow(display_), window);
    }
    if (window_) return "";
    if (program_.wait_for(0ms) >= 0 || std::chrono::steady_clock::now() >= end)
      return std::string("no window named ") + window + ": " + program_report();
    std::this_thread::sleep_for(25ms);
  }
}

std::string Session::program_report() {
  std::string report = program_.pid <= 0 && program_.ended < 0 ? "the program did not start"
                       : program_.wait_for(0ms) < 0         ? "the program still runs"
                                                            : "the program ended with " + ending(program_.ended);
  if (program_output_ >= 0) {
    const std::string out = read_all(program_output_);
    report += out.empty() ? ", and has written nothing" : "; it wrote:\n" + out;
  }
  return report;
}

std::expected<XWindowAttributes, std::string> attributes(Display* d, Window w) {
  ErrorTrap trap(d);
  XWindowAttributes attr{};
  const Status read = XGetWindowAttributes(d, w, &attr);
  if (std::string failed = trap.first(); !failed.empty()) return std::unexpected(failed);
  if (!read) return std::unexpected("the window's attributes cannot be read");
  return attr;
}

std::expected<Image, std::string> capture(Display* d, Window w) {
  const auto attr = attributes(d, w);
  if (!attr) return std::unexpected(attr.error());
  ErrorTrap trap(d);
  Image image(XGetImage(d, w, 0, 0, static_cast<unsigned>(attr->width), static_cast<unsigned>(attr->height),
                        AllPlanes, ZPixmap));
  if (std::string failed = trap.first(); !failed.empty()) return std::unexpected(failed);
  if (!image) return std::unexpected("the window's content cannot be read");
  return image;
}

bool write_png(XImage& image, const std::filesystem::path& path) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(image.width * image.height * 3));
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const unsigned long p = XGetPixel(&image, x, y);
      unsigned char* o = &rgb[static_cast<std::size_t>((y * image.width + x) * 3)];
      o[0] = static_cast<unsigned char>(p >> 16);
      o[1] = static_cast<unsigned char>(p >> 8);
      o[2] = static_cast<unsigned char>(p);
    }
  return stbi_write_png(path.c_str(), image.width, image.height, 3, rgb.data(), image.width * 3) != 0;
}

void send_close(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

}  // namespace quimbo::test::x
