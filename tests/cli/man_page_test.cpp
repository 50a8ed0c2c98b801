// The manual page, doc/loomstave.1: it lints clean, renders with every
// section, and has a troubleshooting entry for every fixed message the code
// can print.
//
// How the message check finds the messages, so that a new one cannot be left
// out: it reads every .cpp and .hpp file under lib/ and src/, drops comments
// and #include-style lines, and collects the code's string literals, joining
// adjacent literals as the compiler does and decoding their escapes. A literal
// holding two words in a row ("not found", "is held") reads as a message. The
// help texts (whatever `loomstave --help` and `loomstave help COMMAND` print)
// are not messages; nor are the few texts listed in kNotMessages, each with
// its reason. Every other message must appear in the TROUBLESHOOTING section
// of the page as mandoc renders it, except the result lines of kOutputLines,
// which must appear somewhere in the page (the command sections describe
// them).
//
// Matching: the literal's replacement fields (`{}`, `{:06}`, `{name}`) match
// any short text, since the page names them with words such as N or PATH; the
// text between the fields must appear in order, white space folded on both
// sides. A literal that is only part of a message (" does not name a ") is
// found inside the entry of the whole message. A message missing from the page
// fails the test, named with its file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using loomstave_test::Outcome;
using loomstave_test::run;

struct Literal {
  std::string where;  // file:line, relative to the source root
  std::string text;   // decoded
};

// Fixed texts of the code that a user never reads as a message of their own.
struct Listed {
  std::string_view text;  // a literal equal to this, or starting with it
  std::string_view reason;
};

constexpr Listed kNotMessages[] = {
    // Fillers of another message's field; the page shows them as WHAT, KIND.
    {"floating point `{}`", "fills the found-value field of an invalid type or value"},
    {"a byte string, base64 text, or a sequence of bytes", "fills the expected field of an invalid type"},
    {"a byte string, source text, or a sequence of bytes", "fills the expected field of an invalid type"},
    {"one of ", "fills the expected field of an unknown variant"},
    {"struct variant RowKind::", "fills the expected field of an invalid type"},
    {"a block id, spelled", "fills the expected field of an invalid type"},
    {"a pin id, spelled", "fills the expected field of an invalid type"},
    {"a route id, spelled", "fills the expected field of an invalid type"},
    {"a route-label id, spelled", "fills the expected field of an invalid type"},
    {"a text id, spelled", "fills the expected field of an invalid type"},
    {"a area id, spelled", "fills the expected field of an invalid type"},
    {"a image id, spelled", "fills the expected field of an invalid type"},
    {"rev {}'s own copy", "fills the location of a fault of artwork a document embeds"},
    {"race:libfontconfig.so", "the sanitizers' suppressions, compiled into the sanitizer builds only"},
    // The narrated form of a diagnostic (LOOMSTAVE_REPORT=plain): its frame,
    // around the message.
    {"Diagnostic severity: error", "frame of the narrated diagnostic"},
    {"Begin snippet for {} starting at line {}, column 1", "frame of the narrated diagnostic"},
    {"snippet line {}: {}", "frame of the narrated diagnostic"},
    {"label at line {}, column", "frame of the narrated diagnostic"},
    // DEBUG events: what a pass did, for whoever studies a run; the page says
    // what they tell under LOOMSTAVE_LOG rather than list each.
    {"manifest: {} lines read as {} pieces", "a DEBUG event of log"},
    {"manifest: {} rows re-stamped", "a DEBUG event of migrate"},
    {"manifest: {} bytes, {} lines, {} rows verified", "a DEBUG event of verify"},
    {"rev pass: ", "a DEBUG event of verify and migrate"},
    // The SVG markup a picture is written with (lib/picture).
    {"<?xml version=", "SVG markup of a picture"},
    {"<style type=", "SVG markup of a picture"},
    {"<text class=", "SVG markup of a picture"},
    {"<rect class=", "SVG markup of a picture"},
    {"<path class=", "SVG markup of a picture"},
    {"<polyline class=", "SVG markup of a picture"},
    {"<circle class=", "SVG markup of a picture"},
    {"\"><path class=", "SVG markup of a picture"},
    // Texts no run of the program can print.
    {"{} already holds a diagram", "no command produces it: containers are only opened to read"},
    {"the decompressed document would exceed the {} byte limit",
     "the bound is 1 GiB, which is always said in GiB (the byte form is for a bound set in tests)"},
    {"the migration stopped before this rev was decoded",
     "a rev past a failure gets it; only the failure, at an earlier rev, is reported"},
    {"larger than 1 GiB", "the refusal of an artwork file by its size, always shown as the artwork fault's own text"},
};

