/*
 * Reads the text of a rev name by trying the "tag:" prefix, then a number, then the keywords, with
 * a tag's name as what remains.
 */
#include "store/look/rev_name.hpp"

#include <limits>

#include "store/text.hpp"

namespace loomstave_store::dump {

namespace {

// The rev a run of decimal digits names, saturated at the largest.
bool read_number(std::string_view digits, loomstave_doc::Rev& rev) {
  if (digits.empty()) return false;
  constexpr loomstave_doc::Rev kMost = std::numeric_limits<loomstave_doc::Rev>::max();
  loomstave_doc::Rev value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<loomstave_doc::Rev>(c - '0');
    // Tests before multiplying, so nothing wraps. If the largest were 255, 25 followed by 6 gives
    // 25 > 24 and saturates, while 25 followed by 5 gives exactly 255.
    value = value > (kMost - digit) / 10 ? kMost : value * 10 + digit;
  }
  rev = value;
  return true;
}

}  // namespace

RevName RevName::parse(std::string_view text) {
  RevName name;
  name.written = std::string(text);
  if (text.starts_with("tag:")) {
    name.kind = Kind::Tag;
    name.tag = std::string(trim_unicode(text.substr(4)));
    return name;
  }
  // "release" also starts with r, but "elease" is no number, so it goes on to become a tag.
  if (read_number(text, name.number) || (text.starts_with('r') && read_number(text.substr(1), name.number))) {
    name.kind = Kind::Number;
    return name;
  }
  if (text == "latest") {
    name.kind = Kind::Latest;
  } else if (text == "current") {
    name.kind = Kind::Current;
  } else {
    name.kind = Kind::Tag;
    name.tag = std::string(trim_unicode(text));
  }
  return name;
}

}  // namespace loomstave_store::dump
