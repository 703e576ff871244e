/*
 * Turns each clip's sound into a track of loudness rises and places the clips of one moment
 * against each other by matching those tracks. decode_envelope has ffmpeg write mono 16-bit
 * little-endian samples at 8000 Hz and feeds them piece by piece to an OnsetBuilder, which makes
 * one track entry per frame. sync_moment_with fetches a track for each clip that is listened to,
 * checking the stop flag around every fetch and counting progress. place_moment then takes the
 * longest track as the anchor and asks measure_offset, an FFT cross-correlation, for each other
 * clip's offset and confidence. A clip that cannot be matched well enough keeps the offset given
 * by its start clock.
 */
#include "footage/sync/sync.hpp"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "common/process.hpp"
#include "footage/tools/stopped.hpp"

namespace footage {
namespace {

// At 8000 samples per second an 80-sample frame lasts 10 ms, so a track has 100 entries per
// second; this is why measure_offset divides a lag by 100.0 to get seconds.
constexpr size_t kSamplesPerFrame = 80;
constexpr size_t kBytesPerFrame = kSamplesPerFrame * 2;
// This is a count of frames: 400 frames are 4 seconds. Shorter tracks or overlaps are never
// matched.
constexpr int64_t kShortest = 400;
// A rival peak must lie at least 101 frames, just over a second, from the best lag, so that the
// slope of the best peak is not counted as its rival.
constexpr int64_t kRivalDistance = 101;
constexpr float kLowestScore = std::numeric_limits<float>::lowest();
constexpr float kMaxConfidence = 99.0f;
// The lowest ratio of best peak to rival peak at which a clip is placed by sound rather than by
// its clock.
constexpr float kPlaceBySound = 1.6f;
constexpr float kMinCurvature = 1e-9f;
constexpr float kFlat = 1e-6f;

// Owns a kiss_fft configuration and frees it once on destruction; copying is deleted so the
// configuration can never be freed twice.
struct KissCfg {
  kiss_fft_cfg cfg;
  KissCfg(int n, bool inverse) : cfg(kiss_fft_alloc(n, inverse ? 1 : 0, nullptr, nullptr)) {}
  ~KissCfg() { kiss_fft_free(cfg); }
  KissCfg(const KissCfg&) = delete;
  KissCfg& operator=(const KissCfg&) = delete;
};

// Transforms buf in place by writing into a second buffer and swapping. A new configuration is
// allocated for each call, and neither direction is scaled.
void fft(std::vector<kiss_fft_cpx>& buf, bool inverse) {
  KissCfg c(static_cast<int>(buf.size()), inverse);
  if (!c.cfg) std::abort();  // out of memory
  std::vector<kiss_fft_cpx> out(buf.size());
  kiss_fft(c.cfg, buf.data(), out.data());
  buf.swap(out);
}

}  // namespace

const char* placement_text(Placement p) {
  switch (p) {
    case Placement::Reference: return "reference";
    case Placement::Sound: return "sound";
    case Placement::ClockUncertain: return "clock_uncertain";
    case Placement::ClockOnly: return "clock_only";
  }
  return "clock_only";
}

// Only whole 160-byte frames are used, and the rest waits in pending_ for the next piece. For
// example, 500 bytes give 3 frames (480 bytes) and leave 20 bytes.
void OnsetBuilder::feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t frames = pending_.size() / kBytesPerFrame;
  const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (size_t s = 0; s < kSamplesPerFrame; ++s) {
      const unsigned char* b = p + f * kBytesPerFrame + s * 2;
      double v = static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
      sum += v * v;
    }
    // Loudness is log(1 + RMS) of the frame, so a silent frame gives 0 and loud frames are
    // compressed.
    double loudness = static_cast<float>(std::log(1.0 + std::sqrt(sum / static_cast<double>(kSamplesPerFrame))));
    float onset = 0;
    // The first frame has no frame before it, so its onset is 0; the track still gets exactly one
    // entry per frame.
    if (have_prev_) {
      float diff = static_cast<float>(loudness) - static_cast<float>(prev_loudness_);
      onset = diff > 0 ? diff : 0.0f;
    }
    track_.push_back(onset);
    prev_loudness_ = loudness;
    have_prev_ = true;
  }
  pending_.erase(0, frames * kBytesPerFrame);
}

// A partial frame left at the end is dropped, and the track is moved out of the builder.
Track OnsetBuilder::finish() {
  pending_.clear();
  return std::move(track_);
}

// Standard error is read and discarded, and the stop flag is passed on to the process. A failed
// run gives an empty track, which is shorter than kShortest, so place_moment keeps that clip on
// its clock.
Track decode_envelope(const std::string& ffmpeg, const std::string& clip_path, const std::atomic<bool>& stop) {
  OnsetBuilder builder;
  uc::process::Options opt;
  opt.stop = &stop;
  opt.on_stdout = [&](std::string_view piece) {
    builder.feed(piece);
    return true;
  };
  opt.on_stderr = [](std::string_view) { return true; };
  auto run = uc::process::run({ffmpeg, "-v", "error", "-nostdin", "-i", tool_path_argument(clip_path), "-vn", "-ac",
                               "1", "-ar", "8000", "-f", "s16le", "-"},
                              opt);
  // A pipe that could not be read gives only a part of the sound: placing
  // the clip by it would place it wrongly, so it is placed by its clock.
  if (!run.ok() || run->read_failed) return {};
  return builder.finish();
}

