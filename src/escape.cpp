#include "escape.hpp"

#include <algorithm>
#include <array>

#include "store/text.hpp"

namespace cli {
namespace {

constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

void append_hex_byte(std::string& out, std::string_view prefix, unsigned char byte) {
  out += prefix;
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

// The escape of a C0 control or DEL.
void append_control(std::string& out, unsigned char c) {
  static constexpr std::string_view kShort = "abtnvfr";  // U+0007..U+000D
  if (c >= 0x07 && c <= 0x0D) {
    out.push_back('\\');
    out.push_back(kShort[c - 0x07]);
    return;
  }
  append_hex_byte(out, "\\x", c);
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\' || c >= 0x80; }

// Whether a whole document keeps the byte as it is: its layout (line feeds,
// tabs) and its own escapes (a backslash cannot forge one of ours in a text
// that is not one line of a table).
bool kept_in_document(char c) { return c == '\n' || c == '\t' || c == '\\'; }

// The escaped text; a `document` keeps what kept_in_document() says.
std::string escaped(std::string_view text, bool document) {
  // Most texts hold nothing to escape and no byte above ASCII.
  if (std::none_of(text.begin(), text.end(), [document](char c) {
        return needs_escape(static_cast<unsigned char>(c)) && !(document && kept_in_document(c));
      })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const std::size_t valid = loomstave_store::valid_utf8_prefix(text);
    for (std::size_t i = 0; i < valid; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (document && kept_in_document(static_cast<char>(c))) {
        out.push_back(static_cast<char>(c));
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c < 0x20 || c == 0x7F) {
        append_control(out, c);
      } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        // U+0080..U+009F: lead byte 0xC2 and a continuation byte below 0xA0
        // (valid UTF-8 guarantees the second byte is there).
        append_hex_byte(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
        ++i;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    text.remove_prefix(valid);
    if (!text.empty()) {
      append_hex_byte(out, "\\x", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) { return escaped(text, false); }

std::string escape_document(std::string_view text) { return escaped(text, true); }

}  // namespace cli
