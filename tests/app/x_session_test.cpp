// The Xvfb servers of the window tests: each takes a display of its build's range that no other
// server holds, so that tests of one run and runs of other builds side by side never share one;
// an X error or a lost server is a test failure, never the end of the test process; and no
// server outlives its session or the test process, or holds that process's output.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared_data.hpp"

#include "x_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace x = quimbo::test::x;

// Far enough into the build's range that the window tests of the same run, which take its first
// numbers, are not in the way.
constexpr x::DisplayRange kRange{x::kBuildDisplays.first + 60, 20};

// The failures reported on this thread while STATEMENT runs, kept from the test's own result.
template <typename F>
std::vector<std::string> failures_of(F statement) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    statement();
  }
  std::vector<std::string> texts;
  for (int i = 0; i < results.size(); ++i) texts.emplace_back(results.GetTestPartResult(i).message());
  return texts;
}

// The process serving display NAME (":N"), read from the peer of a connection to its local
// socket; none when nothing listens there.
std::optional<pid_t> serving_pid(const std::string& name) {
  const std::string path = "/tmp/.X11-unix/X" + name.substr(1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> pid;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0) pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

// Whether process PID is gone (reaped, or never a child of this one and ended).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits up to 5 s for process PID, a child of this one, to end (without reaping it): whether it
// has.
bool ended(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whether descriptor FD of process PID is the same file as descriptor MINE of this process.
bool shares(pid_t pid, int fd, int mine) {
  struct stat theirs{}, ours{};
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return ::stat(path.c_str(), &theirs) == 0 && ::fstat(mine, &ours) == 0 && theirs.st_dev == ours.st_dev &&
         theirs.st_ino == ours.st_ino;
}

}  // namespace

TEST(XSession, ServersTakeDisplaysNoOtherServerHolds) {
  QUIMBO_REQUIRE_PATH("/usr/bin/Xvfb");
  x::Session first;
  ASSERT_EQ(first.start_server(kRange), "");
  const int held = first.display_number();
  EXPECT_GE(held, kRange.first);
  EXPECT_LT(held, kRange.first + kRange.count);

  // A second server in the same range passes over the held display and serves its own (not
  // always a higher one: a test of the same run may give back a lower display meanwhile).
  x::Session second;
  ASSERT_EQ(second.start_server(kRange), "");
  EXPECT_NE(second.display_number(), held);
  EXPECT_GE(second.display_number(), kRange.first);
  EXPECT_LT(second.display_number(), kRange.first + kRange.count);
  EXPECT_EQ(std::string(DisplayString(second.display())), ":" + std::to_string(second.display_number()));

  // A range whose only display is held gives a clear error, and takes nothing.
  x::Session refused;
  const std::string error = refused.start_server({held, 1});
  EXPECT_EQ(error.rfind("no free display in :" + std::to_string(held) + " to :" + std::to_string(held), 0), 0u)
      << error;
  EXPECT_EQ(refused.display_number(), -1);
  EXPECT_EQ(refused.display(), nullptr);
}

TEST(XSession, StaleDisplaysAreTakenAndHeldOnesPassedOver) {
  QUIMBO_REQUIRE_PATH("/usr/bin/Xvfb");
  // A range of this test's own: it writes lock files, which no other test should meet.
  const x::DisplayRange range{x::kBuildDisplays.first + 80, 10};
  // A server killed outright leaves its socket file behind, as an earlier run's server killed by
  // a timeout would: the next server takes the display all the same.
  int n = -1;
  {
    std::optional<x::Session> killed;
    killed.emplace();
    ASSERT_EQ(killed->start_server(range), "");
    n = killed->display_number();
    ::kill(killed->server_pid(), SIGKILL);
    ASSERT_TRUE(ended(killed->server_pid()));
    const auto lost = failures_of([&] { killed.reset(); });  // closing the connection finds it gone
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].find("the connection to the X server :" + std::to_string(n) + " was lost"), std::string::npos);
  }
  ASSERT_LT(n + 1, range.first + range.count);
  {
    x::Session next;
    ASSERT_EQ(next.start_server({n, 1}), "");
    EXPECT_EQ(next.display_number(), n);
  }

  // A lock file naming a process that runs marks the display as held (a server may be starting
  // on it); one naming a process that has gone does not.
  const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
  const auto write_lock = [&](pid_t pid) {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) return false;
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10d\n", pid);
    const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
    ::close(fd);
    return written;
  };
  ASSERT_TRUE(write_lock(::getpid())) << lock;
  {
    x::Session passed;
    const std::string error = passed.start_server({n, 2});
    fs::remove(lock);
    ASSERT_EQ(error, "");
    EXPECT_EQ(passed.display_number(), n + 1);
  }
  x::Spawned ended = x::spawn({"/bin/true"}, {});
  const pid_t ended_pid = ended.pid;
  ASSERT_EQ(ended.wait_for(5s), 0);
  ASSERT_TRUE(write_lock(ended_pid)) << lock;
  {
    x::Session taken;
    const std::string error = taken.start_server({n, 1});
    fs::remove(lock);
    ASSERT_EQ(error, "");
    EXPECT_EQ(taken.display_number(), n);
  }
}