// Scales a track to mean 0 and standard deviation 1. A nearly flat track (deviation under 1e-6)
// becomes all zeros, which measure_offset treats as nothing to match.
Track zscore(const Track& t) {
  float n = static_cast<float>(t.size());
  float sum = 0;
  for (float v : t) sum += v;
  float mean = sum / n;
  float sq = 0;
  for (float v : t) sq += (v - mean) * (v - mean);
  float sd = std::sqrt(sq / n);
  Track out(t.size(), 0.0f);
  if (sd < kFlat) return out;
  for (size_t i = 0; i < t.size(); ++i) out[i] = (t[i] - mean) / sd;
  return out;
}

std::vector<std::complex<float>> to_complex(const Track& t) {
  std::vector<std::complex<float>> out;
  out.reserve(t.size());
  for (float v : t) out.emplace_back(v, 0.0f);
  return out;
}

// Both tracks are zero-padded to a power of two of at least la + lc entries, so the circular
// correlation never wraps one lag onto another. For example, la = 1000 and lc = 600 give n = 2048.
std::optional<Measured> measure_offset(const Track& anchor, const Track& clip) {
  Track a = zscore(anchor);
  Track c = zscore(clip);
  auto all_zero = [](const Track& t) { return std::all_of(t.begin(), t.end(), [](float v) { return v == 0.0f; }); };
  if (all_zero(a) || all_zero(c)) return std::nullopt;
  const int64_t la = static_cast<int64_t>(a.size());
  const int64_t lc = static_cast<int64_t>(c.size());
  size_t n = 1;
  while (n < static_cast<size_t>(la + lc)) n <<= 1;

  std::vector<kiss_fft_cpx> f(n, kiss_fft_cpx{0, 0});
  std::vector<kiss_fft_cpx> g(n, kiss_fft_cpx{0, 0});
  for (size_t i = 0; i < a.size(); ++i) f[i].r = a[i];
  for (size_t i = 0; i < c.size(); ++i) g[i].r = c[i];
  fft(f, false);
  fft(g, false);
  // This multiplies F by the conjugate of G. After the inverse transform, entry k holds the sum
  // over t of a[t+k]·c[t], so a positive lag means the clip starts that many frames after the
  // anchor.
  for (size_t i = 0; i < n; ++i) {
    float re = f[i].r * g[i].r + f[i].i * g[i].i;
    float im = f[i].i * g[i].r - f[i].r * g[i].i;
    f[i].r = re;
    f[i].i = im;
  }
  // The memory of g is released before the score vector is allocated.
  g.clear();
  g.shrink_to_fit();
  fft(f, true);  // not divided by n: the scale cancels in every ratio below

  const int64_t sn = static_cast<int64_t>(n);
  // Indices from n/2 upward stand for negative lags; with n = 2048, index 2047 is lag −1.
  auto lag_of = [&](int64_t k) { return k < sn / 2 ? k : k - sn; };
  // Counts how many frames overlap at a given index. For example, la = 1000, lc = 600 and lag 500
  // give min(600, 500) = 500.
  auto overlap_of = [&](int64_t k) {
    int64_t lag = lag_of(k);
    return lag >= 0 ? std::min(lc, la - lag) : std::min(la, lc + lag);
  };
  std::vector<float> score(n);
  for (int64_t k = 0; k < sn; ++k) {
    int64_t ov = overlap_of(k);
    // Dividing by the overlap turns the sum into a mean product of z-scores, so long and short
    // overlaps compare fairly. Overlaps under kShortest score the lowest float.
    score[static_cast<size_t>(k)] = ov >= kShortest ? f[static_cast<size_t>(k)].r / static_cast<float>(ov) : kLowestScore;
  }

  // A score that total_less does not rank below the current best replaces it, so an equal score at
  // a later index wins.
  int64_t best = 0;
  for (int64_t k = 1; k < sn; ++k)
    if (!total_less(score[static_cast<size_t>(k)], score[static_cast<size_t>(best)])) best = k;
  const float y1 = score[static_cast<size_t>(best)];
  // A peak that is not positive (NaN included) means nothing matched.
  if (overlap_of(best) < kShortest || !(y1 > 0)) return std::nullopt;

  const int64_t best_lag = lag_of(best);
  // The strongest score at least kRivalDistance frames from the best lag; NaN scores are skipped.
  float second = kLowestScore;
  for (int64_t k = 0; k < sn; ++k) {
    int64_t d = lag_of(k) - best_lag;
    if (d >= kRivalDistance || d <= -kRivalDistance) {
      float s = score[static_cast<size_t>(k)];
      if (!std::isnan(s) && s > second) second = s;
    }
  }

  // The neighbours wrap around the ends, just as the lags do.
  const int64_t left = (best - 1 + sn) % sn;
  const int64_t right = (best + 1) % sn;
  const float y0 = score[static_cast<size_t>(left)];
  const float y2 = score[static_cast<size_t>(right)];
  // Fits a parabola through the peak and its two neighbours to find a fraction of a frame. With y0
  // = 0.4, y1 = 0.8 and y2 = 0.6, d = −0.6 and the fraction is 0.167, toward the higher neighbour.
  // The fit is used only when both neighbours are valid and the curve is not nearly flat, and the
  // result is clamped to half a frame.
  float fraction = 0;
  float d = y0 - 2.0f * y1 + y2;
  if (overlap_of(right) >= kShortest && y0 > kLowestScore && y2 > kLowestScore && std::fabs(d) > kMinCurvature)
    fraction = std::clamp((y0 - y2) * 0.5f / d, -0.5f, 0.5f);

  Measured m;
  m.offset = (static_cast<double>(best_lag) + static_cast<double>(fraction)) / 100.0;
  // For example, a peak of 0.8 against a rival of 0.4 gives a confidence of 2.0. With no positive
  // rival the confidence is the cap.
  m.confidence = second > 0 ? std::min(y1 / second, kMaxConfidence) : kMaxConfidence;
  return m;
}

