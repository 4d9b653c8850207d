/*
 * Connects the App's Services record to the background workers, the clip code and the audio link.
 * The start functions move a request's parts into a worker's start call and wrap the returned job
 * in a WorkerHandle, which forwards polling, cancelling and progress to it. PlaybackOutput wraps
 * an audio link in a similar way and converts frame counts between the device's rate and the
 * App's. worker_services takes the built-in record and replaces the members these adapters can
 * supply.
 */
#include "app/worker_services.hpp"

#include <chrono>
#include <cmath>

#include "app/chain/chain_link.hpp"
#include "app/clip/decode.hpp"
#include "app/clip/resample.hpp"
#include "app/clip/wav.hpp"
#include "app/import/store_session.hpp"
#include "emu/translate_hook/native_cache.hpp"

namespace quimbo::app {
namespace {

// The App's Job interface over one worker's WorkerJob; VIEW copies its progress record.
template <class Base, class Msg, class Progress, auto View>
class WorkerHandle final : public Base {
 public:
  explicit WorkerHandle(WorkerJob<Msg, Progress> job) : job_(std::move(job)) {}
  std::optional<std::expected<Msg, std::string>> try_receive() override { return job_.poll(); }
  // View must return exactly the type Base::progress declares, or the override does not compile.
  // It returns a value, so the caller keeps no reference into a record the worker is still
  // writing.
  decltype(View(std::declval<const Progress&>())) progress() override { return View(*job_.progress); }

 protected:
  // Reached through Job::cancel, which has already set the UI's own flag; this call passes the
  // request on to the worker.
  void set_cancel() override { job_.request_cancel(); }

 private:
  WorkerJob<Msg, Progress> job_;
};

ImportProgressView import_view(const ImportProgressRecord& record) {
  struct Visit {
    ImportProgressView operator()(const ImportChecking&) const { return {ImportProgressView::Stage::Checking, {}}; }
    ImportProgressView operator()(const ImportImporting& i) const { return {ImportProgressView::Stage::Importing, i.name}; }
    ImportProgressView operator()(const ImportUpdating&) const { return {ImportProgressView::Stage::Updating, {}}; }
  };
  // Visit has no catch-all overload, so a new alternative in the progress variant stops the build
  // until it is given a stage here.
  return std::visit(Visit{}, record.get());
}

WarmProgressView warm_view(const WarmProgressRecord& record) {
  // The local copy lets the name be moved into the view while the record keeps its own.
  WarmProgress p = record.get();
  return {std::move(p.name), p.index, p.total};
}

RenderProgressView render_view(const RenderProgress& record) {
  // These are two separate relaxed loads, so done and total need not belong to the same moment.
  return {record.done.load(std::memory_order_relaxed), record.total.load(std::memory_order_relaxed)};
}

using ImportHandle = WorkerHandle<ImportJob, ImportOutcome, ImportProgressRecord, import_view>;
using WarmHandle = WorkerHandle<WarmJob, WarmReport, WarmProgressRecord, warm_view>;
using RenderHandle = WorkerHandle<RenderJob, RenderResult, RenderProgress, render_view>;

class PlaybackOutput final : public AudioOutput {
 public:
  // Members are initialised in declaration order, link_ before plan_, so the rate is read from the
  // link already moved in. Swapping the two fields would read link_ before it exists.
  explicit PlaybackOutput(PlaybackLink link) : link_(std::move(link)), plan_(rate_plan(link_.sample_rate)) {}

  bool has_stream() const override { return link_.stream != nullptr; }
  std::uint32_t sample_rate() const override { return static_cast<std::uint32_t>(plan_.render_rate); }
  // The clip is fitted to the device's rate on its way out, which is why playhead and length have
  // to convert the link's frame counts back.
  bool send(Clip clip) override { return link_.send_clip(plan_.playback_clip(clip)); }
  void release_returned() override { link_.release_returned(); }
  bool playing() const override { return link_.play_state->playing.load(std::memory_order_relaxed); }
  void set_playing(bool on) override { link_.play_state->playing.store(on, std::memory_order_relaxed); }
  std::uint64_t playhead() const override {
    return at_render_rate(link_.play_state->playhead.load(std::memory_order_relaxed));
  }
  std::uint64_t length() const override { return at_render_rate(link_.play_state->length.load(std::memory_order_relaxed)); }

