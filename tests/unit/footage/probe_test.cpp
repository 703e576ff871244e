// Date-time texts and ffprobe's answers, canned and from fake ffprobe scripts.
#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "footage/look/look.hpp"
#include "footage/probe/probe.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

TEST(ParseTimestamp, Table) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"2024-05-01T10:20:30.000000Z", 1714558830.0},
      {"2024-05-01 10:20:30+05:30", 1714558830.0},
      {"  2024-05-01T10:20:30.000000ZZ \t", 1714558830.0},
      {"2024-05-01T10:20", 1714558800.0},
      {"2024-05-01T10:20:30.5", 1714558830.5},
      {"2024-02-31T00:00:00", 1709337600.0},
      {"+2024-05-01T10:20:30", 1714558830.0},
      {"1969-12-31T00:00:00", -86400.0},
      {"2000-03-01T00:00:00", 951868800.0},
      {"1900-03-01T00:00:00", -2203891200.0},
      {"2024-13-01T00:00:00", std::nullopt},
      {"2024-00-01T00:00:00", std::nullopt},
      {"2024-01-32T00:00:00", std::nullopt},
      {"2024:05:01 10:20:30", std::nullopt},
      {"10:20:30", std::nullopt},
      {"2024-05-01T10:20:30-05:00", std::nullopt},
      {"2024-05-01T10", std::nullopt},
      {"2024-05-01Tz", std::nullopt},
      {"2024-05-01T10:20:30z", std::nullopt},
      {"ZZZ", std::nullopt},
      {"", std::nullopt},
      {"2024-05T10:20", std::nullopt},
      {"2024-05-01-07T10:20", 1714558800.0},
  };
  for (const auto& c : cases) {
    auto v = footage::parse_timestamp(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value) << c.text;
    }
  }
  // Years beyond any calendar still give a value, never an overflow.
  EXPECT_TRUE(footage::parse_timestamp("9223372036854775807-12-31T00:00:00").has_value());
}

namespace {

std::string probe_json(const std::string& streams, const std::string& format) {
  return "{\"streams\":[" + streams + "],\"format\":" + format + "}";
}
const char* kFormat = R"({"duration":"10.000000"})";

footage::FootageClip must_parse(const std::string& json, double modified = 0) {
  auto r = footage::clip_from_probe(json, modified, "/w", "/w/CamA/a.mp4");
  EXPECT_TRUE(r.ok()) << json;
  return r.ok() ? *r : footage::FootageClip{};
}

}  // namespace

TEST(ClipFromProbe, FrameRates) {
  struct Case {
    const char* stream;
    uint32_t num, den;
  } cases[] = {
      {R"({"codec_type":"video","avg_frame_rate":"30000/1001","r_frame_rate":"30/1"})", 30000, 1001},
      {R"({"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"50/1"})", 25, 1},
      {R"({"codec_type":"video","avg_frame_rate":"50"})", 50, 1},
      {R"({"codec_type":"video","avg_frame_rate":"24/0"})", 25, 1},
      {R"({"codec_type":"video","avg_frame_rate":"24/x"})", 24, 1},
      {R"({"codec_type":"video","avg_frame_rate":"+48/+2"})", 48, 2},
      {R"({"codec_type":"video","avg_frame_rate":"-24/1"})", 25, 1},
      {R"({"codec_type":"video","avg_frame_rate":5,"r_frame_rate":"50/1"})", 50, 1},
      {R"({"codec_type":"video"})", 25, 1},
      {R"({"codec_type":"audio","avg_frame_rate":"30/1"})", 25, 1},
  };
  for (const auto& c : cases) {
    auto clip = must_parse(probe_json(c.stream, kFormat));
    EXPECT_EQ(clip.fps_num, c.num) << c.stream;
    EXPECT_EQ(clip.fps_den, c.den) << c.stream;
  }
}

