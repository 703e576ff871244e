// The project file, byte for byte, and its well-formedness by xmllint.
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "footage/export/project.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using footage::ClipSync;
using footage::FootageClip;
using footage::Placement;

namespace {

// Sets only the fields the project document is built from here: path, camera, duration in seconds,
// rate as num/den, whether there is video, picture size and channel count; start and the rest keep
// their defaults.
FootageClip make(std::string path, std::string camera, double duration, uint32_t num, uint32_t den, bool video,
                 uint32_t w, uint32_t h, uint32_t channels) {
  FootageClip c;
  c.path = std::move(path);
  c.camera = std::move(camera);
  c.duration = duration;
  c.fps_num = num;
  c.fps_den = den;
  c.has_video = video;
  c.width = w;
  c.height = h;
  c.channels = channels;
  return c;
}

// Output and errors are discarded; system returns -1 when no shell could be started, and a child
// ended by a signal fails WIFEXITED, so only a normal exit with status 0 counts as accepted.
bool xmllint_accepts(const std::string& path) {
  std::string cmd = "xmllint --noout '" + path + "' 2>/dev/null";
  int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

}  // namespace

TEST(ProjectFile, GoldenDocument) {
  // Durations in the expected text are seconds times the clip's own rate, rounded by nearest: 1.5
  // s at 25 gives 37.5, so 38; 10 s at 30000/1001 gives 299.7, so 300; 12 s at 25 gives 300. Clip
  // i becomes masterclip-(i+1) and file-(i+1), whichever bin it lands in.
  std::vector<FootageClip> clips = {
      make("/w/short.mp4", "Footage", 1.5, 25, 1, true, 640, 360, 2),
      make("/w/Cam A/Rings & [1]{x}#%.mov", "Cam A", 10.0, 30000, 1001, true, 1920, 1080, 2),
      make("/w/Sound/zoom\\1.wav", "Sound", 12.0, 25, 1, false, 0, 0, 1),
  };
  std::vector<footage::Moment> moments = {{"Ceremony", {1, 2}, 1}};
  // One list per moment, one entry per clip in the moment's order: offset in seconds, confidence,
  // placement. The expected start 370 is 12.34 s at 30000/1001, about 369.83, rounded; the end 730
  // adds 12 s at that rate, about 359.64, rounded to 360.
  std::vector<std::vector<ClipSync>> syncs = {{{0, 99, Placement::Reference}, {12.34, 3, Placement::Sound}}};
  // The last argument lists clip 0, which is in no moment and shows up under the Set aside bin;
  // the title's &, < and > are escaped while its quotes stay.
  std::string doc = footage::project_document("Rings & Vows <2024> \"A\"", clips, moments, syncs, {0});

  const std::string r30 = "<rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>";
  const std::string r25 = "<rate><timebase>25</timebase><ntsc>FALSE</ntsc></rate>";
  const std::string src = "<sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack>";
  // The sequence duration 729 is the whole span, 12.34 + 12 = 24.34 s at 30000/1001, about 729.47,
  // rounded, so it differs from the last end of 730. The sequence takes the camera's rate and
  // size, the recorder clip has no video element, its in and out count its own 25 fps frames, and
  // addresses percent-encode space, &, brackets, braces, #, % and the backslash.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n"
      "<xmeml version=\"5\"><project><name>Rings &amp; Vows &lt;2024&gt; \"A\"</name><children>"
      "<bin><name>Ceremony</name><children><bin><name>Moment 1</name><children>"
      "<clip id=\"masterclip-2\"><name>Rings &amp; [1]{x}#%.mov</name><duration>300</duration>" + r30 +
      "<file id=\"file-2\"><name>Rings &amp; [1]{x}#%.mov</name>"
      "<pathurl>file://localhost/w/Cam%20A/Rings%20%26%20%5B1%5D%7Bx%7D%23%25.mov</pathurl>" + r30 +
      "<duration>300</duration><media><video><samplecharacteristics><width>1920</width><height>1080</height>"
      "</samplecharacteristics></video><audio><channelcount>2</channelcount></audio></media></file></clip>"
      "<clip id=\"masterclip-3\"><name>zoom\\1.wav</name><duration>300</duration>" + r25 +
      "<file id=\"file-3\"><name>zoom\\1.wav</name><pathurl>file://localhost/w/Sound/zoom%5C1.wav</pathurl>" + r25 +
      "<duration>300</duration><media><audio><channelcount>1</channelcount></audio></media></file></clip>"
      "<sequence id=\"sequence-1\"><name>Ceremony \xC2\xB7 Moment 1 (synced)</name><duration>729</duration>" + r30 +
      "<media><video><format><samplecharacteristics>" + r30 +
      "<width>1920</width><height>1080</height></samplecharacteristics></format>"
      "<track><clipitem id=\"clipitem-1-1\"><name>Rings &amp; [1]{x}#%.mov</name><duration>300</duration>" + r30 +
      "<start>0</start><end>300</end><in>0</in><out>300</out><file id=\"file-2\"/></clipitem></track></video>"
      "<audio><track><clipitem id=\"clipitem-1-2\"><name>Rings &amp; [1]{x}#%.mov</name><duration>300</duration>" +
      r30 + "<start>0</start><end>300</end><in>0</in><out>300</out><file id=\"file-2\"/>" + src +
      "</clipitem></track><track><clipitem id=\"clipitem-1-3\"><name>zoom\\1.wav</name><duration>300</duration>" +
      r25 + "<start>370</start><end>730</end><in>0</in><out>300</out><file id=\"file-3\"/>" + src +
      "</clipitem></track></audio></media></sequence></children></bin></children></bin>"
      "<bin><name>Set aside</name><children><clip id=\"masterclip-1\"><name>short.mp4</name><duration>38</duration>" +
      r25 + "<file id=\"file-1\"><name>short.mp4</name><pathurl>file://localhost/w/short.mp4</pathurl>" + r25 +
      "<duration>38</duration><media><video><samplecharacteristics><width>640</width><height>360</height>"
      "</samplecharacteristics></video><audio><channelcount>2</channelcount></audio></media></file></clip>"
      "</children></bin></children></project></xmeml>\n";
  EXPECT_EQ(doc, expected);

  support::TempDir dir("footage-project-");
  std::string path = (dir / "Rings.xml").string();
  ASSERT_TRUE(footage::write_project(path, "Rings & Vows <2024> \"A\"", clips, moments, syncs, {0}).ok());
  EXPECT_EQ(support::read_file(path), expected);
  EXPECT_TRUE(xmllint_accepts(path));

  // Never replaced: the existing file stays untouched.
  auto again = footage::write_project(path, "other", clips, moments, syncs, {0});
  ASSERT_FALSE(again.ok());
  // The error names the path and carries the operating system's message and number for a file that
  // already exists.
  EXPECT_EQ(again.error().text(), "could not create " + path + ": File exists (os error 17)");
  EXPECT_EQ(support::read_file(path), expected);
}

TEST(ProjectFile, SequencesTracksAndCounters) {
  // Moments in time order: Ceremony 1, Unsorted 1, Ceremony 2. Ceremony 1
  // has camera A with two video clips, camera B with one, and no sound.
  std::vector<FootageClip> clips = {
      make("/w/A/1.mp4", "A", 4, 25, 1, true, 1280, 720, 0), make("/w/B/1.mp4", "B", 4, 25, 1, true, 1280, 720, 0),
      make("/w/A/2.mp4", "A", 4, 25, 1, true, 1280, 720, 0), make("/w/R/1.wav", "R", 4, 25, 1, false, 0, 0, 2),
      make("/w/R/2.wav", "R", 4, 25, 1, false, 0, 0, 2),
  };
  // Sequence numbers follow this list, 1, 2, 3, while bins group moments by name, so the Ceremony
  // bin holds sequences 1 and 3 ahead of the Unsorted bin with sequence 2.
  std::vector<footage::Moment> moments = {
      {"Ceremony", {0, 1, 2}, 1}, {"Unsorted", {3}, 1}, {"Ceremony", {4}, 2}};
  // In the first moment clip 0 is the reference and clips 1 and 2 keep their clock offsets, 0 and
  // 5 s; each other moment has one reference clip.
  std::vector<std::vector<ClipSync>> syncs = {{{0, 99, Placement::Reference}, {0, 0, Placement::ClockOnly},
                                               {5, 0, Placement::ClockOnly}},
                                              {{0, 99, Placement::Reference}},
                                              {{0, 99, Placement::Reference}}};
  // The title holds a control byte and U+FFFE, neither allowed in XML; the empty last list gives
  // no set-aside bin.
  std::string doc = footage::project_document("T\x01itle\xEF\xBF\xBE", clips, moments, syncs, {});
  auto pos = [&](const std::string& s) { return doc.find(s); };
  // Sequence numbers follow time order, not the bins.
  EXPECT_LT(pos("sequence-1"), pos("sequence-3"));
  EXPECT_LT(pos("sequence-3"), pos("<bin><name>Unsorted</name>"));
  EXPECT_LT(pos("<bin><name>Unsorted</name>"), pos("sequence-2"));
  // Camera B's first video clipitem is number 3; no sound tracks at all.
  EXPECT_NE(pos("<clipitem id=\"clipitem-1-3\"><name>1.mp4</name>"), std::string::npos);
  // Camera A's two clips take numbers 1 and 2; clipitem-1-3 opening a track shows camera B gets a
  // track of its own.
  EXPECT_NE(pos("<track><clipitem id=\"clipitem-1-3\""), std::string::npos);
  // Every video clip here has 0 channels and the first moment has no sound clip, so its audio
  // element is empty.
  EXPECT_NE(pos("</video><audio></audio></media></sequence>"), std::string::npos);
  // A moment of sound only: 1 x 1 at 25, no video track.
  EXPECT_NE(pos("<width>1</width><height>1</height></samplecharacteristics></format></video>"), std::string::npos);
  // No set-aside bin; forbidden characters replaced.
  EXPECT_EQ(pos("Set aside"), std::string::npos);
  EXPECT_NE(pos("<name>T\xEF\xBF\xBDitle\xEF\xBF\xBD</name>"), std::string::npos);

  support::TempDir dir("footage-project-");
  std::string path = (dir / "p.xml").string();
  ASSERT_TRUE(footage::write_project(path, "T\x01itle\xEF\xBF\xBE", clips, moments, syncs, {}).ok());
  EXPECT_TRUE(xmllint_accepts(path));
}

TEST(ProjectFile, RatesRoundingAndAddresses) {
  struct RateCase {
    double rate;
    const char* text;
  } rates[] = {
      {25.0, "<rate><timebase>25</timebase><ntsc>FALSE</ntsc></rate>"},
      {30000.0 / 1001, "<rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>"},
      {24000.0 / 1001, "<rate><timebase>24</timebase><ntsc>TRUE</ntsc></rate>"},
      {24.0, "<rate><timebase>24</timebase><ntsc>FALSE</ntsc></rate>"},
      {50.0, "<rate><timebase>50</timebase><ntsc>FALSE</ntsc></rate>"},
      {60000.0 / 1001, "<rate><timebase>60</timebase><ntsc>TRUE</ntsc></rate>"},
      {0.2, "<rate><timebase>1</timebase><ntsc>FALSE</ntsc></rate>"},
      {std::nan(""), "<rate><timebase>1</timebase><ntsc>FALSE</ntsc></rate>"},
      {1e12, "<rate><timebase>4294967295</timebase><ntsc>FALSE</ntsc></rate>"},
  };
  // Rates near a whole number times 1000/1001 give that number with ntsc TRUE; 0.2 and NaN both
  // give timebase 1, and 1e12 is capped at the largest 32-bit unsigned value.
  for (const auto& c : rates) EXPECT_EQ(footage::rate_element(c.rate), c.text) << c.rate;

  // Halves round away from zero, 308.5 to 309 and -2.5 to -3; NaN gives 0 and values beyond the
  // 64-bit range clamp to its limits.
  EXPECT_EQ(footage::nearest(308.5), 309);
  EXPECT_EQ(footage::nearest(-2.5), -3);
  EXPECT_EQ(footage::nearest(299.7), 300);
  EXPECT_EQ(footage::nearest(std::nan("")), 0);
  EXPECT_EQ(footage::nearest(1e300), INT64_MAX);
  EXPECT_EQ(footage::nearest(-1e300), INT64_MIN);

  // Bytes outside the kept set become % and two capital hex digits, so the two UTF-8 bytes of é
  // give %C3%A9 and an invalid byte FF gives %FF; ~ _ - . : and / stay, a relative path gains a
  // leading slash.
  EXPECT_EQ(footage::path_address("/w/Café/a b.mp4"), "file://localhost/w/Caf%C3%A9/a%20b.mp4");
  EXPECT_EQ(footage::path_address("rel/x~y_z-1.2:3"), "file://localhost/rel/x~y_z-1.2:3");
  EXPECT_EQ(footage::path_address("/a\xFF\\b"), "file://localhost/a%FF%5Cb");
  EXPECT_EQ(footage::path_address(""), "file://localhost/");

  // Only &, < and > are escaped and existing entities are escaped again; tab, newline and carriage
  // return stay, other control bytes and the invalid byte FF become U+FFFD, while 0x7f passes
  // through.
  EXPECT_EQ(footage::xml_escape("a&<>\"'b"), "a&amp;&lt;&gt;\"'b");
  EXPECT_EQ(footage::xml_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(footage::xml_escape("\t\n\r\x1f\x7f\xFF"), "\t\n\r\xEF\xBF\xBD\x7f\xEF\xBF\xBD");
}
