// The XML parser's view of a sidecar, beside the text locator. The locator
// alone can be fooled (a comment holding a rating, a caption quoting one,
// an unbound prefix), so a text is changed only when expat reads it as
// namespace-well-formed XML whose ratings are exactly the locator's, each
// where a reader of XMP looks for the photo's own properties: an attribute
// or a child element of an rdf:Description that stands directly under
// rdf:RDF, both in the RDF namespace. A rating anywhere else (on a nested
// rdf:li, or under an "rdf" prefix bound to another namespace) is one that
// photo editors do not read, so raising it would count a pick that no one
// sees.
#include <expat.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "core/xmp/sidecar.hpp"

namespace uc::xmp {
namespace {

constexpr char kSep = '\x01';
constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

struct GateState {
  XML_Parser parser = nullptr;
  bool refused = false;      // a comment, CDATA, a DOCTYPE, or a rating holding markup
  std::vector<std::string> ratings;  // values found, in document order
  int in_rating = 0;         // depth inside a rating element (1 = directly)
  std::string value;
  // The open elements, outermost first: whether each is an rdf:Description
  // directly under rdf:RDF (`top`), and whether it is rdf:RDF itself.
  struct Open {
    bool rdf = false;
    bool top = false;
  };
  std::vector<Open> open;
  bool misplaced = false;  // a rating outside a top rdf:Description
  // Unrated texts: where the locator would insert, and what stands there.
  size_t insert_at = std::string::npos;
  bool insert_in_top = false;
};

std::string expanded(std::string_view ns, std::string_view local) {
  std::string out(ns);
  out += kSep;
  out += local;
  return out;
}

bool is_rating_name(const XML_Char* name) {
  static const std::string kName = expanded(kXmpNamespace, "Rating");
  return kName == name;
}

void refuse(GateState* s) {
  s->refused = true;
  XML_StopParser(s->parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  static const std::string kRdf = expanded(kRdfNamespace, "RDF");
  static const std::string kDescription = expanded(kRdfNamespace, "Description");
  auto* s = static_cast<GateState*>(data);
  if (s->in_rating) {
    refuse(s);  // markup inside a rating element
    return;
  }
  const bool parent_rdf = !s->open.empty() && s->open.back().rdf;
  const bool parent_top = !s->open.empty() && s->open.back().top;
  GateState::Open self;
  self.rdf = kRdf == name;
  self.top = parent_rdf && kDescription == name;
  for (size_t i = 0; atts[i]; i += 2) {
    if (!is_rating_name(atts[i])) continue;
    s->ratings.emplace_back(atts[i + 1]);
    if (!self.top) s->misplaced = true;
  }
  if (is_rating_name(name)) {
    s->in_rating = 1;
    s->value.clear();
    if (!parent_top) s->misplaced = true;
  }
  if (s->insert_at != std::string::npos) {
    const XML_Index at = XML_GetCurrentByteIndex(s->parser);
    const int len = XML_GetCurrentByteCount(s->parser);
    if (at >= 0 && static_cast<size_t>(at) <= s->insert_at && s->insert_at < static_cast<size_t>(at) + len)
      s->insert_in_top = self.top;
  }
  s->open.push_back(self);
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* s = static_cast<GateState*>(data);
  if (!s->open.empty()) s->open.pop_back();
  if (s->in_rating && is_rating_name(name)) {
    s->ratings.push_back(s->value);
    s->in_rating = 0;
  }
}

void XMLCALL on_text(void* data, const XML_Char* text, int len) {
  auto* s = static_cast<GateState*>(data);
  if (s->in_rating) s->value.append(text, static_cast<size_t>(len));
}

void XMLCALL on_comment(void* data, const XML_Char*) { refuse(static_cast<GateState*>(data)); }
void XMLCALL on_cdata(void* data) { refuse(static_cast<GateState*>(data)); }
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  refuse(static_cast<GateState*>(data));
}

}  // namespace

Status check_sidecar_form(std::string_view text, const RatingLocation& loc) {
  if (loc.kind == RatingLocation::Unsafe) return Error(kUnsafeSidecar);
  // The text is UTF-8 whatever its declaration says.
  XML_Parser p = XML_ParserCreateNS("UTF-8", kSep);
  if (!p) return Error(kUnsafeSidecar);
  GateState s;
  s.parser = p;
  if (loc.kind == RatingLocation::Unrated) s.insert_at = loc.insert_at;
  XML_SetUserData(p, &s);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  XML_SetCommentHandler(p, on_comment);
  XML_SetStartCdataSectionHandler(p, on_cdata);
  XML_SetStartDoctypeDeclHandler(p, on_doctype);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  const bool parsed = text.size() <= kMaxSidecarBytes * 2 &&
                      XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  if (!parsed || s.refused || s.misplaced) return Error(kUnsafeSidecar);

  if (loc.kind == RatingLocation::Unrated) {
    // The rating would go into a start tag no reader takes it from.
    if (!s.ratings.empty() || !s.insert_in_top) return Error(kUnsafeSidecar);
    return {};
  }
  const std::string expected = trim_unicode(text.substr(loc.value_start, loc.value_end - loc.value_start));
  if (s.ratings.size() != 1 || trim_unicode(s.ratings[0]) != expected) return Error(kUnsafeSidecar);
  return {};
}

bool is_well_formed_xml(std::string_view text) {
  if (text.size() > kMaxSidecarBytes * 2) return false;
  XML_Parser p = XML_ParserCreateNS("UTF-8", kSep);
  if (!p) return false;
  // A DOCTYPE is stopped here too: its entities are not expanded.
  XML_SetStartDoctypeDeclHandler(p, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<XML_Parser>(data), XML_FALSE);
  });
  XML_SetUserData(p, p);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

}  // namespace uc::xmp
