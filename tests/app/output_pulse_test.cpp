// The real output stream: a private PulseAudio daemon with a null sink is started for the
// test, a clip plays through open_output's stream, and the sink's monitor is recorded with
// parec. Skips, naming the program, where pulseaudio or parec is not installed
// (scripts/setup.sh installs both).
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/play/output.hpp"
#include "shared_data.hpp"
#include "tone.hpp"

extern char** environ;

// The sound-server client library keeps a few small blocks of its own to the end of the
// process; they are not this program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

namespace quimbo::app {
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
  ::kill(pid, SIGINT);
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

struct Programs {
  std::string pulseaudio, parec, pactl;
};

// One take: a fresh daemon, the recorder on the sink's monitor, and a clip played through
// open_output's stream for a little over a second.
struct Take {
  bool stalled = false;  // the stream never asked for samples
  std::string open_error;
  float rate = 0;
  std::uint32_t length = 0;
  std::uint32_t playhead = 0;
  std::vector<float> recording;  // interleaved stereo at 44,100 Hz
};

Take play_once(const Programs& programs) {
  Take take;
  SoundServer server;
  server.pactl = programs.pactl;
  if (!server.start(programs.pulseaudio)) {
    take.open_error = "the daemon did not come up";
    return take;
  }
  const std::string pulse_server = "unix:" + server.socket;
  ::setenv("PULSE_SERVER", pulse_server.c_str(), 1);
  const fs::path recording = server.dir / "monitor.raw";
  pid_t recorder = spawn({programs.parec, "-d", "quimbo_test.monitor", "--raw", "--format=float32le",
                          "--channels=2", "--rate=44100", "--latency-msec=20"},
                         {"PULSE_SERVER=" + pulse_server}, recording);

  auto link = std::make_unique<PlaybackLink>(open_output());
  take.open_error = link->open_error;
  take.rate = link->sample_rate;
  if (link->stream) {
    // Half a second of 440 Hz left and 660 Hz right: whole periods, so the loop is seamless.
    const std::size_t frames = static_cast<std::size_t>(link->sample_rate) / 2;
    Samples clip(2 * frames);
    for (std::size_t f = 0; f < frames; ++f) {
      const double t = static_cast<double>(f) / link->sample_rate;
      clip[2 * f] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
      clip[2 * f + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 660 * t));
    }
    std::this_thread::sleep_for(200ms);  // the recorder connects
    link->send_clip(make_clip(std::move(clip)));
    link->play_state->playing = true;
    std::this_thread::sleep_for(1200ms);
    link->play_state->playing = false;
    take.length = link->play_state->length.load();
    take.playhead = link->play_state->playhead.load();
    std::this_thread::sleep_for(300ms);
    link->release_returned();
    take.stalled = take.length == 0;
  }
  // A stalled stream's thread waits inside the server's client library; stopping the daemon
  // first ends that wait, so dropping the stream can join its thread.
  if (take.stalled) stop(server.pid);
  link.reset();
  std::this_thread::sleep_for(100ms);
  stop(recorder);
  const auto bytes = quimbo::test::read_file(recording);
  take.recording.resize(bytes.size() / sizeof(float) / 2 * 2);
  std::memcpy(take.recording.data(), bytes.data(), take.recording.size() * sizeof(float));
  return take;
}

// The median over 50 ms blocks that hold the tone, so that a dropout under load spoils only
// its own block.
double median_block_frequency(const std::vector<float>& stereo, int channel, std::size_t* blocks) {
  constexpr std::size_t kBlock = 2205;
  std::vector<double> found;
  for (std::size_t b = 0; (b + 1) * kBlock <= stereo.size() / 2; ++b) {
    if (test::rms(stereo, channel, b * kBlock, (b + 1) * kBlock) < 0.3) continue;
    found.push_back(test::tone_frequency(stereo, channel, 44100, b * kBlock, (b + 1) * kBlock));
  }
  *blocks = found.size();
  if (found.empty()) return 0;
  std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end());
  return found[found.size() / 2];
}

TEST(PulseOutput, PlaysAClipIntoANullSink) {
  const Programs programs{find_program("pulseaudio"), find_program("parec"), find_program("pactl")};
  if (programs.pulseaudio.empty() || programs.parec.empty() || programs.pactl.empty())
    GTEST_SKIP() << "missing pulseaudio, or parec and pactl (pulseaudio-utils)";
  // A stream opened soon after the daemon starts can stall for good on a busy machine; such a
  // take is repeated with a fresh daemon.
  Take take;
  for (int attempt = 0; attempt < 3; ++attempt) {
    take = play_once(programs);
    if (!take.stalled) break;
  }
  ASSERT_TRUE(take.open_error.empty()) << take.open_error;
  ASSERT_FALSE(take.stalled) << "the stream never ran";
  EXPECT_EQ(take.rate, 44100.0f);
  EXPECT_EQ(take.length, 22050u);

  std::size_t left_blocks = 0, right_blocks = 0;
  const double left = median_block_frequency(take.recording, 0, &left_blocks);
  const double right = median_block_frequency(take.recording, 1, &right_blocks);
  EXPECT_GE(left_blocks, 8u) << "the monitor heard less than 0.4 s of tone in "
                             << take.recording.size() / 2 << " frames";
  EXPECT_NEAR(left, 440.0, 4.4);
  EXPECT_NEAR(right, 660.0, 6.6);
  EXPECT_GE(right_blocks, 8u);
}

}  // namespace
}  // namespace quimbo::app
