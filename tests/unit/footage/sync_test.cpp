// Sound synchronisation on synthetic tracks: offsets, ties, thresholds,
// the wrap at index 0 and the sign of the sub-frame fraction.
#include <cmath>
#include <map>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "footage/sync/sync.hpp"
#include "footage/tools/stopped.hpp"

using footage::ClipSync;
using footage::FootageClip;
using footage::Placement;
using footage::Track;

namespace {

// Sparse onsets, as real room sound gives: a seeded random spike train.
Track spikes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1);
  Track t(n, 0.0f);
  for (auto& v : t)
    if (u(rng) < 0.05f) v = 0.2f + u(rng);
  return t;
}

// `c` is `a` from frame `lag` on (the clip starts lag frames after the anchor).
Track cut(const Track& a, int64_t lag, size_t len) {
  Track c(len, 0.0f);
  for (size_t i = 0; i < len; ++i) {
    int64_t j = lag + static_cast<int64_t>(i);
    if (j >= 0 && j < static_cast<int64_t>(a.size())) c[i] = a[static_cast<size_t>(j)];
  }
  return c;
}

}  // namespace

TEST(MeasureOffset, PositiveAndNegativeLags) {
  Track a = spikes(3000, 7);
  for (int64_t lag : {0, 1, 537, -412, 1999}) {
    Track c = lag >= 0 ? cut(a, lag, 1000) : cut(a, lag, 1500);
    auto m = footage::measure_offset(a, c);
    ASSERT_TRUE(m) << lag;
    EXPECT_NEAR(m->offset, lag / 100.0, 0.006) << lag;
    EXPECT_GE(m->confidence, 1.6f) << lag;
  }
}

TEST(MeasureOffset, FlatTracksGiveNothing) {
  Track a = spikes(1000, 3);
  EXPECT_FALSE(footage::measure_offset(a, Track(800, 0.0f)));
  EXPECT_FALSE(footage::measure_offset(Track(800, 0.5f), a));
  Track z = footage::zscore(Track(500, 3.0f));
  EXPECT_EQ(z, Track(500, 0.0f));
  Track s = footage::zscore({1, 3});
  EXPECT_FLOAT_EQ(s[0], -1.0f);
  EXPECT_FLOAT_EQ(s[1], 1.0f);
  auto c = footage::to_complex({2.5f});
  EXPECT_EQ(c[0], std::complex<float>(2.5f, 0.0f));
}

namespace {

// A smooth onset track: narrow bumps at seeded random moments, sampled on
// frames with the content moved by `shift` frames (t[i] = f(i + shift)).
Track bumps(double shift, size_t n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::pair<double, double>> events;
  for (double t = 10; t < 4000; t += 8 + 30 * u(rng)) events.emplace_back(t, 0.5 + u(rng));
  Track out(n);
  for (size_t i = 0; i < n; ++i) {
    double x = static_cast<double>(i) + shift, v = 0;
    for (auto [at, amp] : events)
      if (std::fabs(x - at) < 12) v += amp * std::exp(-(x - at) * (x - at) / (2 * 1.5 * 1.5));
    out[i] = static_cast<float>(v);
  }
  return out;
}

}  // namespace

TEST(MeasureOffset, SubFrameFractionHasTheRightSign) {
  Track a = bumps(0, 3000);
  for (double frac : {0.3, -0.3}) {
    // c[i] = f(i + 100 + frac): the clip starts 100 + frac frames after the anchor.
    auto m = footage::measure_offset(a, bumps(100 + frac, 1500));
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->offset * 100.0, 100 + frac, 0.1) << frac;
  }
}

TEST(MeasureOffset, BestAtIndexZeroUsesTheWrappedNeighbour) {
  Track a = bumps(0, 1500);
  auto same = footage::measure_offset(a, a);
  ASSERT_TRUE(same);
  EXPECT_NEAR(same->offset, 0.0, 1e-4);
  EXPECT_EQ(same->confidence, footage::measure_offset(a, a)->confidence);
  // Moved by 0.3 frame the other way: the best index stays 0 and only its
  // wrapped left neighbour (index n-1, lag -1) can pull the estimate below 0.
  auto early = footage::measure_offset(a, bumps(-0.3, 1500));
  ASSERT_TRUE(early);
  EXPECT_NEAR(early->offset * 100.0, -0.3, 0.1);
}

namespace {

// Tracks handed out by clip path, so sync_moment's rules can be tried
// without ffmpeg.
struct FakeSource {
  std::map<std::string, Track> tracks;
  std::vector<std::string> asked;
  footage::TrackSource fn() {
    return [this](const FootageClip& c) {
      asked.push_back(c.path);
      auto it = tracks.find(c.path);
      return it == tracks.end() ? Track{} : it->second;
    };
  }
};

FootageClip sound_clip(std::string path, double start, uint32_t channels = 1) {
  FootageClip c;
  c.path = std::move(path);
  c.start = start;
  c.duration = 60;
  c.channels = channels;
  return c;
}

}  // namespace

