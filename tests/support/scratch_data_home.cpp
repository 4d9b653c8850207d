// Every test program runs with a data folder of its own: XDG_DATA_HOME names a fresh temporary
// folder for the life of the process, so that nothing a test runs (the application's data
// folder, the native-code cache's default root, a tool it starts) reads or writes under the
// user's home, and no run finds what an earlier one left. A test that needs a particular folder
// sets the variable itself.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct ScratchDataHome {
  std::string path;
  ScratchDataHome() {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    std::string t = ((ec ? std::filesystem::path("/tmp") : tmp) / "quimbo-test-home-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) return;
    path = t;
    ::setenv("XDG_DATA_HOME", path.c_str(), 1);
  }
  ~ScratchDataHome() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const ScratchDataHome g_scratch_data_home;

}  // namespace