TEST(ClipFromProbe, StreamsSizesAndAttachedPictures) {
  auto clip = must_parse(probe_json(
      R"({"codec_type":"video","width":1920,"height":1080,"disposition":{"attached_pic":0}},
         {"codec_type":"audio","channels":2},{"codec_type":"audio","channels":6})",
      kFormat));
  EXPECT_TRUE(clip.has_video);
  EXPECT_EQ(clip.width, 1920u);
  EXPECT_EQ(clip.height, 1080u);
  EXPECT_EQ(clip.channels, 2u);
  EXPECT_EQ(clip.camera, "CamA");

  // An MP3's cover is not video.
  auto mp3 = must_parse(probe_json(
      R"({"codec_type":"audio","channels":1},
         {"codec_type":"video","width":500,"height":500,"avg_frame_rate":"90000/1","disposition":{"attached_pic":1}})",
      kFormat));
  EXPECT_FALSE(mp3.has_video);
  EXPECT_EQ(mp3.fps_num, 25u);
  EXPECT_EQ(mp3.fps_den, 1u);
  EXPECT_EQ(mp3.width, 0u);
  EXPECT_EQ(mp3.height, 0u);
  EXPECT_EQ(mp3.channels, 1u);

  // attached_pic that is not an integer does not make a picture; channels
  // that are negative or not integers count as none.
  auto odd = must_parse(probe_json(
      R"({"codec_type":"video","disposition":{"attached_pic":"1"},"width":-4},{"codec_type":"audio","channels":2.0})",
      kFormat));
  EXPECT_TRUE(odd.has_video);
  EXPECT_EQ(odd.width, 0u);
  EXPECT_EQ(odd.channels, 0u);
}

TEST(ClipFromProbe, UnreadableOutputs) {
  for (const std::string& json :
       {probe_json("", R"({"duration":"N/A"})"), probe_json("", R"({"duration":"0.000000"})"),
        probe_json("", R"({"duration":10.0})"), std::string(R"({"streams":[]})"), std::string("not json"),
        std::string(R"({"format":{"duration":"5"}} trailing)"), probe_json("", R"({"duration":"-3"})")})
    EXPECT_FALSE(footage::clip_from_probe(json, 0, "/w", "/w/a.mp4").ok()) << json;
  // Streams that are not an array count as none.
  auto r = footage::clip_from_probe(R"({"streams":{},"format":{"duration":"2.5"}})", 0, "/w", "/w/a.mp4");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->duration, 2.5);
  EXPECT_FALSE(r->has_video);
}

TEST(ClipFromProbe, StartTimeCandidates) {
  const double mtime = 1714600000.0;  // 2024-05-01T21:46:40Z
  struct Case {
    const char* streams;
    const char* format;
    double start;
  } cases[] = {
      // date + time-of-day tags
      {"", R"({"duration":"30","tags":{"date":"2024-05-01","creation_time":"10:20:30"}})", 1714558830.0},
      // creation_time wins over the Apple tag and stream tags
      {R"({"codec_type":"audio","tags":{"creation_time":"2024-01-01T00:00:00Z"}})",
       R"({"duration":"30","tags":{"creation_time":"2024-05-01T10:00:00.000000Z","com.apple.quicktime.creationdate":"2024-02-01T00:00:00+0100"}})",
       1714557600.0},
      // a date that fails with a full creation_time: the creation_time alone
      {"", R"({"duration":"30","tags":{"date":"2024","creation_time":"2024-05-01T10:00:00Z"}})", 1714557600.0},
      // the Apple tag, zone dropped
      {"", R"({"duration":"30","tags":{"com.apple.quicktime.creationdate":"2024-05-01T10:00:00+0530"}})",
       1714557600.0},
      // the first stream tag that reads
      {R"({"codec_type":"video","tags":{"creation_time":"junk"}},{"codec_type":"audio","tags":{"creation_time":"2024-05-01T09:00:00Z"}})",
       R"({"duration":"30","tags":{"creation_time":5}})", 1714554000.0},
      // nothing: the file date marks the end of recording
      {"", R"({"duration":"30"})", mtime - 30},
      // a tag equal to the file date is treated as the file date
      {"", R"({"duration":"30","tags":{"creation_time":"2024-05-01T21:46:40Z"}})", mtime - 30},
  };
  for (const auto& c : cases) {
    auto clip = must_parse(probe_json(c.streams, c.format), mtime);
    EXPECT_DOUBLE_EQ(clip.start, c.start) << c.format;
  }
}

