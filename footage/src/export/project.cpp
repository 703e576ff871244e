/*
 * Turns the grouped, synchronised clips into one xmeml version 5 project document and writes it to
 * a new file. The document has a bin per function name, in the order the names first appear among
 * the moments. Each holds a bin per moment with that moment's master clips and one synced
 * sequence, and set-aside clips get a bin of their own at the end. Writer keeps one used flag per
 * clip, so only the first element that names a clip describes its file in full and every later one
 * only refers to its id; the order of the calls decides which element that is.
 */
#include "footage/export/project.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "footage/probe/media.hpp"

namespace footage {
namespace {

std::string num(int64_t v) { return std::to_string(v); }
std::string num(uint64_t v) { return std::to_string(v); }

// A zero denominator falls back to 25 frames a second; for example, 30000/1001 gives about 29.97.
double clip_rate(const FootageClip& c) {
  return c.fps_den == 0 ? 25.0 : static_cast<double>(c.fps_num) / static_cast<double>(c.fps_den);
}

// For example, a 10 s clip at 25 fps has 250 frames; a NaN product becomes 0 through nearest.
int64_t clip_frames(const FootageClip& c) { return nearest(c.duration * clip_rate(c)); }

// Overflow is only possible when a and b have the same sign, so the sign of b picks which end to
// clamp to.
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Holds a reference to the clip list, so it must not outlive it; positions given to it index that
// list.
class Writer {
 public:
  Writer(const std::vector<FootageClip>& clips) : clips_(clips), used_(clips.size(), false) {}

  // Ids are the clip's position plus one, so the same clip always gets the same id across the
  // whole document.
  std::string file_element(size_t p) {
    const FootageClip& c = clips_[p];
    std::string id = "file-" + num(static_cast<uint64_t>(p + 1));
    if (used_[p]) return "<file id=\"" + id + "\"/>";
    used_[p] = true;
    std::string media;
    if (c.has_video)
      media += "<video><samplecharacteristics><width>" + num(static_cast<uint64_t>(c.width)) + "</width><height>" +
               num(static_cast<uint64_t>(c.height)) + "</height></samplecharacteristics></video>";
    if (c.channels > 0) media += "<audio><channelcount>" + num(static_cast<uint64_t>(c.channels)) + "</channelcount></audio>";
    return "<file id=\"" + id + "\"><name>" + name(c) + "</name><pathurl>" + path_address(c.path) + "</pathurl>" +
           rate_element(clip_rate(c)) + "<duration>" + num(clip_frames(c)) + "</duration><media>" + media +
           "</media></file>";
  }

  std::string master_clip_element(size_t p) {
    const FootageClip& c = clips_[p];
    return "<clip id=\"masterclip-" + num(static_cast<uint64_t>(p + 1)) + "\"><name>" + name(c) + "</name><duration>" +
           num(clip_frames(c)) + "</duration>" + rate_element(clip_rate(c)) + file_element(p) + "</clip>";
  }

  // Builds one track from the clips of a single camera, video or sound. The counter is shared by
  // all tracks of a sequence, so clipitem ids stay unique within it. Start and end are counted in
  // the sequence's frames, while in and out are counted in the clip's own frames. For example,
  // offset 2.5 s and a 10 s clip at 25 fps give start 63 (62.5 rounds away from zero) and end 313.
  std::string track_element(const Moment& m, const std::vector<ClipSync>& sync, const std::string& camera, bool video,
                            uint64_t sequence_number, double seq_rate, uint64_t& counter) {
    std::string out = "<track>";
    for (size_t i = 0; i < m.clips.size(); ++i) {
      size_t p = m.clips[i];
      const FootageClip& c = clips_[p];
      if (c.camera != camera) continue;
      // A clip without video is left off video tracks, and a clip with no channels is left off
      // sound tracks.
      if (video ? !c.has_video : c.channels == 0) continue;
      ++counter;
      int64_t start = nearest(sync[i].offset * seq_rate);
      int64_t end = add_saturating(start, nearest(seq_rate * c.duration));
      out += "<clipitem id=\"clipitem-" + num(sequence_number) + "-" + num(counter) + "\"><name>" + name(c) +
             "</name><duration>" + num(clip_frames(c)) + "</duration>" + rate_element(clip_rate(c)) + "<start>" +
             num(start) + "</start><end>" + num(end) + "</end><in>0</in><out>" + num(clip_frames(c)) + "</out>" +
             file_element(p);
      // Sound items take the clip's first source track.
      if (!video) out += "<sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack>";
      out += "</clipitem>";
    }
    out += "</track>";
    return out;
  }

