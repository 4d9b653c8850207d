// fxinspect audio: decodes audio files the way loading an input clip does (stereo, resampled
// to the given rate) and prints one JSON line per file; with --out it also writes the clip as
// the application's 24-bit WAV. Exits non-zero when any file fails.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/clip/decode.hpp"
#include "app/clip/resample.hpp"
#include "app/clip/wav.hpp"
#include "commands.hpp"

namespace fxinspect {

namespace {
using Json = nlohmann::ordered_json;
namespace qw = quimbo::app;
}  // namespace

int audio(const Args& args) {
  std::vector<std::string> files;
  float rate = static_cast<float>(qw::kEffectRate);
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--rate" && i + 1 < args.size()) {
      rate = std::strtof(args[++i].c_str(), nullptr);
    } else if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.empty() || !(rate >= 1.0f) || (!out.empty() && files.size() != 1)) {
    std::fprintf(stderr, "usage: fxinspect audio FILE... [--rate HZ] [--out OUT.wav (one FILE)]\n");
    return 2;
  }

  int status = 0;
  for (const std::string& file : files) {
    Json line;
    line["file"] = file;
    auto decoded = qw::decode_audio(file);
    if (!decoded) {
      line["status"] = "error";
      line["error"] = decoded.error();
      std::printf("%s\n", line.dump().c_str());
      status = 1;
      continue;
    }
    const qw::Samples clip =
        qw::resample_linear(decoded->stereo, static_cast<float>(decoded->rate), rate);
    double peak = 0, sum = 0;
    for (float x : clip) {
      peak = std::max(peak, static_cast<double>(std::fabs(x)));
      sum += static_cast<double>(x) * x;
    }
    line["status"] = "ok";
    line["error"] = nullptr;
    line["source_rate"] = decoded->rate;
    line["rate"] = rate;
    line["frames"] = clip.size() / 2;
    line["seconds"] = static_cast<double>(clip.size() / 2) / rate;
    line["peak"] = peak;
    line["rms"] = clip.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(clip.size()));
    if (!out.empty()) {
      if (auto written = qw::write_wav(out, clip, rate); !written) {
        line["status"] = "error";
        line["error"] = written.error();
        status = 1;
      } else {
        line["out"] = out;
      }
    }
    std::printf("%s\n", line.dump().c_str());
  }
  return status;
}

}  // namespace fxinspect