TEST(ProbeClip, RunsFfprobeWithItsArgumentsAndReadsTheAnswer) {
  support::TempDir dir("footage-probe-");
  fs::path clip = dir / "Cam" / "a clip.mp4";
  fs::create_directories(clip.parent_path());
  support::write_file(clip, "x");
  struct timeval times[2] = {{1714558830, 0}, {1714558830, 0}};
  ::utimes(clip.c_str(), times);

  // The fake answers with a canned document after checking it was given
  // exactly the arguments ffprobe needs; "-fail" in the path makes it fail.
  fs::path fake = dir / "ffprobe";
  support::write_file(fake, R"(#!/bin/sh
[ "$1 $2 $3 $4 $5 $6" = "-v error -print_format json -show_format -show_streams" ] || exit 9
[ $# -eq 7 ] || exit 8
case "$7" in /*) ;; *) exit 7 ;; esac
case "$7" in *fail*) echo "broken" >&2; exit 1 ;; *garbage*) echo "{"; exit 0 ;; esac
echo '{"streams":[{"codec_type":"video","avg_frame_rate":"25/1","width":640,"height":360},{"codec_type":"audio","channels":2}],'
echo ' "format":{"duration":"12.500000"}}'
)");
  ::chmod(fake.c_str(), 0755);
  auto r = footage::probe_clip(fake.string(), dir.path(), clip.string());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->path, clip.string());
  EXPECT_EQ(r->camera, "Cam");
  EXPECT_EQ(r->duration, 12.5);
  EXPECT_DOUBLE_EQ(r->start, 1714558830.0 - 12.5);
  EXPECT_EQ(r->width, 640u);
  EXPECT_EQ(r->channels, 2u);

  fs::path failing = dir / "Cam" / "fail.mp4";
  support::write_file(failing, "x");
  EXPECT_FALSE(footage::probe_clip(fake.string(), dir.path(), failing.string()).ok());
  fs::path garbage = dir / "Cam" / "garbage.mp4";
  support::write_file(garbage, "x");
  EXPECT_FALSE(footage::probe_clip(fake.string(), dir.path(), garbage.string()).ok());
  EXPECT_FALSE(footage::probe_clip((dir / "missing").string(), dir.path(), clip.string()).ok());
}

// ffprobe's answer is read once, by the one strict reader, for the footage
// run and for the looks alike: a document nested 5,000 deep, a key given
// twice (wherever it stands) or a byte-order mark reads for neither. The
// footage run only counts such a clip as unreadable; the look tells the
// reader's own message.
TEST(ProbeOutput, TheRunAndTheLookReadItByTheStrictReader) {
  support::TempDir dir("footage-probe-strict-");
  // The fake answers with the bytes of the clip it is given.
  fs::path fake = dir / "ffprobe";
  support::write_file(fake, "#!/bin/sh\nfor a; do last=$a; done\nexec cat \"$last\"\n");
  ::chmod(fake.c_str(), 0755);
  fs::create_directories(dir / "Cam");
  auto answer = [](const std::string& format) {
    return R"({"streams":[{"codec_type":"video","width":640,"height":360}],"format":)" + format + "}";
  };
  // The document, "format" and "tags" hold 4,997 arrays: 5,000 levels.
  const std::string deep = std::string(4997, '[') + std::string(4997, ']');
  struct Case {
    const char* name;
    std::string answer;
    const char* refusal;  // the reader's message; none: the clip reads
  } cases[] = {
      {"plain", answer(R"({"duration":"5"})"), nullptr},
      {"deep", answer(R"({"duration":"5","tags":{"x":)" + deep + "}}"), "recursion limit exceeded"},
      {"two durations", answer(R"({"duration":"5","duration":"7"})"), "duplicate field `duration`"},
      {"a tag twice", answer(R"({"duration":"5","tags":{"title":"a","title":"b"}})"), "duplicate field `title`"},
      {"byte-order mark", "\xEF\xBB\xBF" + answer(R"({"duration":"5"})"),
       "expected value at line 1 column 1 (byte-order mark)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clip = dir / "Cam" / (std::string(c.name) + ".mp4");
    support::write_file(clip, c.answer);
    auto read = footage::read_probe_output(c.answer);
    auto run = footage::probe_clip(fake.string(), dir.path(), clip.string());
    auto look = footage::probe_look_clip(fake.string(), clip.string());
    if (!c.refusal) {
      ASSERT_TRUE(read.ok()) << read.error().text();
      ASSERT_TRUE(run.ok()) << run.error().text();
      EXPECT_EQ(run->duration, 5.0);
      EXPECT_EQ(run->height, 360u);
      ASSERT_TRUE(look.ok()) << look.error().text();
      ASSERT_TRUE(*look);
      EXPECT_EQ((*look)->duration, 5.0);
      EXPECT_EQ((*look)->height, 360u);
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), c.refusal);
    EXPECT_FALSE(run.ok()) << "the footage run read it, duration " << run->duration;
    if (!run.ok()) {
      EXPECT_EQ(run.error().text(), "ffprobe's output is not JSON");
    }
    EXPECT_FALSE(look.ok()) << "the look read it";
    if (!look.ok()) {
      EXPECT_EQ(look.error().text(), c.refusal);
    }
  }
}

TEST(ProbeClip, RelativePathsReachToolsAbsolute) {
  EXPECT_EQ(footage::tool_path_argument("/a/b.mp4"), "/a/b.mp4");
  std::string abs = footage::tool_path_argument("concat:x.mp4");
  EXPECT_EQ(abs.front(), '/');
  EXPECT_TRUE(abs.ends_with("/concat:x.mp4"));
}
