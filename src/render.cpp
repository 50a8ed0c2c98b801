#include "render.hpp"

#include "colour.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/lex.hpp"

namespace cli {
namespace {

using loomstave_store::dump::Report;
using loomstave_store::dump::Span;

// ---------------------------------------------------------------------------
// Characters as displayed. Text coming from a container is someone else's:
// control characters would move the cursor or start escape sequences on the
// reader's terminal, so they are shown as visible stand-ins; a byte that is
// not UTF-8 shows as U+FFFD.

struct Decoded {
  char32_t c;
  std::size_t length;
};

// A character of the text at byte i; a byte that does not start a
// well-formed sequence is one U+FFFD.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const loomstave_json::lex::Utf8 u = loomstave_json::lex::decode_utf8(s.data() + i, s.size() - i);
  if (u.kind != loomstave_json::lex::Utf8::Kind::Valid) return {0xFFFD, 1};
  return {u.code_point, u.length};
}

char32_t shown(char32_t c) {
  if (c == U'\t') return U' ';
  if (c < 0x20) return 0x2400 + c;  // the control pictures block
  if (c == 0x7F) return 0x2421;
  if (c >= 0x80 && c <= 0x9F) return 0xFFFD;
  return c;
}

void append_utf8(std::string& out, char32_t c) { loomstave_json::lex::append_utf8(out, static_cast<std::uint32_t>(c)); }

// The displayed characters of a text.
std::vector<char32_t> characters(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    out.push_back(shown(d.c));
    i += d.length;
  }
  return out;
}

// The number of characters in the bytes: the bytes that do not continue a
// sequence. Report sources are checked UTF-8, where this is exact; it is a
// plain byte scan, so a huge line costs little.
std::size_t count_characters(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u; }));
}

// The byte index after skipping `n` characters (counted as above) from the start.
std::size_t skip_characters(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0u) != 0x80u) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return i;
}

std::string encode(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < chars.size(); ++i) append_utf8(out, chars[i]);
  return out;
}

std::string safe(std::string_view text) {
  const auto chars = characters(text);
  return encode(chars, 0, chars.size());
}