// Result lines: the page's command sections describe them.
constexpr std::string_view kOutputLines[] = {
    "{}: {} of {} rows verified before the break",
    "{}: {} of {} rows verified \u2014 every chain link",
    "{} rev files hold the bytes their rows name",
    "{} revs rewritten as gzip, and the manifest re-stamped",
    "already gzip: nothing to do",
    "undo of r",
    "redo of r",
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The string literals of one C++ source, adjacent ones joined, escapes
// decoded. Comments, character literals, the preprocessor lines that name
// files (#include, #if __has_include(...), #pragma) and the messages of
// static_assert (only the compiler shows them) are passed over; #define
// bodies are code like any other.
std::vector<Literal> literals_of(const std::string& name, const std::string& s) {
  std::vector<Literal> out;
  std::string pending;
  std::size_t pending_line = 0;
  bool have_pending = false;
  int assert_depth = -1;  // parentheses open inside a static_assert, or -1
  auto flush = [&] {
    if (have_pending && assert_depth < 0) out.push_back({name + ":" + std::to_string(pending_line), pending});
    pending.clear();
    have_pending = false;
  };
  auto add = [&](const std::string& piece, std::size_t line) {
    if (!have_pending) pending_line = line;
    pending += piece;
    have_pending = true;
  };

  std::size_t i = 0;
  std::size_t line = 1;
  bool line_start = true;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      ++line, ++i, line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (line_start && c == '#' && s.compare(i, 7, "#define") != 0) {
      while (i < n && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < n && s[i + 1] == '\n') ++line, ++i;
        ++i;
      }
      continue;
    }
    line_start = false;
    if (s.compare(i, 2, "//") == 0) {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      const std::size_t end = s.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? n : end + 2;
      line += static_cast<std::size_t>(
          std::count(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
      i = stop;
      continue;
    }
    if (c == 'R' && i + 1 < n && s[i + 1] == '"') {
      const std::size_t open = s.find('(', i);
      const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = s.find(close, open);
      add(s.substr(open + 1, end - open - 1), line);
      line += static_cast<std::size_t>(
          std::count(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
      i = end + close.size();
      continue;
    }
    if (c == '"') {
      std::string text;
      std::size_t j = i + 1;
      while (j < n && s[j] != '"') {
        if (s[j] != '\\') {
          text += s[j++];
          continue;
        }
        const char e = s[j + 1];
        if (e == 'u' || e == 'U') {
          const std::size_t digits = e == 'u' ? 4 : 8;
          append_utf8(text, static_cast<char32_t>(std::stoul(s.substr(j + 2, digits), nullptr, 16)));
          j += 2 + digits;
        } else if (e == 'x') {
          std::size_t k = j + 2;
          while (k < n && is_hex(s[k])) ++k;
          text += static_cast<char>(std::stoul(s.substr(j + 2, k - j - 2), nullptr, 16));
          j = k;
        } else if (e >= '0' && e <= '7') {
          std::size_t k = j + 1;
          while (k < n && k < j + 4 && s[k] >= '0' && s[k] <= '7') ++k;
          text += static_cast<char>(std::stoul(s.substr(j + 1, k - j - 1), nullptr, 8));
          j = k;
        } else {
          switch (e) {
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            default: text += e; break;  // \" \\ \' \?
          }
          j += 2;
        }
      }
      add(text, line);
      i = j + 1;
      continue;
    }
    if (c == '\'') {
      // A digit separator (1'000) stands between word characters.
      if (i > 0 && is_word(s[i - 1]) && i + 1 < n && is_word(s[i + 1])) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && s[j] != '\'') j += s[j] == '\\' ? 2 : 1;
      flush();
      i = j + 1;
      continue;
    }
    flush();
    if (s.compare(i, 13, "static_assert") == 0 && (i == 0 || !is_word(s[i - 1])) &&
        (i + 13 >= n || !is_word(s[i + 13]))) {
      assert_depth = 0;
      i += 13;
      continue;
    }
    if (assert_depth >= 0 && c == '(') ++assert_depth;
    if (assert_depth > 0 && c == ')' && --assert_depth == 0) assert_depth = -1;
    ++i;
  }
  flush();
  return out;
}

std::vector<Literal> code_literals() {
  const fs::path root = loomstave_test::source_dir();
  std::vector<fs::path> files;
  for (const char* dir : {"lib", "src"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Literal> all;
  for (const auto& f : files) {
    auto found = literals_of(fs::relative(f, root).string(), slurp(f));
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

// White space runs folded to one space, ends trimmed.
std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool reads_as_message(const std::string& text) {
  static const std::regex two_words("[A-Za-z]{2,} [a-z]{2,}");
  return std::regex_search(text, two_words);
}

// The fixed pieces of a format string, between its replacement fields.
std::vector<std::string> pieces(std::string_view format) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
      out.back() += c;
      ++i;
    } else if (c == '{' && format.find('}', i) != std::string_view::npos) {
      i = format.find('}', i);
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  std::erase_if(out, [](const std::string& p) { return p.find_first_not_of(' ') == std::string::npos; });
  return out;
}

// Whether the pieces appear in `page` in order, each within `gap` bytes of the
// end of the one before (a field's value in the page: N, PATH, REASON, ...).
bool appears(const std::string& page, const std::vector<std::string>& parts, std::size_t from = 0,
             std::size_t index = 0) {
  constexpr std::size_t gap = 60;
  if (index == parts.size()) return true;
  const std::string& part = parts[index];
  for (std::size_t at = page.find(part, from); at != std::string::npos; at = page.find(part, at + 1)) {
    if (index > 0 && at > from + gap) return false;
    if (appears(page, parts, at + part.size(), index + 1)) return true;
  }
  return false;
}

bool in_page(const std::string& page, std::string_view text) { return appears(page, pieces(folded(text))); }

// Terminal text without its overstrikes (bold is X\bX, italics _\bX).
std::string without_overstrikes(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c != '\b') {
      out += c;
      continue;
    }
    // Drop the character before the backspace (all its UTF-8 bytes).
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
    if (!out.empty()) out.pop_back();
  }
  return out;
}

// The page rendered by mandoc as plain UTF-8 text, wide enough that no line
// is wrapped.
std::string rendered() {
  const Outcome o =
      run({"mandoc", "-T", "utf8", "-O", "width=1000", loomstave_test::source_dir() + "/doc/loomstave.1"});
  EXPECT_EQ(o.status, 0) << "mandoc: " << o.err;
  return without_overstrikes(o.out);
}

// The text of a top-level section (the heading at column 0) up to the next.
std::string section(const std::string& page, const std::string& heading) {
  const std::size_t start = page.find("\n" + heading + "\n");
  if (start == std::string::npos) return "";
  std::size_t end = start + heading.size() + 2;
  while (end < page.size()) {
    const std::size_t next = page.find('\n', end);
    if (next == std::string::npos || next + 1 >= page.size()) return page.substr(start);
    const char first = page[next + 1];
    if (first != ' ' && first != '\n' && first != '\t') return page.substr(start, next - start);
    end = next + 1;
  }
  return page.substr(start);
}

// Everything `--help` and `help COMMAND` print: help texts, not messages.
std::string help_texts() {
  std::string all;
  for (const char* topic : {"", "log", "verify", "migrate", "show", "diff", "render", "help"}) {
    std::vector<std::string> args{"help"};
    if (*topic != '\0') args.emplace_back(topic);
    all += loomstave_test::loomstave(args).out + "\n";
  }
  return folded(all);
}

const Listed* listed(std::string_view text) {
  for (const Listed& l : kNotMessages) {
    if (text.starts_with(l.text)) return &l;
  }
  return nullptr;
}

TEST(ManPage, LintsClean) {
  const std::string page = loomstave_test::source_dir() + "/doc/loomstave.1";
  const Outcome mandoc = run({"mandoc", "-T", "lint", "-W", "style", page});
  EXPECT_EQ(mandoc.status, 0) << mandoc.out << mandoc.err;
  EXPECT_EQ(mandoc.out + mandoc.err, "");
  // groff is what man(1) uses on Debian; -ww turns on every warning.
  const Outcome groff = run({"groff", "-ww", "-z", "-man", page});
  EXPECT_EQ(groff.status, 0) << groff.err;
  EXPECT_EQ(groff.out + groff.err, "");
}

TEST(ManPage, RendersEverySectionInOrder) {
  const std::string page = rendered();
  std::size_t at = 0;
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                              "EXAMPLES", "LIMITS", "TROUBLESHOOTING"}) {
    const std::size_t found = page.find("\n" + std::string(heading) + "\n", at);
    ASSERT_NE(found, std::string::npos) << heading << " missing or out of order";
    at = found;
  }
  const std::string commands = section(page, "COMMANDS");
  for (const char* command : {"log CONTAINER", "verify CONTAINER", "migrate CONTAINER", "show CONTAINER [REV]",
                              "diff CONTAINER [A] B", "render CONTAINER [REV]", "help [COMMAND]"}) {
    EXPECT_NE(commands.find(command), std::string::npos) << command;
  }
  const std::string environment = section(page, "ENVIRONMENT");
  for (const char* variable : {"LOOMSTAVE_LOG", "LOOMSTAVE_REPORT", "NO_COLOR", "TZ"}) {
    EXPECT_NE(environment.find(variable), std::string::npos) << variable;
  }
  // groff renders it too, as man(1) shows it, without a warning.
  const Outcome groff = run({"groff", "-ww", "-T", "utf8", "-man", loomstave_test::source_dir() + "/doc/loomstave.1"});
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.err, "");
  EXPECT_NE(without_overstrikes(groff.out).find("\nTROUBLESHOOTING\n"), std::string::npos);
}

