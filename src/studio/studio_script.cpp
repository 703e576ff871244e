/*
 * Builds the JavaScript texts run in the studio window. `js_string_literal` escapes any text into
 * a double-quoted literal, and the start-up and removal scripts are put together from fixed
 * pieces, with every variable part (origin, token, storage key) passed through it.
 */
#include "src/studio/studio_script.hpp"

#include <cstdint>
#include <cstdio>

#include "common/text.hpp"

namespace app {
namespace {

void append_u_escape(std::string& out, uint32_t cp) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t n = uc::decode_utf8(text, i, cp);
    // A byte that does not start a well-formed sequence becomes one U+FFFD, and decoding resumes
    // at the very next byte.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '&': case '<': case '>': case 0x2028: case 0x2029: append_u_escape(out, cp); break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          append_u_escape(out, cp);
        } else {
          // Everything else is copied as its own n source bytes.
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string studio_startup_script(std::string_view studio_origin, std::string_view token) {
  // Returns early off the studio origin or once the session flag is set; the catch swallows
  // storage exceptions.
  std::string s = "(function(){try{if(location.origin!==";
  s += js_string_literal(studio_origin);
  s += ")return;if(sessionStorage.getItem('";
  s += kStudioSignedInFlag;
  s += "'))return;sessionStorage.setItem('";
  s += kStudioSignedInFlag;
  s += "','1');localStorage.setItem(";
  s += js_string_literal(kStudioTokenKey);
  s += ",";
  s += js_string_literal(token);
  s += ");}catch(e){}})();";
  return s;
}

std::string studio_removal_script() {
  return "try{localStorage.removeItem(" + js_string_literal(kStudioTokenKey) + ");}catch(e){}";
}

}  // namespace app