std::vector<std::string> message_lines(std::string_view message) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = message.find('\n', start);
    lines.push_back(safe(message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Where the span lies.

struct SourceLine {
  std::size_t number;      // 1-based
  std::string_view bytes;  // without its line feed or a carriage return before it
};

struct Located {
  std::vector<SourceLine> lines;  // the context before, the labelled line, the context after
  std::size_t labelled;           // index into lines
  std::size_t column_from;        // 0-based characters into the labelled line
  std::size_t column_to;          // one past the span's last character on that line (== from when empty)
};

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Located locate(std::string_view source, const Span& span) {
  const std::size_t offset = std::min(span.offset, source.size());
  const std::size_t end = std::min(source.size(), offset + std::min(span.length, source.size() - offset));

  const std::size_t number = 1 + static_cast<std::size_t>(std::count(
                                     source.begin(), source.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
  const std::size_t before_nl = offset == 0 ? std::string_view::npos : source.rfind('\n', offset - 1);
  const std::size_t start = before_nl == std::string_view::npos ? 0 : before_nl + 1;
  const std::size_t stop = std::min(source.find('\n', offset), source.size());

  const std::string_view line = strip_cr(source.substr(start, stop - start));
  // The span is shown on its first line; a span past the visible line (its
  // carriage return or line feed) is drawn just after the line's last character.
  const std::size_t from_byte = std::min(offset - start, line.size());
  const std::size_t to_byte = std::min(end - start, line.size());

  Located out;
  if (start > 0) {
    const std::size_t prev_start = [&] {
      const std::size_t p = start >= 2 ? source.rfind('\n', start - 2) : std::string_view::npos;
      return p == std::string_view::npos ? std::size_t{0} : p + 1;
    }();
    out.lines.push_back({number - 1, strip_cr(source.substr(prev_start, start - 1 - prev_start))});
  }
  out.labelled = out.lines.size();
  out.lines.push_back({number, line});
  if (stop < source.size() && stop + 1 < source.size()) {
    const std::size_t next_start = stop + 1;
    const std::size_t next_stop = std::min(source.find('\n', next_start), source.size());
    out.lines.push_back({number + 1, strip_cr(source.substr(next_start, next_stop - next_start))});
  }
  out.column_from = count_characters(line.substr(0, from_byte));
  out.column_to = out.column_from + count_characters(line.substr(from_byte, to_byte - from_byte));
  return out;
}

// ---------------------------------------------------------------------------
// Styles.

struct Style {
  bool on;
  [[nodiscard]] std::string paint(std::string_view code, std::string_view text) const {
    if (!on || text.empty()) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }
};

constexpr std::string_view kRed = "1;31";
constexpr std::string_view kGutter = "2";
constexpr std::string_view kLabel = "1;35";
constexpr std::string_view kSource = "1;36";

std::size_t digits(std::size_t n) {
  std::size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

// The first character shown of a line too long for the room: the span is
// centred, or put first when it is wider than the room, and the window is
// pulled back when the line ends before it is full.
std::size_t choose_from(std::size_t length, std::size_t span_from, std::size_t span_to, std::size_t room) {
  const std::size_t extent = std::max(length, span_to);
  if (extent <= room) return 0;
  const std::size_t marked = span_to - span_from;
  std::size_t from = 0;
  if (marked + 2 >= room) {
    from = span_from;
  } else {
    const std::size_t lead = (room - marked) / 2;
    from = span_from > lead ? span_from - lead : 0;
  }
  if (from > 0 && extent - from <= room - 1) from = extent - (room - 1);
  return from;
}

// A line shown from the character `from` in at most `room` columns, with an
// ellipsis wherever text is cut off.
struct Clip {
  std::string text;
  std::size_t shown_to;  // one past the last character shown
  bool cut_right;
};

// Decodes only the characters shown, so that a huge line (a manifest torn
// early holds its whole rest on one line) costs a scan, not a copy.
Clip clip_line(std::string_view bytes, std::size_t from, std::size_t room) {
  const bool cut_left = from > 0;
  Clip clip{cut_left && !bytes.empty() ? "…" : "", from, false};
  std::size_t i = skip_characters(bytes, from);
  if (i >= bytes.size()) return clip;
  const std::size_t avail = room - (cut_left ? 1 : 0);
  std::vector<char32_t> chars;
  while (i < bytes.size() && chars.size() <= avail) {
    const Decoded d = decode_at(bytes, i);
    chars.push_back(shown(d.c));
    i += d.length;
  }
  if (i >= bytes.size() && chars.size() <= avail) {
    clip.text += encode(chars, 0, chars.size());
    clip.shown_to = from + chars.size();
    return clip;
  }
  clip.text += encode(chars, 0, avail - 1) + "…";
  clip.shown_to = from + avail - 1;
  clip.cut_right = true;
  return clip;
}

std::string graphical(const Report& report, const RenderOptions& options) {
  const Style style{options.colour};
  std::string out;
  const auto lines = message_lines(report.message);
  out += "  " + style.paint(kRed, "×") + " " + lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) out += "\n    " + lines[i];
  if (!report.span) return out;

  const Located at = locate(report.source, *report.span);
  const std::size_t pad = digits(at.lines.back().number);
  const std::string margin(pad + 2, ' ');
  const std::size_t prefix = pad + 4;  // " N │ "
  const std::size_t room = std::max<std::size_t>(options.width > prefix ? options.width - prefix : 0, 12);

  const std::size_t labelled_length = count_characters(at.lines[at.labelled].bytes);
  // A point span (or one at the end of the line) still takes one column.
  const std::size_t span_from = at.column_from;
  const std::size_t span_to = std::max(at.column_to, at.column_from + 1);
  const std::size_t from = choose_from(labelled_length, span_from, span_to, room);

  out += "\n" + margin + style.paint(kGutter, "╭─[") +
         style.paint(kSource, fmt::format("{}:{}:{}", safe(report.source_name), at.lines[at.labelled].number,
                                          at.column_from + 1)) +
         style.paint(kGutter, "]");
  for (std::size_t i = 0; i < at.lines.size(); ++i) {
    const SourceLine& line = at.lines[i];
    const Clip clip = clip_line(line.bytes, from, room);
    out += "\n " + style.paint(kGutter, fmt::format("{:>{}} │", line.number, pad));
    if (!clip.text.empty()) out += " " + clip.text;
    if (i != at.labelled) continue;

    // The underline: a run of ─ under the span with ┬ at its middle, then the
    // label hanging off the ┬. A span cut off on the right runs on under the
    // ellipsis.
    const std::size_t end = clip.cut_right ? std::min(span_to, clip.shown_to + 1) : span_to;
    const std::size_t start = (from > 0 ? 1 : 0) + (span_from - from);
    const std::size_t width = end - span_from;
    const std::size_t middle = width / 2;
    std::string rule;
    for (std::size_t k = 0; k < width; ++k) rule += k == middle ? "┬" : "─";
    out += "\n" + margin + style.paint(kGutter, "·") + " " + std::string(start, ' ') + style.paint(kLabel, rule);
    // The label hangs to the right of the ┬, or to its left when it would
    // run past the room.
    const std::string label = safe(report.span->label);
    const std::size_t label_width = count_characters(label);
    std::string hanging;
    if (start + middle + 4 + label_width > room && start + middle >= label_width + 4) {
      hanging = std::string(start + middle - label_width - 4, ' ') + style.paint(kLabel, label + " ──╯");
    } else {
      hanging = std::string(start + middle, ' ') + style.paint(kLabel, "╰── " + label);
    }
    out += "\n" + margin + style.paint(kGutter, "·") + " " + hanging;
  }
  out += "\n" + margin + style.paint(kGutter, "╰────");
  return out;
}

constexpr std::size_t kNarratedRoom = 4096;

std::string plain(const Report& report) {
  const auto lines = message_lines(report.message);
  std::string out = "Error: " + lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) out += "\n    " + lines[i];
  if (!report.span) return out;

  const Located at = locate(report.source, *report.span);
  // Narrated lines are kept whole unless they are very long.
  const std::size_t from = choose_from(count_characters(at.lines[at.labelled].bytes), at.column_from,
                                       std::max(at.column_to, at.column_from + 1), kNarratedRoom);
  out += "\n    Diagnostic severity: error";
  out += fmt::format("\nBegin snippet for {} starting at line {}, column 1\n", safe(report.source_name),
                     at.lines.front().number);
  for (std::size_t i = 0; i < at.lines.size(); ++i) {
    const SourceLine& line = at.lines[i];
    out += fmt::format("\nsnippet line {}: {}", line.number, clip_line(line.bytes, from, kNarratedRoom).text);
    if (i != at.labelled) continue;
    const std::string label = safe(report.span->label);
    if (at.column_to > at.column_from + 1) {
      out += fmt::format("\n    label at line {}, columns {} to {}: {}", line.number, at.column_from + 1, at.column_to,
                         label);
    } else {
      out += fmt::format("\n    label at line {}, column {}: {}", line.number, at.column_from + 1, label);
    }
  }
  return out;
}

bool env_is(const char* name, std::string_view want) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::string_view v(value);
  if (v.size() != want.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(v[i])) != want[i]) return false;
  }
  return true;
}

}  // namespace

RenderOptions render_options() {
  RenderOptions options;
  options.plain = env_is("LOOMSTAVE_REPORT", "plain");
  const bool terminal = isatty(STDERR_FILENO) == 1;
  options.colour = colour_for(STDERR_FILENO);
  winsize size{};
  if (terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    options.width = size.ws_col;
  }
  return options;
}

std::string render(const Report& report, const RenderOptions& options) {
  return options.plain ? plain(report) : graphical(report, options);
}

std::string render(const Report& report) { return render(report, render_options()); }

}  // namespace cli
