// Look planning, the probe's reading of ffprobe's JSON, the filter chain,
// the encoder choice, progress lines and ffmpeg's last error.
#include <gtest/gtest.h>

#include "footage/look/look.hpp"
#include "footage/look/runner.hpp"
#include "footage/look/stills.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Formats each planned copy as "source -> output", both relative to the planned folder.
std::vector<std::string> outputs(const std::vector<footage::PlannedCopy>& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan) out.push_back(p.source + " -> " + p.output);
  return out;
}

TEST(LookPlan, NamesCopiesAndShowsTheExtensionOnlyOnACollision) {
  using V = std::vector<std::string>;
  // x.MOV and x.mp4 have the same name when case is ignored, so each output carries its
  // lower-cased extension in parentheses. The lone x.MOV below gets no tag, and the trailing slash
  // on "/c/" changes nothing.
  EXPECT_EQ(outputs(footage::plan_copies_of("/c", {"/c/x.MOV", "/c/x.mp4"})),
            (V{"x.MOV -> x (mov) graded.mp4", "x.mp4 -> x (mp4) graded.mp4"}));
  EXPECT_EQ(outputs(footage::plan_copies_of("/c/", {"/c/x.MOV"})), (V{"x.MOV -> x graded.mp4"}));
  // Equal names in the subfolders A and B do not collide. The "._" file and the path outside "/c"
  // are both left out of the plan.
  EXPECT_EQ(outputs(footage::plan_copies_of("/c", {"/c/A/x.mov", "/c/B/x.mov", "/c/._x.mov", "/elsewhere/y.mov"})),
            (V{"A/x.mov -> A/x graded.mp4", "B/x.mov -> B/x graded.mp4"}));
  // Letter case beyond ASCII collides too.
  EXPECT_EQ(outputs(footage::plan_copies_of("/c", {"/c/\xC3\x89T\xC3\x89.mov", "/c/\xC3\xA9t\xC3\xA9.wav"})),
            (V{"\xC3\x89T\xC3\x89.mov -> \xC3\x89T\xC3\x89 (mov) graded.mp4",
               "\xC3\xA9t\xC3\xA9.wav -> \xC3\xA9t\xC3\xA9 (wav) graded.mp4"}));
  // With true, the extension tag is added and the subfolder is kept.
  EXPECT_EQ(footage::graded_copy_name("Ceremony/A001.MOV", true), "Ceremony/A001 (mov) graded.mp4");
}

TEST(LookPlan, PlansTheMediaFilesOfARealFolder) {
  support::TempDir dir("look-plan-");
  std::filesystem::create_directories(dir / "Cam A");
  for (const char* f : {"Cam A/b.MOV", "a.wav", "notes.txt", "._a.mov"}) support::write_file(dir / f, "x");
  // notes.txt and the "._" file are skipped, and an audio file such as a.wav still gets a graded
  // .mp4 name.
  EXPECT_EQ(outputs(footage::plan_graded_copies(dir.path())),
            (std::vector<std::string>{"Cam A/b.MOV -> Cam A/b graded.mp4", "a.wav -> a graded.mp4"}));
}

TEST(LookArgs, ReadsTheRecordAndNamesWhatIsWrong) {
  // The unknown "extra" field is ignored, and the absent tools_folder stays empty.
  auto ok = footage::look_args_from_json(
      uc::Json::parse(R"({"folder":"/a","destination":"/b","cube":"/c.cube","strength":40,"extra":1})"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->strength, 40);
  EXPECT_FALSE(ok->tools_folder);
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"destination":"/b","cube":"/c","strength":1})", "missing field `folder`"},
      {R"({"folder":"/a","destination":"/b","cube":"/c"})", "missing field `strength`"},
      {R"({"folder":"/a","destination":"/b","cube":"/c","strength":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"folder":"/a","destination":"/b","cube":"/c","strength":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"folder":5,"destination":"/b","cube":"/c","strength":1})", "invalid type: integer `5`, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct LookArgs"},
  };
  for (const auto& c : cases) {
    auto r = footage::look_args_from_json(uc::Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().text(), c.want) << c.json;
  }
}

