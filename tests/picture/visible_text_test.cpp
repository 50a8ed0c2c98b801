// What a name looks like in a picture: escapes a reader can see for anything
// that would not show, and XML-safe text.
#include "picture/visible_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using loomstave_picture::append_xml;
using loomstave_picture::visible;

struct Case {
  std::string raw;
  bool lines;
  std::string shown;
};

class Visible : public ::testing::TestWithParam<Case> {};

TEST_P(Visible, ShowsWhatIsThere) {
  std::string scratch;
  EXPECT_EQ(visible(GetParam().raw, scratch, GetParam().lines), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Visible,
    ::testing::Values(Case{"CPU", false, "CPU"}, Case{"", false, ""},
                      // Printable text, non-ASCII included, is kept as it is.
                      Case{"Décodeur — 2 × 8 GiB", false, "Décodeur — 2 × 8 GiB"},
                      Case{"a\nb\tc\rd", false, "a\\nb\\tc\\rd"}, Case{std::string("n\0ul", 4), false, "n\\x00ul"},
                      Case{"\x1b[31mred", false, "\\x1b[31mred"}, Case{"del\x7f", false, "del\\x7f"},
                      Case{"back\\slash", false, "back\\\\slash"},
                      // C1 controls, bidi overrides, non-characters: \u{hex}.
                      Case{"\xc2\x9b", false, "\\u{9b}"},
                      Case{"abc\xe2\x80\xae"
                           "def",
                           false, "abc\\u{202e}def"},
                      Case{"\xef\xbf\xbe\xef\xbf\xbf", false, "\\u{fffe}\\u{ffff}"},
                      // Bytes that are not UTF-8, one escape each.
                      Case{"bad\xff\xc3", false, "bad\\xff\\xc3"}, Case{"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},
                      // XML's own specials are left to append_xml.
                      Case{"<a & \"b\">", false, "<a & \"b\">"},
                      // In a free text, line breaks stay (CR LF as one).
                      Case{"one\ntwo\r\nthree\rfour", true, "one\ntwo\nthree\\rfour"}));

TEST(AppendXml, EscapesTheFourSpecials) {
  std::string out = "x";
  append_xml(out, "<script>&amp;\"'</script>");
  EXPECT_EQ(out, "x&lt;script&gt;&amp;amp;&quot;'&lt;/script&gt;");
  out.clear();
  append_xml(out, "plain");
  EXPECT_EQ(out, "plain");
}

}  // namespace
