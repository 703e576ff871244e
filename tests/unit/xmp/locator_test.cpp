/*
 * Tests the text-level rating locator for XMP sidecars and the functions built on it.
 * locate_rating finds either a rating's value span or a place to insert one. raised_sidecar_text
 * edits the text at that place, and the checked_ variants add an XML parser gate that refuses
 * texts the locator misreads. Table tests pin which texts are Rated, Unrated or Unsafe, and gate
 * tests show texts the locator accepts but the checked calls refuse. File tests check
 * read_sidecar's limits and round trips through the exiftool and exiv2 command-line tools, which
 * the tests run and need to succeed.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/xmp/sidecar.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/xmp/tools.hpp"

namespace uc::xmp {
namespace {

namespace stdfs = std::filesystem;

// The xmp namespace name. Table cases also put it in values, comments, other declarations and the
// text's start, and expect those texts to be Unsafe.
const std::string NS = "http://ns.adobe.com/xap/1.0/";
// Declaration binding the xmp prefix to NS, written as it sits inside a start tag; callers add the
// separating space before it.
const std::string DECL = "xmlns:xmp=\"" + NS + "\"";
// Wraps inner in x:xmpmeta and rdf:RDF with the RDF namespace bound, so the gate cases are whole
// XMP packets apart from what inner adds.
std::string wrap(const std::string& inner) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
         inner + "</rdf:RDF></x:xmpmeta>";
}

// One row of the locate_rating table: a label printed on failure, the input text and the expected
// kind; value and value_text are compared only in Rated rows.
struct LocateCase {
  std::string what;
  std::string text;
  RatingLocation::Kind kind;
  int value = 0;             // Rated
  std::string value_text;    // Rated: the untrimmed value text
};

// Values from -1 to 5 are Rated, with an optional sign, leading zeros and surrounding blanks
// allowed; 6, -2, 300, a fraction, a lone sign, a letter and an empty value are Unsafe. A second
// rating, an element with an attribute or a blank in its tag, and a namespace name outside its one
// declaration are Unsafe too. Names that merely contain xmp:Rating leave the text Unrated.
TEST(LocateRating, Table) {
  using K = RatingLocation;
  // Start of a description tag, ending in a space so a declaration or attribute can follow
  // directly.
  const std::string d = "<rdf:Description rdf:about=\"\" ";
  const LocateCase cases[] = {
      {"new sidecar", new_sidecar_text(3), K::Rated, 3, "3"},
      {"attribute, single quotes, blanks", "<rdf:Description xmlns:xmp='" + NS + "' xmp:Rating = ' +03 '/>", K::Rated, 3,
       " +03 "},
      {"element", d + DECL + "><xmp:Rating>2</xmp:Rating></rdf:Description>", K::Rated, 2, "2"},
      {"element with blanks", d + DECL + "><xmp:Rating>\n 4 \n</xmp:Rating></rdf:Description>", K::Rated, 4,
       "\n 4 \n"},
      {"minus one", d + DECL + " xmp:Rating=\"-1\"/>", K::Rated, -1, "-1"},
      {"zero", d + DECL + " xmp:Rating=\"0\"/>", K::Rated, 0, "0"},
      {"leading zeros", d + DECL + " xmp:Rating=\"005\"/>", K::Rated, 5, "005"},
      {"six", d + DECL + " xmp:Rating=\"6\"/>", K::Unsafe, 0, ""},
      {"minus two", d + DECL + " xmp:Rating=\"-2\"/>", K::Unsafe, 0, ""},
      {"fraction", d + DECL + " xmp:Rating=\"5.0\"/>", K::Unsafe, 0, ""},
      {"lone sign", d + DECL + " xmp:Rating=\"+\"/>", K::Unsafe, 0, ""},
      {"letter", d + DECL + " xmp:Rating=\"a\"/>", K::Unsafe, 0, ""},
      {"empty", d + DECL + " xmp:Rating=\"\"/>", K::Unsafe, 0, ""},
      {"overflow", d + DECL + " xmp:Rating=\"300\"/>", K::Unsafe, 0, ""},
      {"no closing quote", d + DECL + " xmp:Rating=\"3/>", K::Unsafe, 0, ""},
      {"no equals", d + DECL + " xmp:Rating \"3\"/>", K::Unsafe, 0, ""},
      {"two attributes", d + DECL + " xmp:Rating=\"3\" xmp:Rating=\"3\"/>", K::Unsafe, 0, ""},
      {"attribute and element", d + DECL + " xmp:Rating=\"3\"><xmp:Rating>3</xmp:Rating></rdf:Description>",
       K::Unsafe, 0, ""},
      {"element with attribute", d + DECL + "><xmp:Rating a=\"1\">3</xmp:Rating></rdf:Description>", K::Unsafe, 0, ""},
      {"element with blank", d + DECL + "><xmp:Rating >3</xmp:Rating></rdf:Description>", K::Unsafe, 0, ""},
      {"element not closed", d + DECL + "><xmp:Rating>3</rdf:Description>", K::Unsafe, 0, ""},
      {"longer name", d + DECL + " xmp:RatingPercent=\"50\"/>", K::Unrated, 0, ""},
      {"name ending in xmp:Rating", d + DECL + " axmp:Rating=\"3\"/>", K::Unrated, 0, ""},
      {"xmpMM prefix", d + DECL + " xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" xmp:Rating=\"3\"/>", K::Unsafe, 0, ""},
      {"namespace that extends the xmp one", d + "xmlns:mm=\"" + NS + "mm/\"/>", K::Unsafe, 0, ""},
      {"namespace name in a value", d + "dc:source=\"" + NS + "\"/>", K::Unsafe, 0, ""},
      {"namespace name in a comment", "<!-- " + NS + " -->" + d + "/>", K::Unsafe, 0, ""},
      {"namespace at the start", NS + d + "/>", K::Unsafe, 0, ""},
      {"xmlns:xmp of another value", d + "xmlns:xmp=\"http://example.com/\"/>", K::Unsafe, 0, ""},
      {"no description", "<x:xmpmeta/>", K::Unsafe, 0, ""},
      {"description not closed", "<rdf:Description rdf:about=\"", K::Unsafe, 0, ""},
      {"< inside the start tag", "<rdf:Description a=\"1\" <b>", K::Unsafe, 0, ""},
      {"> inside a quoted value", "<rdf:Description a=\"x>y\">", K::Unrated, 0, ""},
      {"longer element name first", "<rdf:DescriptionX/><rdf:Description>", K::Unrated, 0, ""},
  };
  // Each row is checked on its own, and a failure prints the row's label rather than stopping the
  // loop.
  for (const auto& c : cases) {
    const RatingLocation loc = locate_rating(c.text);
    EXPECT_EQ(loc.kind, c.kind) << c.what;
    // Offsets mean something only for a Rated result, so a kind mismatch, already reported above,
    // skips these checks.
    if (c.kind == K::Rated && loc.kind == K::Rated) {
      EXPECT_EQ(loc.value, c.value) << c.what;
      // value_start and value_end are byte offsets into the input. For the single-quoted row they
      // span " +03 " (five bytes) while value is 3, so a raise replaces the sign and blanks as
      // well.
      EXPECT_EQ(c.text.substr(loc.value_start, loc.value_end - loc.value_start), c.value_text) << c.what;
    }
  }
}

// For an unrated description, insert_at is the offset of the tag's closing '>' or '/>', and
// has_xmp_namespace says whether the tag declares the xmp prefix.
TEST(LocateRating, UnratedPlaces) {
  const std::string a = "<rdf:Description rdf:about=\"\">";
  RatingLocation loc = locate_rating(a);
  ASSERT_EQ(loc.kind, RatingLocation::Unrated);
  // a ends in '>', so size()-1 is the offset of that '>'.
  EXPECT_EQ(loc.insert_at, a.size() - 1);
  EXPECT_FALSE(loc.has_xmp_namespace);
  const std::string b = "<rdf:Description rdf:about=\"\" " + DECL + "\n   />";
  loc = locate_rating(b);
  ASSERT_EQ(loc.kind, RatingLocation::Unrated);
  // b ends in "\n   />", so size()-2 is the '/' after the blanks; text inserted there keeps the
  // newline and blanks before it.
  EXPECT_EQ(loc.insert_at, b.size() - 2);
  EXPECT_TRUE(loc.has_xmp_namespace);
}

// Offsets count the input as given, including a leading three-byte byte order mark, so they index
// the original text rather than a stripped copy.
TEST(LocateRating, AByteOrderMarkShiftsTheOffsets) {
  const std::string plain = "<rdf:Description " + DECL + " xmp:Rating=\"2\"/>";
  const RatingLocation a = locate_rating(plain);
  const RatingLocation b = locate_rating("\xEF\xBB\xBF" + plain);
  ASSERT_EQ(a.kind, RatingLocation::Rated);
  ASSERT_EQ(b.kind, RatingLocation::Rated);
  EXPECT_EQ(b.value_start, a.value_start + 3);
  EXPECT_EQ(b.value_end, a.value_end + 3);
}

// An existing rating has only its value bytes replaced, keeping the quote style and the blanks
// around '='. Otherwise an attribute is inserted, preceded by the xmp declaration when the tag
// lacks one. A current rating at or above the requested one gives already_rated with no text; -1
// counts as below one star.
TEST(RaisedSidecarText, Table) {
  struct Case {
    std::string what, text;
    int rating;
    std::optional<std::string> result;  // nullopt: already rated
  };
  const Case cases[] = {
      {"no namespace yet", "<rdf:Description rdf:about=\"\">", 4,
       "<rdf:Description rdf:about=\"\" " + DECL + " xmp:Rating=\"4\">"},
      {"namespace and blanks before />", "<rdf:Description " + DECL + "\n   />", 3,
       "<rdf:Description " + DECL + "\n   xmp:Rating=\"3\"/>"},
      {"namespace, > right after a quote", "<rdf:Description " + DECL + ">", 2,
       "<rdf:Description " + DECL + " xmp:Rating=\"2\">"},
      {"attribute with blanks", "<rdf:Description " + DECL + " xmp:Rating=\" 2 \"/>", 4,
       "<rdf:Description " + DECL + " xmp:Rating=\"4\"/>"},
      {"single quotes and a sign", "<rdf:Description xmlns:xmp='" + NS + "' xmp:Rating = ' +03 '/>", 4,
       "<rdf:Description xmlns:xmp='" + NS + "' xmp:Rating = '4'/>"},
      {"element", "<rdf:Description " + DECL + "><xmp:Rating>2</xmp:Rating></rdf:Description>", 4,
       "<rdf:Description " + DECL + "><xmp:Rating>4</xmp:Rating></rdf:Description>"},
      {"minus one", "<rdf:Description " + DECL + " xmp:Rating=\"-1\"/>", 1,
       "<rdf:Description " + DECL + " xmp:Rating=\"1\"/>"},
      {"five raised to five", "<rdf:Description " + DECL + " xmp:Rating=\"5\"/>", 5, std::nullopt},
      {"four raised to two", "<rdf:Description " + DECL + " xmp:Rating=\"4\"/>", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rating parameter is a byte, so the table's int is narrowed; all rows hold 1 to 5.
    auto r = raised_sidecar_text(c.text, static_cast<uint8_t>(c.rating));
    // Every row is expected to succeed; on failure the error text shows which refusal was hit.
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    if (c.result) {
      EXPECT_FALSE(r->already_rated) << c.what;
      EXPECT_EQ(r->text, *c.result) << c.what;
    } else {
      EXPECT_TRUE(r->already_rated) << c.what;
    }
  }
  // "<x/>" has no rdf:Description, so the locator reads it as Unsafe and the raise returns the
  // refusal instead of a result.
  auto unsafe = raised_sidecar_text("<x/>", 3);
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().text(), "The sidecar is not in a form Tarvix can change safely.");
}

// The new sidecar is a fixed seven-line packet whose only variable part is the rating.
TEST(NewSidecarText, TheSevenLines) {
  EXPECT_EQ(new_sidecar_text(3),
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Tarvix\">\n"
            " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
            "  <rdf:Description rdf:about=\"\"\n"
            "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
            "   xmp:Rating=\"3\"/>\n"
            " </rdf:RDF>\n"
            "</x:xmpmeta>\n");
  for (int r = 1; r <= 5; ++r) {
    // Each rating from 1 to 5 must pass the parser gate and read back unchanged; *back is the
    // optional rating compared with r.
    auto back = checked_sidecar_rating(new_sidecar_text(static_cast<uint8_t>(r)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
  }
}

// Texts the locator reads as safe but an XML parser reads otherwise.
TEST(SidecarGate, Traps) {
  // An open description start tag with the xmp declaration; each trap closes it in its own way.
  const std::string desc = "<rdf:Description rdf:about=\"\" " + DECL;
  struct Case {
    std::string what, text;
  };
  // The locator sees a usable rating or place in each trap, but the XML says otherwise: a rating
  // inside a comment or a text node, an unbound xmp prefix, CDATA, a DOCTYPE with an entity, a
  // missing end tag, or a second root element.
  const Case traps[] = {
      {"a rating in a comment", wrap("<!-- xmp:Rating=\"5\" -->" + desc + "/>")},
      {"a caption quoting a rating",
       wrap(desc + " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:description>xmp:Rating=\"1\"</dc:description>"
                   "</rdf:Description>")},
      {"an unbound xmp prefix", wrap("<rdf:Description rdf:about=\"\" xmp:Rating=\"3\"/>")},
      {"CDATA", wrap(desc + "><![CDATA[x]]><xmp:Rating>3</xmp:Rating></rdf:Description>")},
      {"a DOCTYPE", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + wrap(desc + " xmp:Rating=\"3\"/>")},
      {"not well-formed", wrap(desc + " xmp:Rating=\"3\">")},
      {"an attribute the parser reads differently",
       wrap(desc + " xmp:Rating=\"3\"/>") + "<extra/>"},  // two roots
  };
  // The locator alone would go ahead, while both checked calls refuse, the reader with the fixed
  // message; this shows the parser gate catches these cases.
  for (const auto& t : traps) {
    EXPECT_NE(locate_rating(t.text).kind, RatingLocation::Unsafe) << t.what;
    auto r = checked_sidecar_rating(t.text);
    ASSERT_FALSE(r.ok()) << t.what;
    EXPECT_EQ(r.error().text(), "The sidecar is not in a form Tarvix can change safely.") << t.what;
    auto raised = checked_raised_sidecar_text(t.text, 5);
    EXPECT_FALSE(raised.ok()) << t.what;
  }
  // Processing instructions, an XML declaration and a byte order mark are fine.
  const std::string fine = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><?xpacket begin=\"\"?>" +
                           wrap(desc + " xmp:Rating=\" 2 \"/>") + "<?xpacket end=\"w\"?>";
  // The raise replaces " 2 " with "4", and the raised text passes the gate again when read back.
  auto ok = checked_raised_sidecar_text(fine, 4);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(checked_sidecar_rating(ok->text).value(), 4);
}

// Ratings where readers of XMP do not look for the photo's own rating: the
// locator finds a place, but a reader reads no rating there, before or
// after an unchecked raise (exiv2 goes by the prefix "rdf" alone and reads
// what exiftool does not; exiftool takes a description outside rdf:RDF that
// exiv2 passes over). Such a sidecar is never counted as rated or raised.
TEST(SidecarGate, RatingsNoReaderSeesAreUnsafe) {
  const std::string rdf_ns = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
  const std::string dc = "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
  // Binds the rdf prefix to an unrelated namespace, so the element names look like RDF but a
  // namespace-aware reader sees other names.
  auto other_rdf = [](const std::string& inner) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://example.com/not-rdf#\">" + inner +
           "</rdf:RDF></x:xmpmeta>";
  };
  // kind is what the locator reports; each flag marks a tool that reads no rating from the file,
  // either before or after an unchecked raise.
  struct Case {
    std::string what, text;
    RatingLocation::Kind kind;
    bool exiftool_blind, exiv2_blind;  // reads no rating, before or after
  };
  // The nested rdf:li attribute and the element inside dc:source are Rated to the locator, yet
  // neither tool sees them. The rebound rdf prefix hides the rating from exiftool only. A
  // description outside rdf:RDF hides it from exiv2 only, and a description nested in a property
  // hides it from both.
  const Case cases[] = {
      {"on a nested rdf:li",
       wrap("<rdf:Description rdf:about=\"\" " + DECL + " " + dc +
            "><dc:subject><rdf:Bag><rdf:li xmp:Rating=\"1\">x</rdf:li></rdf:Bag></dc:subject></rdf:Description>"),
       RatingLocation::Rated, true, true},
      {"an element inside another property",
       wrap("<rdf:Description rdf:about=\"\" " + DECL + " " + dc +
            "><dc:source><xmp:Rating>1</xmp:Rating></dc:source></rdf:Description>"),
       RatingLocation::Rated, true, true},
      {"rdf bound to another namespace, rated",
       other_rdf("<rdf:Description rdf:about=\"\" " + DECL + " xmp:Rating=\"1\"/>"), RatingLocation::Rated, true,
       false},
      {"rdf bound to another namespace, unrated", other_rdf("<rdf:Description rdf:about=\"\" " + DECL + "/>"),
       RatingLocation::Unrated, true, false},
      {"a description outside rdf:RDF",
       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:Description xmlns:rdf=\"" + rdf_ns + "\" rdf:about=\"\" " + DECL +
           "/></x:xmpmeta>",
       RatingLocation::Unrated, false, true},
      {"a description nested in a property",
       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" + rdf_ns + "\"><dc:x " + dc +
           "><rdf:Description rdf:about=\"\" " + DECL + "/></dc:x></rdf:RDF></x:xmpmeta>",
       RatingLocation::Unrated, true, true},
  };
  support::TempDir dir("gate-readers-");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The locator and a well-formedness check both accept these texts, so only the gate's reading
    // of the structure can refuse them.
    ASSERT_EQ(locate_rating(c.text).kind, c.kind);
    ASSERT_TRUE(is_well_formed_xml(c.text));
    // The same two paths are rewritten for each case, so each tool call reads the current case's
    // files.
    const std::string before = (dir / "before.xmp").string(), after = (dir / "after.xmp").string();
    support::write_file(before, c.text);
    // The unchecked raise succeeds on every case; this is why the checked calls below must refuse.
    auto unchecked = raised_sidecar_text(c.text, 5);
    ASSERT_TRUE(unchecked.ok());
    support::write_file(after, unchecked->text);
    if (c.exiftool_blind) {
      // An empty string means the tool reported no rating.
      EXPECT_EQ(xmptest::exiftool_rating(before), "");
      EXPECT_EQ(xmptest::exiftool_rating(after), "");
    }
    if (c.exiv2_blind) {
      EXPECT_EQ(xmptest::exiv2_rating(before), "");
      EXPECT_EQ(xmptest::exiv2_rating(after), "");
    }

    // Both checked calls refuse every case with the same message, whether the locator found Rated
    // or Unrated.
    auto current = checked_sidecar_rating(c.text);
    ASSERT_FALSE(current.ok());
    EXPECT_EQ(current.error().text(), "The sidecar is not in a form Tarvix can change safely.");
    auto raised = checked_raised_sidecar_text(c.text, 5);
    ASSERT_FALSE(raised.ok());
    EXPECT_EQ(raised.error().text(), "The sidecar is not in a form Tarvix can change safely.");
  }
}

// The locator's place for a new rating can lie inside a processing
// instruction, where the insertion breaks the XML: the text is refused
// already as it is read (the place is no rdf:Description's start tag), and
// the check after the raise would refuse the new text too.
TEST(SidecarGate, ARaiseThatWouldBreakTheXmlIsRefused) {
  // The processing instruction holds a description-like start tag that the locator finds first and
  // reports as Unrated, with its insert point inside the instruction.
  const std::string text = "<?pi <rdf:Description rdf:about=\"\"?>" + wrap("<rdf:Description rdf:about=\"\"/>");
  ASSERT_EQ(locate_rating(text).kind, RatingLocation::Unrated);
  EXPECT_FALSE(checked_sidecar_rating(text).ok());
  auto plain = raised_sidecar_text(text, 3);
  ASSERT_TRUE(plain.ok());
  // Text inserted at that place leaves the document not well formed.
  EXPECT_FALSE(is_well_formed_xml(plain->text));
  auto checked = checked_raised_sidecar_text(text, 3);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().text(), "The sidecar is not in a form Tarvix can change safely.");
}

// Gives each test a fresh temporary folder; at() builds a path inside it.
class SidecarFiles : public ::testing::Test {
 protected:
  support::TempDir dir{"sidecar-"};
  std::string at(const std::string& name) { return (dir / name).string(); }
};

// A regular file of exactly kMaxSidecarBytes bytes is read. One byte more, a symbolic link (even
// to the accepted file), a folder and a FIFO are all refused with one message.
TEST_F(SidecarFiles, ReadLimits) {
  support::write_file(at("exact.xmp"), std::string(kMaxSidecarBytes, 'a'));
  EXPECT_TRUE(read_sidecar(at("exact.xmp")).ok());
  support::write_file(at("big.xmp"), std::string(kMaxSidecarBytes + 1, 'a'));
  stdfs::create_symlink(at("exact.xmp"), at("link.xmp"));
  stdfs::create_directory(at("folder.xmp"));
  // The assert makes sure a FIFO really exists, so the loop tests it rather than a missing file.
  ASSERT_EQ(::mkfifo(at("fifo.xmp").c_str(), 0644), 0);  // must not hang
  for (const char* n : {"big.xmp", "link.xmp", "folder.xmp", "fifo.xmp"}) {
    auto r = read_sidecar(at(n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().text(), "The sidecar is not an ordinary small file.") << n;
  }
  auto missing = read_sidecar(at("none.xmp"));
  // A missing file passes on the OS error text with errno 2, not the ordinary-file message.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  // "caf" followed by a byte the reader refuses as not plain text. message() is the outer text,
  // and chain() holds it and one cause.
  support::write_file(at("latin1.xmp"), "caf\xE9");
  auto latin = read_sidecar(at("latin1.xmp"));
  ASSERT_FALSE(latin.ok());
  EXPECT_EQ(latin.error().message(), "The sidecar is not plain text.");
  EXPECT_EQ(latin.error().chain().size(), 2u);
  support::write_file(at("bom.xmp"), "\xEF\xBB\xBFx");
  // A leading byte order mark is kept in the returned text, so later offsets count it.
  EXPECT_EQ(read_sidecar(at("bom.xmp")).value(), "\xEF\xBB\xBFx");
}

// Sidecars written by other programs, raised, then read back by them; only
// the rating's pieces may differ.
TEST_F(SidecarFiles, FixturesOfOtherProgramsRaisedAndReadBack) {
  using xmptest::run_tool;
  // exiftool: the element form, and several rdf:Description elements.
  ASSERT_EQ(run_tool({"exiftool", "-q", "-xmp-xmp:Rating=2", at("element.xmp")}).status, 0);
  // Per the comment above, exiftool writes several rdf:Description elements here; the rating sits
  // in one of them.
  ASSERT_EQ(run_tool({"exiftool", "-q", "-xmp-dc:title=Hi", "-xmp-xmp:Rating=1", "-xmp-xmp:CreatorTool=Cam",
                      at("several.xmp")})
                .status,
            0);
  // Title only, so this exiftool sidecar reads back as unrated.
  ASSERT_EQ(run_tool({"exiftool", "-q", "-xmp-dc:title=Hi", at("unrated-exiftool.xmp")}).status, 0);
  // exiv2: the attribute form, from a seed it fills in.
  const std::string seed = wrap("<rdf:Description rdf:about=\"\"/>");
  support::write_file(at("attribute.xmp"), seed);
  // exiv2 fills the seed with a rating in attribute form plus a title.
  ASSERT_EQ(run_tool({"exiv2", "-M", "set Xmp.xmp.Rating 3", "-M", "set Xmp.dc.title Hi", at("attribute.xmp")}).status,
            0);
  support::write_file(at("unrated-exiv2.xmp"), seed);
  // The same seed gets only a title, giving an exiv2 sidecar with no rating.
  ASSERT_EQ(run_tool({"exiv2", "-M", "set Xmp.dc.title Hi", at("unrated-exiv2.xmp")}).status, 0);
  // The namespace declared on rdf:RDF, not on the description.
  support::write_file(at("on-rdf.xmp"),
                      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/"
                      "22-rdf-syntax-ns#\" " + DECL + ">\n <rdf:Description rdf:about=\"\"/>\n</rdf:RDF></x:xmpmeta>\n");

  // before is the rating checked_sidecar_rating returns for the fixture, or nullopt for the
  // unrated ones.
  struct Case {
    std::string file;
    std::optional<int> before;
  };
  const Case cases[] = {{"element.xmp", 2},        {"several.xmp", 1},      {"unrated-exiftool.xmp", std::nullopt},
                        {"attribute.xmp", 3},      {"unrated-exiv2.xmp", std::nullopt}, {"on-rdf.xmp", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = read_sidecar(at(c.file)).value();
    auto current = checked_sidecar_rating(text);
    ASSERT_TRUE(current.ok()) << text;
    // The result holds an optional rating: ok() says the gate passed, has_value() says rated or
    // unrated.
    EXPECT_EQ(current->has_value(), c.before.has_value());
    if (c.before) {
      EXPECT_EQ(**current, *c.before);
    }
    // The location is taken from the same text so the expected output can be rebuilt byte for byte
    // below.
    const RatingLocation loc = locate_rating(text);
    auto raised = checked_raised_sidecar_text(text, 5);
    ASSERT_TRUE(raised.ok());
    // Every fixture is below five stars, so each raise produces new text.
    ASSERT_FALSE(raised->already_rated);
    const std::string& out = raised->text;
    // Byte comparison: the text around the rating's value, or around the
    // inserted pieces, is unchanged.
    if (loc.kind == RatingLocation::Rated) {
      // Rated: only the value span is replaced; for attribute.xmp the "3" becomes "5" and every
      // other byte matches.
      EXPECT_EQ(out, text.substr(0, loc.value_start) + "5" + text.substr(loc.value_end));
    } else {
      // Mirrors the insertion rule. A space is added only when the byte before insert_at is not a
      // space or newline, then the declaration if the tag lacks it, then the attribute.
      std::string pieces = text[loc.insert_at - 1] == ' ' || text[loc.insert_at - 1] == '\n' ? "" : " ";
      if (!loc.has_xmp_namespace) pieces += DECL + " ";
      pieces += "xmp:Rating=\"5\"";
      EXPECT_EQ(out, text.substr(0, loc.insert_at) + pieces + text.substr(loc.insert_at));
    }
    support::write_file(at("raised-" + c.file), out);
    // Both tools must read the new rating from each raised file.
    EXPECT_EQ(xmptest::exiftool_rating(at("raised-" + c.file)), "5");
    EXPECT_EQ(xmptest::exiv2_rating(at("raised-" + c.file)), "5");
  }
  // A new sidecar reads back the same way.
  support::write_file(at("new.xmp"), new_sidecar_text(4));
  // The seven-line packet is read as rated by both tools.
  EXPECT_EQ(xmptest::exiftool_rating(at("new.xmp")), "4");
  EXPECT_EQ(xmptest::exiv2_rating(at("new.xmp")), "4");
}

}  // namespace
}  // namespace uc::xmp