  // Needs a moment with at least one clip, and one sync entry per clip in the same order. Rate and
  // frame size come from the first clip with video, or else the first clip, and a zero width or
  // height becomes 1. The duration is the latest clip end, (offset + duration) × rate.
  std::string sequence(const Moment& m, const std::vector<ClipSync>& sync, uint64_t sequence_number) {
    size_t rate_pos = m.clips.front();
    for (size_t p : m.clips)
      if (clips_[p].has_video) {
        rate_pos = p;
        break;
      }
    const FootageClip& rc = clips_[rate_pos];
    double rate = clip_rate(rc);
    uint64_t width = rc.width == 0 ? 1 : rc.width;
    uint64_t height = rc.height == 0 ? 1 : rc.height;
    int64_t duration = std::numeric_limits<int64_t>::min();
    for (size_t i = 0; i < m.clips.size(); ++i)
      duration = std::max(duration, nearest((sync[i].offset + clips_[m.clips[i]].duration) * rate));

    // Cameras keep their order of first appearance; tracks that hold no clip are dropped.
    std::vector<std::string> cameras;
    for (size_t p : m.clips)
      if (std::find(cameras.begin(), cameras.end(), clips_[p].camera) == cameras.end())
        cameras.push_back(clips_[p].camera);
    uint64_t counter = 0;
    std::string video, sound;
    for (const auto& cam : cameras) {
      std::string t = track_element(m, sync, cam, true, sequence_number, rate, counter);
      if (t != "<track></track>") video += t;
    }
    // Sound tracks are built after all video tracks, so their clipitem numbers continue from the
    // video ones.
    for (const auto& cam : cameras) {
      std::string t = track_element(m, sync, cam, false, sequence_number, rate, counter);
      if (t != "<track></track>") sound += t;
    }
    std::string r = rate_element(rate);
    return "<sequence id=\"sequence-" + num(sequence_number) + "\"><name>" +
           xml_escape(m.function + " \xC2\xB7 Moment " + num(m.number) + " (synced)") + "</name><duration>" +
           num(duration) + "</duration>" + r + "<media><video><format><samplecharacteristics>" + r + "<width>" +
           num(width) + "</width><height>" + num(height) + "</height></samplecharacteristics></format>" + video +
           "</video><audio>" + sound + "</audio></media></sequence>";
  }

 private:
  // A path without a readable file name gives an empty name.
  static std::string name(const FootageClip& c) { return xml_escape(file_name_text(c.path).value_or("")); }