// A moment with a single clip has nothing to match, and a clip with no sound channels has nothing
// to hear.
bool listens_to(const Moment& moment, const FootageClip& clip) { return moment.clips.size() >= 2 && clip.channels > 0; }

uint64_t listening_total(const std::vector<Moment>& moments, const std::vector<FootageClip>& clips) {
  uint64_t total = 0;
  for (const auto& m : moments)
    for (size_t pos : m.clips)
      if (listens_to(m, clips[pos])) ++total;
  return total;
}

// Clips that are not listened to keep an empty track. The stop flag is checked both before and
// after each fetch, so a stop during decoding discards the result, and counter.done grows only
// after a track is complete.
uc::Result<std::vector<ClipSync>> sync_moment_with(const Moment& moment, const std::vector<FootageClip>& clips,
                                                   const TrackSource& source, const std::atomic<bool>& stop,
                                                   ListeningCounter& counter, const ListeningFn& listening) {
  const size_t count = moment.clips.size();
  std::vector<Track> tracks(count);
  for (size_t i = 0; i < count; ++i) {
    const FootageClip& clip = clips[moment.clips[i]];
    if (!listens_to(moment, clip)) continue;
    if (stop.load()) return stopped_error();
    if (listening) listening(counter);
    tracks[i] = source(clip);
    if (stop.load()) return stopped_error();
    ++counter.done;
  }
  return place_moment(moment, clips, tracks);
}

// The anchor is the longest track; on a tie the later clip wins. tracks must have one entry per
// clip of the moment.
std::vector<ClipSync> place_moment(const Moment& moment, const std::vector<FootageClip>& clips,
                                   const std::vector<Track>& tracks) {
  const size_t count = moment.clips.size();
  size_t anchor = 0;
  for (size_t i = 0; i < count; ++i)
    if (tracks[i].size() >= tracks[anchor].size()) anchor = i;

  std::vector<ClipSync> out(count);
  out[anchor] = ClipSync{0.0, kMaxConfidence, Placement::Reference};
  const FootageClip& anchor_clip = clips[moment.clips[anchor]];
  for (size_t i = 0; i < count; ++i) {
    if (i == anchor) continue;
    ClipSync s;
    s.offset = clips[moment.clips[i]].start - anchor_clip.start;
    // Both tracks must be at least kShortest frames long, or the clip stays on its clock offset.
    if (tracks[i].size() >= static_cast<size_t>(kShortest) && tracks[anchor].size() >= static_cast<size_t>(kShortest)) {
      if (auto m = measure_offset(tracks[anchor], tracks[i])) {
        s.confidence = m->confidence;
        if (m->confidence >= kPlaceBySound) {
          s.offset = m->offset;
          s.placed = Placement::Sound;
        } else {
          s.placed = Placement::ClockUncertain;
        }
      }
    }
    out[i] = s;
  }

  // fmin ignores NaN, so the first offset replaces the starting NaN. Shifting by the smallest
  // offset puts the earliest clip at 0. For example, offsets 0, −2.5 and 3 become 2.5, 0 and 5.5.
  double smallest = std::numeric_limits<double>::quiet_NaN();
  for (const auto& s : out) smallest = std::fmin(smallest, s.offset);
  if (!std::isnan(smallest))
    for (auto& s : out) s.offset -= smallest;
  return out;
}

uc::Result<std::vector<ClipSync>> sync_moment(const Moment& moment, const std::vector<FootageClip>& clips,
                                              const std::string& ffmpeg, const std::atomic<bool>& stop,
                                              ListeningCounter& counter, const ListeningFn& listening) {
  TrackSource source = [&](const FootageClip& clip) { return decode_envelope(ffmpeg, clip.path, stop); };
  return sync_moment_with(moment, clips, source, stop, counter, listening);
}

}  // namespace footage