TEST(LookProbe, ReadsPictureDurationAndMatrix) {
  // Wraps the streams and format in ffprobe-shaped JSON and returns the probe error, "nothing"
  // when look_clip_info gives no info, or the matrix, height and duration.
  auto info = [](const std::string& streams, const std::string& format = R"({"duration":"10.5"})") {
    auto probe = footage::read_probe_output(R"({"streams":)" + streams + R"(,"format":)" + format + "}");
    if (!probe.ok()) return probe.error().text();
    auto r = footage::look_clip_info(*probe);
    if (!r) return std::string("nothing");
    return r->matrix + " " + std::to_string(r->height) + " " + std::to_string(r->duration);
  };
  // Untagged clips take their matrix from the height: 1080 and 720 give bt709, 576 gives
  // smpte170m. A color_space tag such as bt470bg or bt2020nc is mapped instead.
  EXPECT_EQ(info(R"([{"codec_type":"video","height":1080}])"), "bt709 1080 10.500000");
  EXPECT_EQ(info(R"([{"codec_type":"video","height":720}])"), "bt709 720 10.500000");
  EXPECT_EQ(info(R"([{"codec_type":"video","height":576}])"), "smpte170m 576 10.500000");
  EXPECT_EQ(info(R"([{"codec_type":"video","height":576,"color_space":"bt470bg"}])"), "bt470 576 10.500000");
  EXPECT_EQ(info(R"([{"codec_type":"video","height":2160,"color_space":"bt2020nc"}])"), "bt2020 2160 10.500000");
  // The audio stream and the attached picture are skipped. The 1080 video stream is used, and its
  // smpte170m tag beats the height rule.
  EXPECT_EQ(info(R"([{"codec_type":"audio"},{"codec_type":"video","height":300,"disposition":{"attached_pic":1}},
                     {"codec_type":"video","height":1080,"color_space":"smpte170m"}])"),
            "smpte170m 1080 10.500000");
  EXPECT_EQ(info(R"([{"codec_type":"audio"}])"), "nothing");
  // These video streams have no height, and each duration here, whether "N/A", zero or a bare
  // number, yields nothing.
  EXPECT_EQ(info(R"([{"codec_type":"video"}])", R"({"duration":"N/A"})"), "nothing");
  EXPECT_EQ(info(R"([{"codec_type":"video"}])", R"({"duration":"0.000000"})"), "nothing");
  EXPECT_EQ(info(R"([{"codec_type":"video"}])", R"({"duration":12})"), "nothing");
}

TEST(LookFilter, BuildsTheChainForEachStrength) {
  const std::string in709 = "scale=in_color_matrix=bt709:flags=accurate_rnd+full_chroma_int,format=gbrp16le";
  const std::string in601 = "scale=in_color_matrix=smpte170m:flags=accurate_rnd+full_chroma_int,format=gbrp16le";
  const std::string look = "lut3d=file=look.cube:interp=tetrahedral";
  const std::string out =
      "scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p";
  // At strength 100 or above (200 matches 100) the look is applied in full. Below 100 the picture
  // is split and blended with a factor of strength/100, so 50 gives 0.5.
  EXPECT_EQ(footage::look_filter("bt709", 100), in709 + "," + look + "," + out);
  EXPECT_EQ(footage::look_filter("bt709", 200), in709 + "," + look + "," + out);
  EXPECT_EQ(footage::look_filter("smpte170m", 50),
            in601 + ",split[plain][in];[in]" + look + "[graded];[plain][graded]blend=all_expr=A*(1-0.5)+B*0.5," + out);
  // Strengths 0 and 1 both give 0.01, and 35 gives 0.35.
  for (auto [strength, factor] : {std::pair{0u, "0.01"}, {1u, "0.01"}, {10u, "0.1"}, {35u, "0.35"}, {99u, "0.99"}}) {
    EXPECT_NE(footage::look_filter("bt709", strength).find(std::string("A*(1-") + factor + ")+B*" + factor + ","),
              std::string::npos)
        << strength;
  }
  // The plain still keeps only the conversions, whatever the strength.
  EXPECT_EQ(footage::plain_still_filter("bt709"), in709 + "," + out);
  // The still is taken at a third of the duration, to three decimals: 10 gives 3.333.
  EXPECT_EQ(footage::still_time(10), "3.333");
  EXPECT_EQ(footage::still_time(1), "0.333");
}

