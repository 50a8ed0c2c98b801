/*
 * Measures text by adding up per-character advances and breaks it into lines with the same
 * numbers. step_at cuts the bytes into code points and advance_em gives each its width; width_em
 * and wrap both loop over these two, so their measurements agree.
 */
#include "picture/text_layout.hpp"

#include <cstddef>

#include "json/lex.hpp"
#include "picture/font_metrics.hpp"

namespace loomstave_picture {

namespace {

constexpr double kDefaultEm = 0.6;

bool wide(std::uint32_t cp) noexcept {
  return (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) || (cp >= 0xac00 && cp <= 0xd7a3) ||
         (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
         (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1faff) || (cp >= 0x20000 && cp <= 0x3fffd);
}

bool combining(std::uint32_t cp) noexcept {
  return (cp >= 0x300 && cp <= 0x36f) || (cp >= 0x1ab0 && cp <= 0x1aff) || (cp >= 0x20d0 && cp <= 0x20ff) ||
         (cp >= 0xfe20 && cp <= 0xfe2f);
}

// One step through UTF-8: the code point and the bytes it takes (an invalid
// byte is a step of its own, as code point U+FFFD).
struct Step {
  std::uint32_t code_point;
  std::size_t length;
};

// An invalid byte advances by 1 whatever length the decoder reports, so the loops below move on at
// each step. i must be inside the text.
Step step_at(std::string_view text, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {c, 1};
  const auto u = loomstave_json::lex::decode_utf8(text.data() + i, text.size() - i);
  if (u.kind != loomstave_json::lex::Utf8::Kind::Valid) return {0xfffd, 1};
  return {u.code_point, u.length};
}

}  // namespace

double advance_em(std::uint32_t code_point, Face face) noexcept {
  namespace fm = font_metrics;
  const std::uint16_t* table = face == Face::Bold ? fm::kBold : fm::kRegular;
  for (std::size_t r = 0; r < fm::kRangeCount; ++r) {
    const fm::WidthRange& range = fm::kRanges[r];
    // The ranges must be ascending: a code point below this lo lies in a gap, and no later range
    // can hold it.
    if (code_point < range.lo) break;
    if (code_point > range.hi) continue;
    // The ranges share one table per face: with lo 0x20 and start 0, code point 0x41 would read
    // entry 33.
    const std::uint16_t units = table[range.start + (code_point - range.lo)];
    if (units != fm::kMissing) return units / fm::kUnitsPerEm;
    break;
  }
  if (combining(code_point)) return 0.0;
  if (wide(code_point)) return 1.0;
  return kDefaultEm;
}

double width_em(std::string_view text, Face face) noexcept {
  double em = 0.0;
  for (std::size_t i = 0; i < text.size();) {
    const Step s = step_at(text, i);
    em += advance_em(s.code_point, face);
    i += s.length;
  }
  return em;
}

// Line feeds are split first, so a text ending in one yields a last empty line.
std::vector<std::string_view> wrap(std::string_view text, std::optional<double> max_em, Face face) {
  std::vector<std::string_view> lines;
  std::size_t para = 0;
  while (true) {
    const std::size_t end = text.find('\n', para);
    const std::string_view paragraph = text.substr(para, end == std::string_view::npos ? text.npos : end - para);
    if (!max_em) {
      lines.push_back(paragraph);
    } else {
      // Greedy: extend the line while it fits; remember the last space.
      std::size_t start = 0;
      while (true) {
        double em = 0.0;
        std::size_t i = start;
        std::size_t last_space = std::string_view::npos;
        std::size_t cut = paragraph.size();
        while (i < paragraph.size()) {
          const Step s = step_at(paragraph, i);
          const double a = advance_em(s.code_point, face);
          if (s.code_point == ' ') last_space = i;
          // i > start keeps at least one character on each line, so a limit narrower than a
          // character still makes progress. A space may overhang the limit. At 0.6 em per
          // character and a limit of 2, "ab cd" reaches 1.8 after the space, c would make it 2.4,
          // and the lines are "ab" and "cd".
          if (em + a > *max_em && i > start && s.code_point != ' ') {
            cut = i;
            break;
          }
          em += a;
          i += s.length;
        }
        if (cut == paragraph.size()) {
          lines.push_back(paragraph.substr(start));
          break;
        }
        // A space at start itself has no text before it, so it is no place to break; the word is
        // then cut before the character that overflowed.
        if (last_space != std::string_view::npos && last_space > start) {
          // The break drops the whole run of spaces it falls in.
          std::size_t line_end = last_space;
          while (line_end > start && paragraph[line_end - 1] == ' ') --line_end;
          lines.push_back(paragraph.substr(start, line_end - start));
          start = last_space + 1;
        } else {
          lines.push_back(paragraph.substr(start, cut - start));
          start = cut;
        }
        // Spaces at the start of a continued line are the break itself.
        while (start < paragraph.size() && paragraph[start] == ' ') ++start;
        if (start >= paragraph.size()) break;
      }
    }
    if (end == std::string_view::npos) break;
    para = end + 1;
  }
  return lines;
}

}  // namespace loomstave_picture
