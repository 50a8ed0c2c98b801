#include "store/text.hpp"

#include <fmt/format.h>

#include "json/lex.hpp"

namespace loomstave_store {
namespace {

namespace lex = loomstave_json::lex;
using Kind = lex::Utf8::Kind;

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) { return lex::first_utf8_failure(bytes).index; }

std::optional<std::string> utf8_error(std::string_view bytes) {
  const lex::Utf8Failure f = lex::first_utf8_failure(bytes);
  switch (f.step.kind) {
    case Kind::Valid: return std::nullopt;
    case Kind::Invalid: return fmt::format("invalid utf-8 sequence of {} bytes from index {}", f.step.length, f.index);
    case Kind::Incomplete: return fmt::format("incomplete utf-8 byte sequence from index {}", f.index);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  lex::Utf8Failure f = lex::first_utf8_failure(bytes);
  if (f.step.kind == Kind::Valid) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t done = 0;
  while (true) {
    out.append(bytes.substr(done, f.index - done));
    if (f.step.kind == Kind::Valid) {
      return out;
    }
    out.append(REPLACEMENT);
    if (f.step.kind == Kind::Incomplete) {
      // The text ends inside the sequence: one replacement for the rest.
      return out;
    }
    done = f.index + f.step.length;
    f = lex::first_utf8_failure(bytes, done);
  }
}

namespace {

// The length of the White_Space character the text starts with, else 0.
std::size_t space_at_front(std::string_view t) {
  if (t.empty()) {
    return 0;
  }
  const auto b0 = static_cast<unsigned char>(t[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) {
    return 1;
  }
  if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) {
    return 2;
  }
  if (t.size() < 3) {
    return 0;
  }
  const auto b1 = static_cast<unsigned char>(t[1]);
  const auto b2 = static_cast<unsigned char>(t[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) {  // U+1680
    return 3;
  }
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) {  // U+205F
    return 3;
  }
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) {  // U+3000
    return 3;
  }
  return 0;
}

// The length of the White_Space character the text ends with, else 0. The
// patterns are whole sequences opening with a lead byte, so a match at the
// end is always that character.
std::size_t space_at_back(std::string_view t) {
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    std::string_view tail = t.substr(t.size() - len);
    if (space_at_front(tail) == len) {
      return len;
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = space_at_front(text)) {
    text.remove_prefix(n);
  }
  while (std::size_t n = space_at_back(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::size_t scalar_count(std::string_view text) {
  if (lex::first_utf8_failure(text).step.kind == Kind::Valid) {
    std::size_t count = 0;
    for (char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++count;
      }
    }
    return count;
  }
  return scalar_count(lossy_utf8(text));
}

}  // namespace loomstave_store
