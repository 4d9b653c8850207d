// Starting programs and finding windows for the tests that run the real program under Xvfb.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quimbo::test::x {

using namespace std::chrono_literals;


struct Spawned {
  pid_t pid = -1;
  // Waits up to LIMIT for the process to end; its exit status, or -1 when it is still running.
  int wait_for(std::chrono::milliseconds limit) {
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
  ~Spawned() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

inline Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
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

// The top-level window whose name is NAME, searched below ROOT.
inline Window find_named(Display* d, Window root, const char* name) {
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

}  // namespace quimbo::test::x
