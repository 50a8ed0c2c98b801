/*
 * Makes arbitrary bytes printable and text fit for XML. visible turns control bytes, broken UTF-8
 * and selected code points into backslash escapes; append_xml is a separate pass that replaces
 * markup characters.
 */
#include "picture/visible_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "json/lex.hpp"
#include "json/unicode_tables.hpp"

namespace loomstave_picture {

namespace {

bool plain(std::string_view raw) noexcept {
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '\\') return false;
  }
  return true;
}

void append_hex_byte(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

}  // namespace

// The result is raw itself or a view of scratch, so it lasts only until that one changes. raw must
// not point into scratch, which is cleared before raw is decoded.
std::string_view visible(std::string_view raw, std::string& scratch, bool lines) {
  if (plain(raw)) return raw;
  scratch.clear();
  const std::size_t n = raw.size();
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      ++i;
      if (c >= 0x20 && c < 0x7f) {
        // Doubled so that a backslash in the text cannot be taken for the start of an escape
        // written here.
        if (c == '\\') scratch += '\\';
        scratch += static_cast<char>(c);
        continue;
      }
      // i is already past c, so raw[i] is the next byte; a CR without an LF after it is still
      // written as an escape.
      if (lines && c == '\n') {
        scratch += '\n';
      } else if (lines && c == '\r' && i < n && raw[i] == '\n') {
        // CR LF is one line break: the LF comes next.
      } else if (c == '\n') {
        scratch += "\\n";
      } else if (c == '\t') {
        scratch += "\\t";
      } else if (c == '\r') {
        scratch += "\\r";
      } else {
        append_hex_byte(scratch, c);
      }
      continue;
    }
    const loomstave_json::lex::Utf8 step = loomstave_json::lex::decode_utf8(raw.data() + i, n - i);
    if (step.kind != loomstave_json::lex::Utf8::Kind::Valid) {
      // Each byte of a broken sequence is shown on its own.
      for (std::size_t k = 0; k < step.length; ++k) append_hex_byte(scratch, static_cast<unsigned char>(raw[i + k]));
      i += step.length;
      continue;
    }
    if (loomstave_json::unicode::is_escaped(step.code_point)) {
      fmt::format_to(std::back_inserter(scratch), "\\u{{{:x}}}", step.code_point);
    } else {
      scratch.append(raw.data() + i, step.length);
    }
    i += step.length;
  }
  return scratch;
}

// Copies the runs between replaced characters whole. Apostrophes stay as they are, so an attribute
// holding this text needs double quotes.
void append_xml(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      default: continue;
    }
    out.append(text.data() + from, i - from);
    out += entity;
    from = i + 1;
  }
  out.append(text.data() + from, text.size() - from);
}

}  // namespace loomstave_picture