  const std::vector<FootageClip>& clips_;
  std::vector<bool> used_;
};

}  // namespace

// NaN gives 0 and halves round away from zero. Results beyond the int64 range saturate; 2^63 is
// exact as a double, so the bounds compare without rounding error.
int64_t nearest(double x) {
  if (std::isnan(x)) return 0;
  double r = std::round(x);
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Each byte that does not start valid UTF-8 becomes one U+FFFD. Code points XML 1.0 forbids
// (controls other than tab, LF and CR, and U+FFFE and U+FFFF) are replaced the same way. Only &, <
// and > are escaped, since the text goes into element content.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t n = uc::decode_utf8(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
    if (!allowed)
      out += "\xEF\xBF\xBD";
    else if (cp == '&')
      out += "&amp;";
    else if (cp == '<')
      out += "&lt;";
    else if (cp == '>')
      out += "&gt;";
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// The timebase is the rate rounded, at least 1 and at most 2^32−1, and NaN gives 1. ntsc is TRUE
// within 0.01 of timebase×1000/1001: 29.97 rounds to 30, and 30000/1001 ≈ 29.970 gives TRUE, while
// 25 gives FALSE.
std::string rate_element(double rate) {
  uint64_t timebase;
  if (std::isnan(rate)) {
    timebase = 1;
  } else {
    double r = std::round(rate);
    if (r < 1) r = 1;
    timebase = r >= 4294967295.0 ? 4294967295u : static_cast<uint64_t>(r);
  }
  bool ntsc = std::fabs(rate - static_cast<double>(timebase) * 1000.0 / 1001.0) < 0.01;
  return "<rate><timebase>" + std::to_string(timebase) + "</timebase><ntsc>" + (ntsc ? "TRUE" : "FALSE") +
         "</ntsc></rate>";
}

// Bytes outside letters, digits, -._~/: are percent-encoded one at a time in uppercase hex, so a
// space becomes %20 and each byte of a multi-byte character is encoded separately. A slash is
// added after localhost when the path is not absolute.
std::string path_address(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://localhost";
  if (path.empty() || path.front() != '/') out += '/';
  for (unsigned char b : path) {
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                 b == '_' || b == '~' || b == '/' || b == ':';
    if (plain) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// syncs is indexed by the moment's position, and that position plus one numbers its sequence, so
// sequence ids are unique in the document. Master clips are written before their sequence, so the
// master clip carries the full file description.
std::string project_document(const std::string& title, const std::vector<FootageClip>& clips,
                             const std::vector<Moment>& moments, const std::vector<std::vector<ClipSync>>& syncs,
                             const std::vector<size_t>& set_aside) {
  Writer w(clips);
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n";
  doc += "<xmeml version=\"5\"><project><name>" + xml_escape(title) + "</name><children>";
  std::vector<std::string> functions;
  for (const auto& m : moments)
    if (std::find(functions.begin(), functions.end(), m.function) == functions.end()) functions.push_back(m.function);
  for (const auto& f : functions) {
    doc += "<bin><name>" + xml_escape(f) + "</name><children>";
    for (size_t mi = 0; mi < moments.size(); ++mi) {
      const Moment& m = moments[mi];
      if (m.function != f) continue;
      doc += "<bin><name>Moment " + num(m.number) + "</name><children>";
      for (size_t p : m.clips) doc += w.master_clip_element(p);
      doc += w.sequence(m, syncs[mi], static_cast<uint64_t>(mi + 1));
      doc += "</children></bin>";
    }
    doc += "</children></bin>";
  }
  // The set-aside bin appears only when some clip was set aside.
  if (!set_aside.empty()) {
    doc += "<bin><name>Set aside</name><children>";
    for (size_t p : set_aside) doc += w.master_clip_element(p);
    doc += "</children></bin>";
  }
  doc += "</children></project></xmeml>\n";
  return doc;
}

// The whole document is built before the file is made. The exclusive create fails when anything
// already carries the name, so an existing file is never overwritten.
uc::Status write_project(const uc::fs::Dir& folder, const std::string& name, const std::string& title,
                         const std::vector<FootageClip>& clips, const std::vector<Moment>& moments,
                         const std::vector<std::vector<ClipSync>>& syncs, const std::vector<size_t>& set_aside) {
  std::string doc = project_document(title, clips, moments, syncs, set_aside);
  const std::string path = folder.path_of(name);
  auto fd = folder.create_exclusive(name, 0644);
  if (!fd.ok()) return std::move(fd).error().context("could not create " + path);
  if (auto w = uc::fs::write_all(fd->get(), doc); !w.ok()) {
    // The file is ours and new: a half-written project must not be mistaken
    // for a finished one, so it goes.
    fd->reset();
    (void)folder.unlink(name);
    return w;
  }
  return {};
}

// An empty parent means the current folder, which is then opened to create the file in it.
uc::Status write_project(const std::string& path, const std::string& title, const std::vector<FootageClip>& clips,
                         const std::vector<Moment>& moments, const std::vector<std::vector<ClipSync>>& syncs,
                         const std::vector<size_t>& set_aside) {
  const std::string parent = uc::fs::parent_of(path);
  auto folder = uc::fs::Dir::open(parent.empty() ? "." : parent);
  if (!folder.ok()) return std::move(folder).error().context("could not create " + path);
  return write_project(*folder, uc::fs::file_name(path), title, clips, moments, syncs, set_aside);
}

}  // namespace footage
