// The real output stream: a private PulseAudio daemon with a null sink is started for the
// test, a clip plays through open_output's stream, and the sink's monitor is recorded with
// parec. Skips, naming the program, where pulseaudio or parec is not installed
// (scripts/setup.sh installs both).
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared_data.hpp"
#include "tone.hpp"
#include "wip/play/output.hpp"

extern char** environ;

namespace quimbo::wip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path p = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
    start = end + 1;
  }
  return {};
}

// Starts `argv` without a shell, with `env` added to this process's environment and its
// standard output sent to `out` (or /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& out) {
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

struct SoundServer {
  SoundServer() {
    dir = fs::temp_directory_path() / ("quimbo-pulse-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    socket = (dir / "native").string();
  }
  ~SoundServer() {
    stop(pid);
    fs::remove_all(dir);
  }
  bool start(const std::string& program) {
    const std::string d = dir.string();
    // The sink is loaded before the socket, so the socket's appearing means the sink is there.
    pid = spawn({program, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "-L", "module-null-sink sink_name=quimbo_test rate=44100",
                 "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket},
                {"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d}, {});
    for (int i = 0; pid > 0 && i < 500; ++i) {
      if (fs::exists(socket) && ready()) {
        // A stream opened in the daemon's first second or so with a null sink stalls for
        // good (its writes never complete); one opened later plays.
        std::this_thread::sleep_for(1500ms);
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The daemon answers a client (pactl) and lists the sink.
  bool ready() {
    const fs::path out = dir / "sinks.txt";
    pid_t p = spawn({pactl, "list", "short", "sinks"}, {"PULSE_SERVER=unix:" + socket}, out);
    int status = 1;
    if (p <= 0 || ::waitpid(p, &status, 0) != p || status != 0) return false;
    const auto text = quimbo::test::read_file(out);
    return std::string(text.begin(), text.end()).find("quimbo_test") != std::string::npos;
  }
  fs::path dir;
  std::string socket;
  std::string pactl;
  pid_t pid = -1;
};

TEST(PulseOutput, PlaysAClipIntoANullSink) {
  const std::string pulseaudio = find_program("pulseaudio");
  const std::string parec = find_program("parec");
  SoundServer server;
  server.pactl = find_program("pactl");
  if (pulseaudio.empty() || parec.empty() || server.pactl.empty())
    GTEST_SKIP() << "missing pulseaudio, or parec and pactl (pulseaudio-utils)";
  ASSERT_TRUE(server.start(pulseaudio)) << "the daemon did not come up";
  const std::string pulse_server = "unix:" + server.socket;
  ::setenv("PULSE_SERVER", pulse_server.c_str(), 1);

  const fs::path recording = server.dir / "monitor.raw";
  pid_t recorder = spawn({parec, "-d", "quimbo_test.monitor", "--raw", "--format=float32le",
                          "--channels=2", "--rate=44100"},
                         {"PULSE_SERVER=" + pulse_server}, recording);
  ASSERT_GT(recorder, 0);
  {
    PlaybackLink link = open_output();
    ASSERT_TRUE(link.stream) << link.open_error;
    EXPECT_EQ(link.sample_rate, 44100.0f);
    // Half a second of 440 Hz left and 660 Hz right: whole periods, so the loop is seamless.
    const std::size_t frames = static_cast<std::size_t>(link.sample_rate) / 2;
    Samples clip(2 * frames);
    for (std::size_t f = 0; f < frames; ++f) {
      const double t = static_cast<double>(f) / link.sample_rate;
      clip[2 * f] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
      clip[2 * f + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 660 * t));
    }
    std::this_thread::sleep_for(200ms);  // the recorder connects
    ASSERT_TRUE(link.send_clip(make_clip(std::move(clip))));
    link.play_state->playing = true;
    std::this_thread::sleep_for(1200ms);
    link.play_state->playing = false;
    EXPECT_EQ(link.play_state->length.load(), frames);
    std::this_thread::sleep_for(300ms);
    link.release_returned();
  }
  stop(recorder);

  const auto bytes = quimbo::test::read_file(recording);
  std::vector<float> got(bytes.size() / sizeof(float));
  std::memcpy(got.data(), bytes.data(), got.size() * sizeof(float));
  const std::size_t n = got.size() / 2;
  std::size_t first = n, last = 0;
  for (std::size_t f = 0; f < n; ++f)
    if (std::fabs(got[2 * f]) > 0.05f) first = std::min(first, f), last = f;
  ASSERT_LT(first, last) << "the monitor recorded only silence (" << n << " frames)";
  EXPECT_GT(last - first, 44100u * 8 / 10) << "about a second and more of tone";
  EXPECT_NEAR(test::tone_frequency(got, 0, 44100, first + 1000, last - 1000), 440.0, 2.0);
  EXPECT_NEAR(test::tone_frequency(got, 1, 44100, first + 1000, last - 1000), 660.0, 3.0);
  EXPECT_NEAR(test::rms(got, 0, first + 1000, last - 1000), 0.5 / std::sqrt(2.0), 0.05);
}

}  // namespace
}  // namespace quimbo::wip