TEST(ManPage, EveryMessageHasATroubleshootingEntry) {
  const std::string page = rendered();
  const std::string whole = folded(page);
  const std::string troubleshooting = folded(section(page, "TROUBLESHOOTING"));
  ASSERT_FALSE(troubleshooting.empty());
  const std::string help = help_texts();

  std::set<std::string> seen;
  std::vector<std::string> missing;
  std::size_t checked = 0;
  for (const Literal& literal : code_literals()) {
    const std::string text = folded(literal.text);
    if (!reads_as_message(text) || !seen.insert(text).second) continue;
    if (help.find(text) != std::string::npos || listed(text) != nullptr) continue;
    const bool output_line =
        std::find(std::begin(kOutputLines), std::end(kOutputLines), text) != std::end(kOutputLines);
    ++checked;
    if (!in_page(output_line ? whole : troubleshooting, text)) {
      missing.push_back(literal.where + ": \"" + text + "\"" +
                        (output_line ? " (a result line: describe it in its command's section)" : ""));
    }
  }
  EXPECT_GT(checked, 50u) << "the scan of lib/ and src/ found almost no messages";
  std::string list;
  for (const auto& m : missing) list += "\n  " + m;
  EXPECT_TRUE(missing.empty()) << "messages without an entry under TROUBLESHOOTING in doc/loomstave.1 "
                                  "(or, if one is not a message, in kNotMessages with its reason):"
                               << list;
}