 private:
  // Device frames counted at the rate the App's clips have.
  std::uint64_t at_render_rate(std::uint32_t device_frames) const {
    if (!plan_.resamples_playback()) return device_frames;
    // Computed in double and rounded to the nearest frame: with a render rate of 44,100 and a
    // device at 48,000, 96,000 device frames become 88,200.
    return static_cast<std::uint64_t>(
        std::llround(static_cast<double>(device_frames) * plan_.render_rate / plan_.device_rate));
  }
  PlaybackLink link_;
  RatePlan plan_;
};

}  // namespace

std::function<std::unique_ptr<ImportJob>(ImportRequest)> import_service(OpenStore open) {
  return [open = std::move(open)](ImportRequest r) -> std::unique_ptr<ImportJob> {
    // The opener is passed on without a move, because the service can be called again and needs it
    // for the next import.
    ImportWorkerJob job = start_import_job(std::move(r.archives), std::move(r.store_folder), r.count_stored,
                                           GuiHandle{std::move(r.request_repaint)}, open);
    return std::make_unique<ImportHandle>(std::move(job));
  };
}

std::function<std::unique_ptr<WarmJob>(std::vector<PrepItem>, std::function<void()>)> warm_service(
    std::shared_ptr<WarmServices> services) {
  return [services = std::move(services)](std::vector<PrepItem> items,
                                          std::function<void()> repaint) -> std::unique_ptr<WarmJob> {
    std::optional<WarmWorkerJob> job = start_warm_job(std::move(items), GuiHandle{std::move(repaint)}, services);
    if (!job) return nullptr;  // nothing to prepare
    return std::make_unique<WarmHandle>(std::move(*job));
  };
}

std::function<std::expected<std::unique_ptr<RenderJob>, std::string>(RenderStart)> render_service(BuildChain build) {
  return [build = std::move(build)](RenderStart start) -> std::expected<std::unique_ptr<RenderJob>, std::string> {
    // The build runs before the moves below, since it reads the whole start record. When it fails,
    // its text is returned and no worker is started.
    auto chain = build(start);
    if (!chain) return std::unexpected(std::move(chain.error()));
    // Seconds stay fractional until the cast, which cuts to whole nanoseconds: 0.5 becomes
    // 500,000,000.
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(start.time_limit_seconds));
    RenderWorkerJob job = start_render_job(std::move(*chain), std::move(start.input), limit,
                                           GuiHandle{std::move(start.request_repaint)}, start.volume_percent);
    return std::unique_ptr<RenderJob>(std::make_unique<RenderHandle>(std::move(job)));
  };
}

std::expected<std::vector<float>, std::string> decode_for_app(const std::filesystem::path& path, std::uint32_t rate) {
  // Whole rates up to 16,777,216 convert to float exactly, so 44,100 reaches the decoder
  // unchanged.
  return decode_audio_file(path, static_cast<float>(rate));
}

std::unique_ptr<AudioOutput> playback_output(PlaybackLink link) {
  return std::make_unique<PlaybackOutput>(std::move(link));
}

Services worker_services() {
  // This must come first, as the lines after it overwrite members. Those not assigned here, such
  // as open_store and the file dialogs, keep what the built-in record gave them.
  Services s = builtin_services();
  s.start_import = import_service(store_session_opener());
  // One adapter object is shared by all preparations started through this service.
  s.start_warm = warm_service(std::make_shared<ChainWarmServices>());
  s.start_render = render_service(build_render_chain);
  s.decode_audio = decode_for_app;
  s.write_wav = [](const std::filesystem::path& path, const std::vector<float>& samples,
                   std::uint32_t rate) { return write_wav(path, samples, static_cast<float>(rate)); };
  s.open_audio = [] { return playback_output(open_output()); };
  s.set_native_cache_root = emu::set_native_code_cache_root;
  s.native_cache_pruner = emu::native_code_cache_pruner;
  return s;
}

}  // namespace quimbo::app
