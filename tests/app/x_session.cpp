#include "x_session.hpp"

#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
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
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

Spawned::~Spawned() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

namespace {

// ARGV with this process's environment, ENV_EXTRA ("NAME=value") replacing or adding variables;
// no shell in between. The pid is -1 when it cannot be started.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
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
  if (::posix_spawn(&s.pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) s.pid = -1;
  return s;
}

// The window named NAME below ROOT (searched depth first), or 0.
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

// Waits up to LIMIT for a window named NAME; 0 when none came.
Window wait_for_window(Display* d, const char* name, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const Window w = find_named(d, DefaultRootWindow(d), name)) return w;
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(25ms);
  }
}

}  // namespace

Session::~Session() {
  program_ = Spawned{};  // killed while its display is still there
  if (display_) XCloseDisplay(display_);
  if (server_.pid > 0) {
    ::kill(server_.pid, SIGTERM);
    server_.wait_for(5s);
  }
}

std::string Session::start_server(DisplayRange range) {
  for (int n = range.first; n < range.first + range.count; ++n) {
    // Xvfb writes the display number to the pipe it inherits once it serves it; a server that
    // finds the display held by another ends without writing.
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe for Xvfb";
    Spawned server = spawn({"/usr/bin/Xvfb", ":" + std::to_string(n), "-displayfd", std::to_string(fds[1]),
                            "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                           {});
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (server.pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (server.pid <= 0) return "Xvfb did not start";
    if (number.empty()) continue;  // held by another server: this one has ended (and is reaped)
    if (number != std::to_string(n)) return "Xvfb serves :" + number + " in place of :" + std::to_string(n);
    const std::string name = ":" + number;
    display_ = XOpenDisplay(name.c_str());
    if (!display_) return "cannot open " + name;
    server_ = std::move(server);
    number_ = n;
    return "";
  }
  return "no free display in :" + std::to_string(range.first) + " to :" + std::to_string(range.first + range.count - 1);
}

std::string Session::start(const std::string& program, const std::filesystem::path& data_home,
                           const char* window, DisplayRange range) {
  if (std::string failed = start_server(range); !failed.empty()) return failed;
  const std::string name = ":" + std::to_string(number_);
  program_ = spawn({program}, {"DISPLAY=" + name, "XDG_DATA_HOME=" + data_home.string(), "LIBGL_ALWAYS_SOFTWARE=1",
                               "ASAN_OPTIONS=detect_leaks=0"});
  if (program_.pid <= 0) return "cannot start " + program;
  window_ = wait_for_window(display_, window, 10s);
  if (!window_) return std::string("no window named ") + window;
  return "";
}

Image capture(Display* d, Window w) {
  XWindowAttributes attr{};
  if (!XGetWindowAttributes(d, w, &attr)) return nullptr;
  return Image(XGetImage(d, w, 0, 0, static_cast<unsigned>(attr.width), static_cast<unsigned>(attr.height),
                         AllPlanes, ZPixmap));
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
