// Real effects do what their names and knobs say: the signals of the render tool go through one
// instance of each, and the output is measured against the knob (echo time against Time, gain
// against the booster's and the equaliser's knobs, modulation rate against Rate, a gate that
// closes on a quiet signal).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "emu/effect/effect_loader.hpp"
#include "emu/effect/offline_render.hpp"
#include "formats/zd2.hpp"
#include "shared_data.hpp"

namespace {

namespace qe = quimbo::emu;
namespace fs = std::filesystem;

fs::path g3n(const char* name) { return quimbo::test::fixtures_dir() / "zd2" / "G3n" / name; }

// Renders SIGNAL through MODULE with the named raw knob values; the left channel.
std::vector<float> render_left(const fs::path& module, const std::vector<std::pair<std::string, float>>& knobs,
                               const qe::SignalSpec& signal) {
  const std::vector<unsigned char> bytes = quimbo::test::read_file(module);
  const auto table = quimbo::formats::load_zd2(bytes);
  EXPECT_TRUE(table.has_value()) << module;
  qe::OpenOptions opt;
  for (const auto& [name, value] : knobs) {
    std::size_t i = 0;
    while (i < table->knobs.size() && table->knobs[i].name != name) ++i;
    EXPECT_LT(i, table->knobs.size()) << name;
    opt.knobs.emplace_back(i, value);
  }
  auto fx = qe::open_effect_instance(bytes, nullptr, opt);
  EXPECT_TRUE(fx.has_value()) << module;
  EXPECT_EQ(fx->status, qe::EffectStatus::Live) << fx->text;
  std::vector<float> out;
  const qe::RenderStats st = qe::render_signal(fx->instance, qe::make_signal(signal), out);
  EXPECT_EQ(st.errors, 0u);
  EXPECT_FALSE(st.faulted_lane.has_value());
  std::vector<float> left(out.size() / 2);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = out[2 * i];
  return left;
}

double rms(const std::vector<float>& v, std::size_t from) {
  double s = 0;
  for (std::size_t i = from; i < v.size(); ++i) s += double(v[i]) * v[i];
  return std::sqrt(s / double(v.size() - from));
}

TEST(Behaviour, DelayEchoComesAfterTheTimeKnob) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  // The Time knob shows raw + 1 milliseconds; the dry impulse leaves after the 8-frame lag.
  for (const int raw : {99, 299, 599}) {
    const std::vector<float> out = render_left(g3n("DELAY.ZD2"), {{"Time", float(raw)}, {"Mix", 50}}, {qe::SignalKind::Impulse, 0.7});
    std::vector<std::size_t> loud;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (std::fabs(out[i]) > 0.01f) loud.push_back(i);
    }
    ASSERT_GE(loud.size(), 2u) << raw;
    EXPECT_EQ(loud[0], 8u);
    EXPECT_EQ(loud[1] - loud[0], std::size_t(raw + 1) * 441 / 10) << raw;
  }
}

TEST(Behaviour, BoosterGainGrowsWithItsKnob) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const qe::SignalSpec quiet{qe::SignalKind::Sine, 0.3, 1000.0f, 0.01f};
  double last = 0;
  for (const float boost : {0.0f, 50.0f, 100.0f}) {
    const double level = rms(render_left(g3n("OUT_BST.ZD2"), {{"Boost", boost}}, quiet), 4410);
    EXPECT_GT(level, last * 1.5) << boost;
    last = level;
  }
  EXPECT_GT(last / (0.01 / std::sqrt(2.0)), 3.0);  // full boost: more than +9.5 dB
}

TEST(Behaviour, EqualiserBandGainAtItsFrequency) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  // FREQ raw 17 reads 1.0K; Gain raw 0, 24, 48 read -12.0, 0.0, 12.0 (dB).
  const qe::SignalSpec tone{qe::SignalKind::Sine, 0.3, 1000.0f, 0.1f};
  const double dry = 0.1 / std::sqrt(2.0);
  for (const auto& [raw, db] : {std::pair{0.0f, -12.0}, std::pair{24.0f, 0.0}, std::pair{48.0f, 12.0}}) {
    const double level = rms(render_left(g3n("PARAEQ.ZD2"), {{"FREQ", 17}, {"Gain", raw}}, tone), 4410);
    EXPECT_NEAR(20 * std::log10(level / dry), db, 0.25) << raw;
  }
}

// The rate of the level's swing: rising crossings of its mean, per second, in 5 ms windows.
double modulation_hz(const std::vector<float>& v) {
  const std::size_t w = 220;
  std::vector<float> env;
  for (std::size_t i = 4410; i + w <= v.size(); i += w) {
    float m = 0;
    for (std::size_t j = i; j < i + w; ++j) m = std::max(m, std::fabs(v[j]));
    env.push_back(m);
  }
  double mean = 0;
  for (float e : env) mean += e;
  mean /= double(env.size());
  std::vector<std::size_t> up;
  for (std::size_t i = 1; i < env.size(); ++i) {
    if (env[i - 1] < mean && env[i] >= mean) up.push_back(i);
  }
  if (up.size() < 2) return 0;
  return double(up.size() - 1) / (double(up.back() - up.front()) * double(w) / 44100.0);
}

TEST(Behaviour, TremoloRateFollowsItsKnob) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const qe::SignalSpec tone{qe::SignalKind::Sine, 2.1, 2000.0f, 0.5f};
  const double slow = modulation_hz(render_left(g3n("TREMOLO.ZD2"), {{"Rate", 10}, {"Depth", 100}}, tone));
  const double fast = modulation_hz(render_left(g3n("TREMOLO.ZD2"), {{"Rate", 40}, {"Depth", 100}}, tone));
  EXPECT_GT(slow, 0.3);
  EXPECT_GT(fast, 2.0 * slow);
  EXPECT_LT(fast, 20.0);
}

TEST(Behaviour, GateClosesOnAQuietSignalAndOpensOnALoudOne) {
  QUIMBO_REQUIRE_PATH(quimbo::test::fixtures_dir());
  const auto tail_peak = [](const std::vector<float>& v) {
    float p = 0;
    for (std::size_t i = v.size() / 2; i < v.size(); ++i) p = std::max(p, std::fabs(v[i]));
    return p;
  };
  EXPECT_LT(tail_peak(render_left(g3n("N_GATE.ZD2"), {{"THRSH", 50}}, {qe::SignalKind::Sine, 0.6, 440.0f, 0.001f})), 1e-5f);
  EXPECT_GT(tail_peak(render_left(g3n("N_GATE.ZD2"), {{"THRSH", 50}}, {qe::SignalKind::Sine, 0.6, 440.0f, 0.3f})), 0.25f);
}

}  // namespace
