// The Services the application runs with: this library's background workers, decoder, WAV
// writer and audio output behind the App's interfaces (app/services.hpp).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/import/import_worker.hpp"
#include "app/jobs/render_worker.hpp"
#include "app/play/output.hpp"
#include "app/services.hpp"
#include "app/warm/warm_worker.hpp"

namespace quimbo::app {

// builtin_services() with the import worker over the content store, the preparation and render
// workers over the effect chain (app/chain/chain_link.hpp), decoding, Save WAV and the default
// audio output.
Services worker_services();

// start_import: the import worker, its store opened with OPEN (store_session_opener()).
std::function<std::unique_ptr<ImportJob>(ImportRequest)> import_service(OpenStore open);

// start_warm: the preparation worker over the chain's preparation adapter.
std::function<std::unique_ptr<WarmJob>(std::vector<PrepItem>, std::function<void()>)> warm_service(
    std::shared_ptr<WarmServices> services);

// Builds the running chain of one revision on the calling (UI) thread from the rows, the
// catalogue and the load configuration of START; the error text when it cannot.
using BuildChain = std::function<std::expected<std::unique_ptr<RenderChain>, std::string>(const RenderStart&)>;

// start_render: builds the chain with BUILD, then runs the render worker over the input with
// START's time limit and volume.
std::function<std::expected<std::unique_ptr<RenderJob>, std::string>(RenderStart)> render_service(BuildChain build);

// decode_audio: the file decoded to stereo and resampled to the rate asked for.
std::expected<std::vector<float>, std::string> decode_for_app(const std::filesystem::path& path, std::uint32_t rate);

// The App's AudioOutput over an opened link. Clips come in at the effects' rate (44,100 Hz);
// on a device that runs at another rate each clip is resampled for it on the way out, so
// renders and Save WAV stay at 44,100 Hz.
std::unique_ptr<AudioOutput> playback_output(PlaybackLink link);

}  // namespace quimbo::app