TEST(XSession, AnXErrorIsATestFailureNotAnExit) {
  QUIMBO_REQUIRE_PATH("/usr/bin/Xvfb");
  x::Session session;
  ASSERT_EQ(session.start_server(kRange), "");
  Display* d = session.display();
  // A window that has gone, as the program's does when it ends while the test looks at it.
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(d, w);
  XSync(d, False);
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", w);

  // The helpers report it as their result.
  const auto attr = x::attributes(d, w);
  ASSERT_FALSE(attr);
  EXPECT_NE(attr.error().find("BadWindow"), std::string::npos) << attr.error();
  EXPECT_NE(attr.error().find("X_GetWindowAttributes"), std::string::npos) << attr.error();
  EXPECT_NE(attr.error().find(id), std::string::npos) << attr.error();
  const auto shot = x::capture(d, w);
  ASSERT_FALSE(shot);
  EXPECT_NE(shot.error().find("BadWindow"), std::string::npos) << shot.error();

  // A plain Xlib call outside the helpers fails the test, once, and the process goes on.
  const auto failures = failures_of([&] {
    XWindowAttributes a{};
    EXPECT_FALSE(XGetWindowAttributes(d, w, &a));
  });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("X error: BadWindow"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find(id), std::string::npos) << failures[0];

  // The connection still serves.
  const auto root = x::attributes(d, DefaultRootWindow(d));
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->width, 1024);
}

TEST(XSession, ALostServerIsATestFailureNotAnExit) {
  QUIMBO_REQUIRE_PATH("/usr/bin/Xvfb");
  x::Session session;
  ASSERT_EQ(session.start_server(kRange), "");
  Display* d = session.display();
  const std::string name = DisplayString(d);
  ::kill(session.server_pid(), SIGKILL);
  ASSERT_TRUE(ended(session.server_pid()));
  const auto failures = failures_of([&] { EXPECT_FALSE(x::attributes(d, DefaultRootWindow(d))); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("the connection to the X server " + name + " was lost"), std::string::npos)
      << failures[0];
  // Later calls, closing the connection among them, fail quietly.
  XWindowAttributes a{};
  EXPECT_FALSE(XGetWindowAttributes(d, DefaultRootWindow(d), &a));
}

TEST(XSession, TheServerGoesWithItsSessionAndHoldsNoneOfTheTestsOutput) {
  QUIMBO_REQUIRE_PATH("/usr/bin/Xvfb");
  pid_t server = -1;
  std::string name;
  {
    x::Session session;
    ASSERT_EQ(session.start_server(kRange), "");
    server = session.server_pid();
    name = DisplayString(session.display());
    for (int fd : {0, 1, 2}) {
      EXPECT_FALSE(shares(server, fd, 1)) << "the server's descriptor " << fd << " is the test's output";
      EXPECT_FALSE(shares(server, fd, 2)) << "the server's descriptor " << fd << " is the test's error output";
    }
    EXPECT_EQ(::getpgid(server), server);  // a group of its own
    EXPECT_EQ(serving_pid(name), std::optional<pid_t>(server));
  }
  EXPECT_TRUE(gone(server));
  // Nothing of the session serves its display any more (a test of the same run may have taken
  // the number since, with a server of its own).
  const std::optional<pid_t> serving = serving_pid(name);
  EXPECT_TRUE(!serving || *serving != server) << name << " is still served by the session's server";
}

TEST(XSession, TheServerGoesWithAKilledTestProcess) {
  QUIMBO_REQUIRE_PATH("/usr/bin/Xvfb");
  if (std::getenv("QUIMBO_X_SESSION_HOLD")) {
    // The child: a session whose server it names, then a wait to be killed (bounded).
    x::Session session;
    ASSERT_EQ(session.start_server(kRange), "");
    std::printf("server %d\n", session.server_pid());
    std::fflush(stdout);
    std::this_thread::sleep_for(30s);
    return;
  }
  // This process adopts the orphaned server, so that it can wait for it to end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  x::Spawned child = x::spawn({"/proc/self/exe", "--gtest_filter=XSession.TheServerGoesWithAKilledTestProcess"},
                              {"QUIMBO_X_SESSION_HOLD=1"}, {.output = out[1]});
  ::close(out[1]);
  ASSERT_GT(child.pid, 0);
  // The child's output, as a test runner reads it: to its end, which comes only when no process
  // holds the pipe any more.
  std::string text;
  pid_t server = -1;
  const auto read_some = [&] {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while (server < 0 && read_some())
    if (const auto at = text.find("server "); at != std::string::npos && text.find('\n', at) != std::string::npos)
      server = std::atoi(text.c_str() + at + 7);
  ASSERT_GT(server, 0) << text;

  child.signal(SIGKILL);
  EXPECT_EQ(child.wait_for(5s), 128 + SIGKILL);
  while (read_some()) {
  }
  pollfd p{out[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);  // at its end: nothing else holds the pipe
  char c;
  EXPECT_EQ(::read(out[0], &c, 1), 0);
  ::close(out[0]);

  // The server has ended too, by the signal it was to get when its parent went.
  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 500 && (r = ::waitpid(server, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r, server);
  if (r == server) {
    EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status));
  } else {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(XSession, BuildsHaveRangesOfTheirOwn) {
  // The plain, AddressSanitizer and ThreadSanitizer builds start at 100, 200 and 300.
#if defined(__SANITIZE_THREAD__)
  EXPECT_EQ(x::kBuildDisplays.first, 300);
#elif defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(x::kBuildDisplays.first, 200);
#else
  EXPECT_EQ(x::kBuildDisplays.first, 100);
#endif
  EXPECT_LE(x::kBuildDisplays.count, 100);  // no range reaches into the next
}
