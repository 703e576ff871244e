// XMP sidecar ratings as text: reading a sidecar under strict limits,
// finding where its xmp:Rating lives, raising it, and the text of a new
// sidecar. Only a narrow set of shapes is accepted; every other one is
// "The sidecar is not in a form Tarvix can change safely." and is never
// written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/dir.hpp"
#include "common/error.hpp"

namespace uc::xmp {

inline constexpr std::string_view kXmpNamespace = "http://ns.adobe.com/xap/1.0/";
inline constexpr size_t kMaxSidecarBytes = 2'097'152;

inline constexpr const char* kUnsafeSidecar = "The sidecar is not in a form Tarvix can change safely.";
inline constexpr const char* kNotOrdinaryFile = "The sidecar is not an ordinary small file.";
inline constexpr const char* kNotPlainText = "The sidecar is not plain text.";

struct RatingLocation {
  enum Kind { Rated, Unrated, Unsafe } kind = Unsafe;
  int8_t value = 0;       // Rated: -1 to 5
  size_t value_start = 0;  // Rated: the untrimmed value text, end exclusive
  size_t value_end = 0;
  size_t insert_at = 0;             // Unrated: where a rating attribute goes
  bool has_xmp_namespace = false;   // Unrated: the start tag declares xmlns:xmp
};

// The file's text: a regular file (no link followed, no FIFO or device) of
// at most 2 MiB, valid UTF-8. A byte order mark stays part of the text.
Result<std::string> read_sidecar(const std::string& path);
// The same for the file `name` of an opened folder.
Result<std::string> read_sidecar(const fs::Dir& folder, std::string_view name);

RatingLocation locate_rating(std::string_view text);

// The rating (absent when there is none), or kUnsafeSidecar.
Result<std::optional<int8_t>> sidecar_rating(std::string_view text);

struct Raised {
  bool already_rated = false;  // nothing to write
  std::string text;            // the new text otherwise
};
// The text with its rating raised to `rating` (1 to 5); never lowers one.
Result<Raised> raised_sidecar_text(std::string_view text, uint8_t rating);

// The seven lines of a new sidecar.
std::string new_sidecar_text(uint8_t rating);

// The second opinion of an XML parser on a whole sidecar text: it must be
// namespace-well-formed XML without comments, CDATA sections or a DOCTYPE,
// and hold exactly the ratings the text locator found (one element or
// attribute xmp:Rating in the XMP namespace with the same trimmed value, or
// none when the locator found none). A rating counts only where readers of
// XMP take it from: as an attribute or a child element of an
// rdf:Description standing directly under rdf:RDF, both in the RDF
// namespace; the start tag an unrated text would get its rating in must be
// such an rdf:Description too. Fails with kUnsafeSidecar.
Status check_sidecar_form(std::string_view text, const RatingLocation& loc);

// Whether expat reads the text as namespace-well-formed XML (comments and
// the like allowed): what no edit of a sidecar may take away.
bool is_well_formed_xml(std::string_view text);

// sidecar_rating and raised_sidecar_text behind that check: the text read,
// and a raised text before it is written, must both pass it.
Result<std::optional<int8_t>> checked_sidecar_rating(std::string_view text);
Result<Raised> checked_raised_sidecar_text(std::string_view text, uint8_t rating);

}  // namespace uc::xmp
