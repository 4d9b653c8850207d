// Stand-ins for the workers, the store and the decoder, so the App's frames can be driven
// deterministically: each job's message is put in by the test when it wants it to arrive.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "app/app.hpp"

namespace quimbo::app::fake {

namespace fs = std::filesystem;

// The worker side of one job: the message to deliver, a disconnect, and the cancel flag.
template <class Message>
struct Channel {
  // Three states in one value: empty means nothing has arrived yet, an expected value is a result,
  // and an unexpected one is an error text from the worker.
  std::optional<std::expected<Message, std::string>> message;
  bool disconnected = false;
  bool cancelled = false;
  std::string stopped_text = "the worker stopped";
};

// Stands in for all three job interfaces. The channel is shared rather than owned, so a test can
// still fill or inspect it after World has moved on to a newer job, and the job can go away first.
template <class Base, class Message, class Progress>
class FakeJob final : public Base {
 public:
  FakeJob(std::shared_ptr<Channel<Message>> ch, std::shared_ptr<Progress> progress) : ch_(ch), progress_(progress) {}
  // A waiting message wins over a disconnect, so a test that sets both sees the result first and
  // the stop afterwards.
  std::optional<std::expected<Message, std::string>> try_receive() override {
    if (ch_->message) {
      auto m = std::move(ch_->message);
      // Moving from an optional leaves it engaged. Without the reset the next poll would hand out
      // the same, now emptied, message again.
      ch_->message.reset();
      return m;
    }
    // The disconnect is not consumed: each later poll reports the same error until the test clears
    // the flag.
    if (ch_->disconnected) return std::expected<Message, std::string>(std::unexpected(ch_->stopped_text));
    return std::nullopt;
  }
  Progress progress() override { return *progress_; }

 protected:
  // Only records the request. A message put in afterwards is still delivered, which lets a test
  // play a worker that finishes late.
  void set_cancel() override { ch_->cancelled = true; }

 private:
  std::shared_ptr<Channel<Message>> ch_;
  std::shared_ptr<Progress> progress_;
};

// Counts what was asked of it; the latest job of each kind stays reachable.
struct World {
  // These first channels belong to no job. Each start replaces the channel of its kind, so a
  // message must be put in after the start or the job will not see it. The progress views are not
  // replaced and carry over from one job to the next.
  std::shared_ptr<Channel<ImportOutcome>> import = std::make_shared<Channel<ImportOutcome>>();
  std::shared_ptr<ImportProgressView> import_progress = std::make_shared<ImportProgressView>();
  std::shared_ptr<Channel<WarmReport>> warm = std::make_shared<Channel<WarmReport>>();
  std::shared_ptr<WarmProgressView> warm_progress = std::make_shared<WarmProgressView>();
  std::shared_ptr<Channel<RenderResult>> render = std::make_shared<Channel<RenderResult>>();
  std::shared_ptr<RenderProgressView> render_progress = std::make_shared<RenderProgressView>();
  int imports = 0, warms = 0, renders = 0, decodes = 0, loads = 0;
  std::vector<ImportRequest> import_requests;
  std::vector<std::vector<PrepItem>> warm_items;
  std::optional<std::string> chain_error;
  std::optional<std::string> store_error;
  std::vector<fs::path> decoded;
  std::vector<std::uint32_t> render_tempos;  // the tempo each render was built at