TEST(SyncMoment, AnchorPlacementAndNormalisation) {
  Track room = spikes(6000, 11);
  FakeSource src;
  src.tracks["cam"] = cut(room, 1000, 3000);     // starts 10 s into the room sound
  src.tracks["rec"] = cut(room, 0, 6000);        // the longest: the anchor
  src.tracks["short"] = cut(room, 200, 399);     // 3.99 s: never measured
  src.tracks["silent"] = Track(3000, 0.0f);
  std::vector<FootageClip> clips = {sound_clip("cam", 100), sound_clip("rec", 200), sound_clip("short", 150),
                                    sound_clip("silent", 190), sound_clip("mute", 170, 0)};
  footage::Moment m{"Ceremony", {0, 1, 2, 3, 4}, 1};
  std::atomic<bool> stop{false};
  footage::ListeningCounter counter{0, 4};
  std::vector<std::pair<uint64_t, uint64_t>> reports;  // done, total
  auto r = footage::sync_moment_with(m, clips, src.fn(), stop, counter,
                                     [&](const footage::ListeningCounter& c) { reports.emplace_back(c.done, c.total); });
  ASSERT_TRUE(r.ok());
  const auto& s = *r;
  EXPECT_EQ(src.asked, (std::vector<std::string>{"cam", "rec", "short", "silent"}));  // "mute" has no sound
  EXPECT_EQ(counter.done, 4u);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[3], (std::pair<uint64_t, uint64_t>{3, 4}));
  EXPECT_EQ(s[1].placed, Placement::Reference);
  EXPECT_EQ(s[1].confidence, 99.0f);
  EXPECT_EQ(s[0].placed, Placement::Sound);
  EXPECT_EQ(s[2].placed, Placement::ClockOnly);
  EXPECT_EQ(s[2].confidence, 0.0f);
  EXPECT_EQ(s[3].placed, Placement::ClockOnly);
  EXPECT_EQ(s[4].placed, Placement::ClockOnly);
  // By clock, the earliest is "cam" at 100 - 200 = -100, but its sound
  // puts it 10 s after the recorder; the earliest by then is "short" at -50.
  EXPECT_NEAR(s[2].offset, 0.0, 1e-9);
  EXPECT_NEAR(s[1].offset, 50.0, 1e-9);
  EXPECT_NEAR(s[0].offset, 60.0, 0.006);
  EXPECT_NEAR(s[3].offset, 40.0, 1e-9);
  EXPECT_NEAR(s[4].offset, 20.0, 1e-9);
}

TEST(SyncMoment, TiesSilenceAndSingleClips) {
  FakeSource src;
  std::atomic<bool> stop{false};
  footage::ListeningCounter counter;
  // No sound at all: nothing decoded, the last clip anchors.
  std::vector<FootageClip> mute = {sound_clip("a", 30, 0), sound_clip("b", 10, 0), sound_clip("c", 20, 0)};
  auto r = footage::sync_moment_with({"X", {0, 1, 2}, 1}, mute, src.fn(), stop, counter, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(src.asked.empty());
  EXPECT_EQ((*r)[2].placed, Placement::Reference);
  EXPECT_EQ((*r)[0].offset, 20.0);
  EXPECT_EQ((*r)[1].offset, 0.0);
  EXPECT_EQ((*r)[2].offset, 10.0);
  // Equal lengths: the later clip anchors.
  Track room = spikes(2000, 5);
  src.tracks["p"] = cut(room, 0, 1000);
  src.tracks["q"] = cut(room, 300, 1000);
  auto t = footage::sync_moment_with({"X", {0, 1}, 1}, {sound_clip("p", 0), sound_clip("q", 0)}, src.fn(), stop,
                                     counter, nullptr);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)[1].placed, Placement::Reference);
  EXPECT_EQ((*t)[0].placed, Placement::Sound);
  // One clip: a reference, never listened to.
  src.asked.clear();
  auto one = footage::sync_moment_with({"X", {0}, 1}, {sound_clip("p", 5)}, src.fn(), stop, counter, nullptr);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(src.asked.empty());
  EXPECT_EQ((*one)[0].placed, Placement::Reference);
  EXPECT_EQ((*one)[0].offset, 0.0);
}

TEST(SyncMoment, WeakMatchKeepsTheClockAndStopEndsTheMoment) {
  // Unrelated noise: a match, but not a convincing one.
  FakeSource src;
  src.tracks["rec"] = spikes(4000, 1);
  src.tracks["cam"] = spikes(2000, 2);
  std::atomic<bool> stop{false};
  footage::ListeningCounter counter;
  auto r = footage::sync_moment_with({"X", {0, 1}, 1}, {sound_clip("cam", 120), sound_clip("rec", 100)}, src.fn(),
                                     stop, counter, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].placed, Placement::ClockUncertain);
  EXPECT_GT((*r)[0].confidence, 0.0f);
  EXPECT_LT((*r)[0].confidence, 1.6f);
  EXPECT_EQ((*r)[0].offset, 20.0);

  // A stop seen after a decode ends the moment with the stop error.
  footage::TrackSource stopping = [&](const FootageClip&) {
    stop = true;
    return Track(500, 1.0f);
  };
  auto s = footage::sync_moment_with({"X", {0, 1}, 1}, {sound_clip("cam", 0), sound_clip("rec", 0)}, stopping, stop,
                                     counter, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(footage::is_stopped(s.error()));
  EXPECT_EQ(s.error().text(), "stopped before the project was written");
}

TEST(OnsetBuilder, FramesAndRises) {
  // Frame 0 silent, frame 1 loud, frame 2 silent, then 100 stray bytes.
  std::string bytes;
  auto frame = [&](int16_t v) {
    for (int i = 0; i < 80; ++i) {
      bytes += static_cast<char>(v & 0xFF);
      bytes += static_cast<char>((v >> 8) & 0xFF);
    }
  };
  frame(0);
  frame(-1000);
  frame(0);
  bytes += std::string(101, '\x7f');
  footage::OnsetBuilder b;
  // Fed in awkward pieces, as a pipe delivers them.
  for (size_t i = 0; i < bytes.size(); i += 37) b.feed(std::string_view(bytes).substr(i, 37));
  Track t = b.finish();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_FLOAT_EQ(t[1], static_cast<float>(std::log(1001.0)));
  EXPECT_EQ(t[2], 0.0f);
}
