// The reader's inline steps: opening a container, reading a string, and the
// member and element steps of an object or array. They are shared by the slow
// paths of the typed reads, skip() and invalid_type() in reader.cpp, and are
// private to the JSON reader: nothing outside lib/json includes this header.
// (The typed reads' own fast paths are the small accessors of
// json/reader.hpp, which reach only json/lex.hpp.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/lex.hpp"
#include "json/reader.hpp"

#define LOOMSTAVE_JSON_STEP inline __attribute__((always_inline))

namespace loomstave_json {

LOOMSTAVE_JSON_STEP bool Reader::open(bool object) {
  // pos_ is at the bracket.
  if (depth_ >= kMaxDepth) return fail_byte(pos_, "recursion limit exceeded");
  open_at(pos_, object ? kObjectFresh : kArrayFresh);
  return true;
}

LOOMSTAVE_JSON_STEP bool Reader::scan_string(std::string* scratch, std::string_view& out) {
  // The common case: plain ASCII up to the closing quote.
  const char* s = text_.data();
  const std::size_t start = pos_;
  const std::size_t p = lex::find_stop<lex::Stop::StringSpecial>(s, start + 1, text_.size());
  if (p < text_.size() && s[p] == '"') {
    value_start_ = start;
    pos_ = value_end_ = p + 1;
    out = std::string_view(s + start + 1, p - start - 1);
    return true;
  }
  return scan_string_slow(p, scratch, out);
}

LOOMSTAVE_JSON_STEP int Reader::next_key(std::string* scratch, std::string_view& out) {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) {
    fail_end("EOF while parsing an object");
    return -1;
  }
  char c = text_[pos_];
  if (c == '}') {
    value_end_ = ++pos_;
    close();
    return 0;
  }
  if (top_started()) {
    if (c != ',') {
      fail_byte(pos_, "expected `,` or `}`");
      return -1;
    }
    ++pos_;
    skip_ws();
    if (pos_ >= n) {
      fail_end("EOF while parsing a value");
      return -1;
    }
    c = text_[pos_];
    if (c == '}') {
      fail_byte(pos_, "trailing comma");
      return -1;
    }
  }
  if (c != '"') {
    fail_byte(pos_, "key must be a string");
    return -1;
  }
  if (!scan_string(scratch, out)) return -1;
  skip_ws();
  if (pos_ >= n) {
    fail_end("EOF while parsing an object");
    return -1;
  }
  if (text_[pos_] != ':') {
    fail_byte(pos_, "expected `:`");
    return -1;
  }
  ++pos_;
  set_top_started();
  return 1;
}

LOOMSTAVE_JSON_STEP int Reader::next_element() {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) {
    fail_end("EOF while parsing a list");
    return -1;
  }
  const char c = text_[pos_];
  if (c == ']') {
    value_end_ = ++pos_;
    close();
    return 0;
  }
  if (top_started()) {
    if (c != ',') {
      fail_byte(pos_, "expected `,` or `]`");
      return -1;
    }
    ++pos_;
    skip_ws();
    if (pos_ >= n) {
      fail_end("EOF while parsing a value");
      return -1;
    }
    if (text_[pos_] == ']') {
      fail_byte(pos_, "trailing comma");
      return -1;
    }
  } else {
    set_top_started();
  }
  return 1;
}

}  // namespace loomstave_json

#undef LOOMSTAVE_JSON_STEP
