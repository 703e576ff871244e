// Lining up the clips of one moment by their sound: each clip's sound
// becomes a track of loudness rises (onsets), 100 values a second, which is
// cross-correlated with the moment's longest track.
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "footage/probe/probe.hpp"
#include "footage/sort/moments.hpp"

namespace footage {

enum class Placement { Reference, Sound, ClockUncertain, ClockOnly };

const char* placement_text(Placement p);

struct ClipSync {
  double offset = 0;  // seconds on the moment's timeline; the earliest clip is at 0
  float confidence = 0;
  Placement placed = Placement::ClockOnly;
};

using Track = std::vector<float>;

// Turns 16-bit little-endian mono samples at 8 kHz into loudness frames of
// 10 ms and their onset track, as bytes arrive. A last partial frame (and
// an odd last byte) is dropped.
class OnsetBuilder {
 public:
  void feed(std::string_view bytes);
  Track finish();

 private:
  std::string pending_;
  Track track_;
  double prev_loudness_ = 0;
  bool have_prev_ = false;
};

// The onset track of a clip's sound decoded by ffmpeg; empty when ffmpeg
// cannot start or gives no sound. A stop kills and reaps ffmpeg; the caller
// then sees the flag and ends the run.
Track decode_envelope(const std::string& ffmpeg, const std::string& clip_path, const std::atomic<bool>& stop);

Track zscore(const Track& t);
std::vector<std::complex<float>> to_complex(const Track& t);

struct Measured {
  double offset = 0;  // seconds the clip starts after the anchor (before it when negative)
  float confidence = 0;
};

// Cross-correlation of the two tracks (each at least 400 values).
std::optional<Measured> measure_offset(const Track& anchor, const Track& clip);

// Clips the run listens to: those with sound in moments of two or more clips.
bool listens_to(const Moment& moment, const FootageClip& clip);
uint64_t listening_total(const std::vector<Moment>& moments, const std::vector<FootageClip>& clips);

struct ListeningCounter {
  uint64_t done = 0;
  uint64_t total = 0;
};
// Called with the count before each clip is listened to; the progress
// record made of it is the run's (report lies above this area).
using ListeningFn = std::function<void(const ListeningCounter&)>;

using TrackSource = std::function<Track(const FootageClip&)>;

// One ClipSync per clip of the moment, in its order, or the footage stop
// error. `source` gives a clip's track (decode_envelope in a run).
uc::Result<std::vector<ClipSync>> sync_moment_with(const Moment& moment, const std::vector<FootageClip>& clips,
                                                   const TrackSource& source, const std::atomic<bool>& stop,
                                                   ListeningCounter& counter, const ListeningFn& listening);

// The placing part of sync_moment, once every clip's track is known
// (`tracks[i]` for the moment's i-th clip; empty when not listened to).
std::vector<ClipSync> place_moment(const Moment& moment, const std::vector<FootageClip>& clips,
                                   const std::vector<Track>& tracks);

uc::Result<std::vector<ClipSync>> sync_moment(const Moment& moment, const std::vector<FootageClip>& clips,
                                              const std::string& ffmpeg, const std::atomic<bool>& stop,
                                              ListeningCounter& counter, const ListeningFn& listening);

}  // namespace footage