  // The lambdas capture this World, so it must outlive any App built from the result. The error
  // fields are read when a service is called, so a test can set or clear them after the App
  // exists.
  Services services() {
    Services s = builtin_services();
    s.open_store = [this](const fs::path& p) -> std::expected<StoreHandle, std::string> {
      if (store_error) return std::unexpected(*store_error);
      return StoreHandle{p, nullptr};
    };
    s.start_import = [this](ImportRequest r) -> std::unique_ptr<ImportJob> {
      ++imports;
      import_requests.push_back(r);
      import = std::make_shared<Channel<ImportOutcome>>();
      return std::make_unique<FakeJob<ImportJob, ImportOutcome, ImportProgressView>>(import, import_progress);
    };
    // The callback in the second parameter is dropped and not called, so here a preparation ends
    // only through its channel.
    s.start_warm = [this](std::vector<PrepItem> items, std::function<void()>) -> std::unique_ptr<WarmJob> {
      ++warms;
      warm_items.push_back(std::move(items));
      warm = std::make_shared<Channel<WarmReport>>();
      return std::make_unique<FakeJob<WarmJob, WarmReport, WarmProgressView>>(warm, warm_progress);
    };
    s.start_render = [this](RenderStart start) -> std::expected<std::unique_ptr<RenderJob>, std::string> {
      // A refused start returns before anything is counted or replaced: renders, render_tempos and
      // the previous channel stay as they were.
      if (chain_error) return std::unexpected(*chain_error);
      render_tempos.push_back(start.config.tempo_bpm);
      ++renders;
      render = std::make_shared<Channel<RenderResult>>();
      return std::make_unique<FakeJob<RenderJob, RenderResult, RenderProgressView>>(render, render_progress);
    };
    // The requested sample rate is ignored. The four fixed samples include full scale both ways,
    // so a gain shows up as exact numbers, and a file name containing "bad" takes the error path.
    s.decode_audio = [this](const fs::path& p, std::uint32_t) -> std::expected<std::vector<float>, std::string> {
      ++decodes;
      decoded.push_back(p);
      if (p.filename().string().find("bad") != std::string::npos) return std::unexpected(std::string("not audio"));
      return std::vector<float>{0.5f, -0.5f, 1.0f, -1.0f};
    };
    // The real loader is copied out before the member is overwritten; the lambda needs it for
    // files that are not fakes.
    auto real_loader = s.load_effect_file;
    s.load_effect_file = [this, real_loader](std::string_view path, std::span<const std::uint8_t> bytes) -> std::optional<import::CatalogEntry> {
      ++loads;
      // A file holding "FX <hash> <format>" stands for an effect module in these tests; anything
      // else goes to the catalogue's real effect loader.
      const std::string text(bytes.begin(), bytes.end());
      // The fields sit at fixed offsets. In "FX bbbbbbbbbbbb ZDL" the twelve hash characters start
      // at 3 and the format at 16; a shorter hash would shift the format out of place.
      if (text.rfind("FX ", 0) != 0) return real_loader(path, bytes);
      import::CatalogEntry e;
      e.hash = text.substr(3, 12);
      e.name = "loose " + e.hash;
      e.id = text.substr(16, 3) == "ZD2" ? import::EffectId::zd2(1) : import::EffectId::zdl(1);
      e.path = std::string(path);
      import::Knob k;
      k.max = 10;
      k.default_value = 4;
      e.knobs = {k, k};
      return e;
    };
    return s;
  }
};

// Passing false for world gives an entry with an empty world. Entries of one family share the same
// id, so tests tell them apart by hash.
inline import::CatalogEntry entry(const std::string& hash, bool zd2 = false, bool world = true) {
  import::CatalogEntry e;
  e.hash = hash;
  e.name = "Effect " + hash.substr(0, 3);
  e.id = zd2 ? import::EffectId::zd2(7) : import::EffectId::zdl(7);
  if (world) e.world = "world-" + hash;
  import::Knob k;
  k.max = 100;
  k.default_value = 50;
  e.knobs = {k};
  return e;
}

inline Library library(std::initializer_list<import::CatalogEntry> entries) {
  Library lib;
  lib.catalog = entries;
  quimbo::import::FactoryPreset p;
  p.name = "Factory one";
  lib.presets.push_back(p);
  return lib;
}

// A data folder of the test's own, through XDG_DATA_HOME.
struct DataHome {
  // Process id and test name keep parallel runs apart. The name comes from the running test, so a
  // DataHome can only be made inside one.
  fs::path root = fs::temp_directory_path() / ("quimbo-app-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path wip = root / "Quimbo" / "WIP";
  // Must run before app_new, which looks for the data folder. Anything left under the same name is
  // removed first so the test starts empty.
  DataHome() {
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  ~DataHome() { fs::remove_all(root); }
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((wip / rel).parent_path());
    std::ofstream(wip / rel, std::ios::binary) << text;
  }
};

}  // namespace quimbo::app::fake
