/*
 * Checks the JavaScript text the studio window runs. js_string_literal quotes any string as a
 * double-quoted literal, studio_startup_script uses such literals to embed an origin and a token,
 * and studio_removal_script deletes the stored token.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/studio/studio_script.hpp"

namespace {

struct LiteralCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(JsStringLiteral, EscapesTable) {
  const LiteralCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"closing script tag", "</script>", R"("\u003c/script\u003e")"},
      {"ampersand", "a&b", R"("a\u0026b")"},
      {"tab", "a\tb", R"("a\u0009b")"},
      {"line feed and carriage return", "a\nb\rc", R"("a\nb\rc")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete and C1 controls", "\x7f\xc2\x80\xc2\x9f", R"("\u007f\u0080\u009f")"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"apostrophe and slash unchanged", "it's a/b", R"("it's a/b")"},
      {"non-ASCII unchanged", "caf\xc3\xa9 \xe0\xa4\xa8 \xf0\x9f\x93\xb7", "\"caf\xc3\xa9 \xe0\xa4\xa8 \xf0\x9f\x93\xb7\""},
      {"U+00A0 unchanged", "\xc2\xa0", "\"\xc2\xa0\""},
      {"ill-formed byte", "a\xff" "b", R"("a\ufffdb")"},
      {"all at once", "\"\\</script>\t\xe2\x80\xa8", R"("\"\\\u003c/script\u003e\u0009\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::js_string_literal(c.in), c.out) << c.name;
}

TEST(StudioScripts, StartupScriptText) {
  // The script acts only on the given origin and only once per browser session, marked by a
  // sessionStorage flag, and any storage error is swallowed.
  EXPECT_EQ(app::studio_startup_script("https://studio.example.com", "tok-1"),
            "(function(){try{if(location.origin!==\"https://studio.example.com\")return;"
            "if(sessionStorage.getItem('tarvix_desktop_signed_in'))return;"
            "sessionStorage.setItem('tarvix_desktop_signed_in','1');"
            "localStorage.setItem(\"lumbra_token\",\"tok-1\");}catch(e){}})();");
}

TEST(StudioScripts, HostileTokenStaysInsideItsLiteral) {
  // A hostile token stays inside one literal: its quote is escaped, and no raw closing tag or
  // newline survives.
  std::string script = app::studio_startup_script("https://s.example", "\");alert(1);//</script>\n");
  EXPECT_NE(script.find(R"("\");alert(1);//\u003c/script\u003e\n")"), std::string::npos) << script;
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find('\n'), std::string::npos);
}

TEST(StudioScripts, RemovalScriptText) {
  EXPECT_EQ(app::studio_removal_script(), "try{localStorage.removeItem(\"lumbra_token\");}catch(e){}");
}

}  // namespace
