// Container text shown on a terminal: every control character escaped, the
// rest untouched.
#include <gtest/gtest.h>

#include <string>

#include "escape.hpp"

namespace {

TEST(EscapeControls, ControlsBecomeVisibleAndABackslashIsDoubled) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"add block CPU", "add block CPU"},
      {"zoë — 日本 🎉", "zoë — 日本 🎉"},  // text above ASCII stays
      {"", ""},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\a\b\v\f", "\\a\\b\\v\\f"},
      {std::string("\0\x01\x06\x0e\x1f", 5), "\\x00\\x01\\x06\\x0e\\x1f"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x7f", "\\x7f"},
      {"C:\\dir\\n", "C:\\\\dir\\\\n"},                     // a backslash cannot forge an escape
      {"\u0080\u009b2J\u0085", "\\u0080\\u009b2J\\u0085"},  // C1 controls, CSI among them
      {"\u00a0\u00ff", "\u00a0\u00ff"},                     // the first characters past C1
      {"a\xff"
       "b\xc2",
       "a\\xffb\\xc2"},            // bytes that are not UTF-8
      {"\xe2\x82", "\\xe2\\x82"},  // a sequence cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::escape_controls(c.text), c.shown) << c.text;
  }
}

}  // namespace