// Every variable of ours the code names (LOOMSTAVE_*, NO_COLOR) is described
// under ENVIRONMENT.
TEST(ManPage, EveryEnvironmentVariableIsDescribed) {
  static const std::regex variable("LOOMSTAVE_[A-Z0-9_]+|NO_COLOR");
  const std::string environment = folded(section(rendered(), "ENVIRONMENT"));
  std::set<std::string> named;
  for (const Literal& literal : code_literals()) {
    if (std::regex_match(literal.text, variable) && named.insert(literal.text).second) {
      EXPECT_NE(environment.find(literal.text), std::string::npos)
          << literal.where << ": " << literal.text << " is read but not described under ENVIRONMENT";
    }
  }
  EXPECT_TRUE(named.count("LOOMSTAVE_LOG") == 1 && named.count("NO_COLOR") == 1) << "the scan found no variables";
}

// The two lists name texts that exist: an entry whose text left the code goes.
TEST(ManPage, ListedTextsStillExistInTheCode) {
  std::vector<std::string> texts;
  for (const Literal& literal : code_literals()) texts.push_back(folded(literal.text));
  auto exists = [&](std::string_view listed_text, bool prefix) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return prefix ? std::string_view(t).starts_with(listed_text) : t == listed_text;
    });
  };
  for (const Listed& l : kNotMessages) EXPECT_TRUE(exists(l.text, true)) << l.text;
  for (const std::string_view line : kOutputLines) EXPECT_TRUE(exists(line, false)) << line;
}

// The matcher itself, on a small page: fields match short texts, pieces keep
// their order, and a piece far from the one before does not count.
TEST(ManPage, MatcherFindsFieldsAndOrder) {
  const std::string page = folded(
      "x rev N's copy could not be read: REASON y\n the row claims rev N, but the\n"
      "   manifest reaches M");
  EXPECT_TRUE(in_page(page, "rev {}'s copy could not be read: {}"));
  EXPECT_TRUE(in_page(page, "the row claims rev {}, but the manifest reaches {}"));
  EXPECT_TRUE(in_page(page, " could not be read: "));
  EXPECT_FALSE(in_page(page, "rev {}'s copy holds bytes that hash to {}, not {}"));
  EXPECT_FALSE(in_page(page, "the manifest reaches {}, but the row claims rev {}"));
  EXPECT_FALSE(in_page(folded("rev " + std::string(100, 'x') + "'s copy could not be read: R"),
                       "rev {}'s copy could not be read: {}"));
  const auto found = literals_of("t.cpp",
                                 "// \"a comment\"\n#include \"x.hpp\"\nauto s = \"two \" /* c */\n"
                                 "  \"parts\\u2014{}\"; char q = '\"'; int n = 1'000; auto r = R\"(raw \"x\")\";\n"
                                 "static_assert(sizeof(int) > (1), \"only the compiler says this\");");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "two parts\u2014{}");
  EXPECT_EQ(found[0].where, "t.cpp:3");
  EXPECT_EQ(found[1].text, "raw \"x\"");
}

}  // namespace