TEST(LookRunnerPieces, EncoderChoiceAndProgressLines) {
  std::string both = " V....D h264_videotoolbox  VideoToolbox\n V....D libx264 libx264 H.264\n";
  // libx264 is chosen over VideoToolbox when both are listed, with preset medium and crf 18;
  // VideoToolbox alone gets a 24M bitrate.
  EXPECT_EQ(footage::h264_encoder_args(both),
            (std::vector<std::string>{"-c:v", "libx264", "-preset", "medium", "-crf", "18"}));
  EXPECT_EQ(footage::h264_encoder_args(" V....D h264_videotoolbox VideoToolbox\n"),
            (std::vector<std::string>{"-c:v", "h264_videotoolbox", "-b:v", "24M"}));
  // libx264rgb does not match, and neither does libx264 as a line's first word, so there is no
  // encoder.
  EXPECT_FALSE(footage::h264_encoder_args(" V....D libx264rgb x\nlibx264 first word only\n"));

  // Values are read as microseconds and capped at the duration: 1500000 is 1.5 s, capped to 1.0.
  // The out_time_ms key is read the same way, so 500000 gives 0.5. Negative values become 0. N/A
  // and other keys give nothing.
  EXPECT_EQ(footage::progress_seconds("out_time_us=1500000", 1.0), 1.0);
  EXPECT_EQ(footage::progress_seconds("out_time_ms=500000", 2.0), 0.5);
  EXPECT_EQ(footage::progress_seconds("out_time_us=-20", 2.0), 0.0);
  EXPECT_FALSE(footage::progress_seconds("out_time_us=N/A", 2.0));
  EXPECT_FALSE(footage::progress_seconds("out_time=00:00:01.000000", 2.0));
}

TEST(LookErrors, LastNonBlankLineOfTheErrorsFile) {
  support::TempDir dir("look-err-");
  // With no errors.txt in the folder, the fixed fallback text is returned.
  EXPECT_EQ(footage::ffmpeg_error_text(dir.path()), "FFmpeg stopped without saying why.");
  support::write_file(dir / "errors.txt", "first\r\n  Conversion failed!  \r\n\n \t\n");
  // Blank lines and CR endings are skipped, and the last line with text is trimmed of its
  // surrounding spaces.
  EXPECT_EQ(footage::ffmpeg_error_text(dir.path()), "Conversion failed!");
  support::write_file(dir / "errors.txt", std::string(300, 'e') + "\n");
  // A 300-character line is cut to its first 240.
  EXPECT_EQ(footage::ffmpeg_error_text(dir.path()), std::string(240, 'e'));
  support::write_file(dir / "errors.txt", "bad \xFF bytes\n");
  // A line that is not plain text gives the fallback.
  EXPECT_EQ(footage::ffmpeg_error_text(dir.path()), "FFmpeg stopped without saying why.");
}

TEST(LookStills, Base64) {
  EXPECT_EQ(footage::base64_encode(""), "");
  // One byte gives two characters and "==", two give three and "=", three give four with no
  // padding.
  EXPECT_EQ(footage::base64_encode("f"), "Zg==");
  EXPECT_EQ(footage::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(footage::base64_encode("foo"), "Zm9v");
  // The length-taking constructor keeps the zero byte, which a plain C string would end at.
  EXPECT_EQ(footage::base64_encode(std::string("\xFF\xFE\x00", 3)), "//4A");
}

}  // namespace
