// The diagnostic report renderer: graphical and narrated forms.
#include "render.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"

#include <string>
#include <vector>

#include "store/text.hpp"

namespace {

using loomstave_store::dump::Report;
using loomstave_store::dump::Span;

cli::RenderOptions graphical(std::size_t width = 80) { return {false, false, width}; }
cli::RenderOptions narrated() { return {true, false, 80}; }

Report at(const std::string& source, std::size_t offset, std::size_t length, std::string message = "it broke") {
  return Report{std::move(message), Span{offset, length, "here"}, "board.lsv/manifest.jsonl", source};
}

TEST(RenderGraphical, LabelledLineWithContextAndGutter) {
  const std::string source = "{\"rev\":1}\n{\"rev\":2,\"parent\":\"x\"}\n{\"rev\":3}\n{\"rev\":4}\n";
  const std::size_t offset = source.find("\"x\"");
  EXPECT_EQ(cli::render(at(source, offset, 3), graphical()),
            "  × it broke\n"
            "   ╭─[board.lsv/manifest.jsonl:2:19]\n"
            " 1 │ {\"rev\":1}\n"
            " 2 │ {\"rev\":2,\"parent\":\"x\"}\n"
            "   ·                   ─┬─\n"
            "   ·                    ╰── here\n"
            " 3 │ {\"rev\":3}\n"
            "   ╰────");
}

TEST(RenderGraphical, EdgesOfTheText) {
  struct Case {
    std::string source;
    std::size_t offset;
    std::size_t length;
    std::string expected;
  };
  const Case cases[] = {
      // The first line has no line before it; a point span takes one column.
      {"ab\ncd\n", 0, 0,
       "  × it broke\n   ╭─[board.lsv/manifest.jsonl:1:1]\n 1 │ ab\n   · ┬\n   · ╰── here\n 2 │ cd\n   ╰────"},
      // A span at the very end of a text ending in a line feed sits on the empty last line.
      {"ab\ncd\n", 6, 0,
       "  × it broke\n   ╭─[board.lsv/manifest.jsonl:3:1]\n 2 │ cd\n 3 │\n   · ┬\n   · ╰── here\n   ╰────"},
      // A torn last row; carriage returns of CRLF rows are not shown; columns count characters.
      {"ab\r\nZoë x\r\n{\"torn", 9, 5,
       "  × it broke\n   ╭─[board.lsv/manifest.jsonl:2:5]\n 1 │ ab\n 2 │ Zoë x\n   ·     ┬\n"
       "   ·     ╰── here\n 3 │ {\"torn\n   ╰────"},
      // Line numbers widen the gutter.
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\nten\n", 18, 1,
       "  × it broke\n    ╭─[board.lsv/manifest.jsonl:10:1]\n  9 │ 9\n 10 │ ten\n    · ┬\n    · ╰── here\n"
       "    ╰────"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::render(at(c.source, c.offset, c.length), graphical()), c.expected) << c.source;
  }
}

// A manifest row is hundreds of characters long: the excerpt keeps to the
// width, shows the span with an ellipsis where text was cut, and the
// underline stays under the span.
TEST(RenderGraphical, LongLinesAreClippedAroundTheSpan) {
  const std::string row =
      "{\"rev\":2,\"parent\":\"" + std::string(64, 'a') +
      "\",\"label\":\"move\",\"author\":{\"name\":\"Zoë\"},\"hash\":\"" + std::string(64, 'b') +
      "\",\"touched\":[\"b1\"],\"wall_time\":1700000000000,\"camera\":{\"x\":0,\"y\":0,\"zoom\":1}}";
  const std::string source = row + "\n" + row + "\n" + row + "\n";
  struct Case {
    std::size_t offset;
    std::size_t length;
    std::size_t width;
  };
  const std::size_t second = row.size() + 1;
  const Case cases[] = {
      {second + row.find("\"label\""), 7, 80},  // the middle of the line
      {second, 1, 80},                          // its start
      {second + row.size() - 1, 1, 80},         // its last character
      {second + row.size(), 0, 80},             // just after it
      {second, row.size(), 80},                 // wider than the room
      {second + row.find("Zoë"), 3, 40},        // a narrow terminal
  };
  for (const Case& c : cases) {
    const std::string rendered = cli::render(at(source, c.offset, c.length), graphical(c.width));
    const auto lines = loomstave_test::lines_in(rendered);
    ASSERT_GE(lines.size(), 7u) << rendered;
    for (const std::string& l : lines) {
      if (l.find("╭─[") != std::string::npos) continue;
      EXPECT_LE(loomstave_store::scalar_count(l), c.width) << rendered;
    }
    const std::string& shown = lines[3];
    EXPECT_NE(shown.find("…"), std::string::npos) << rendered;
    // The underline's ┬ stands under a character of the span.
    const std::string& rule = lines[4];
    const std::size_t tee = loomstave_store::scalar_count(rule.substr(0, rule.find("┬")));
    const std::string span_text = source.substr(c.offset, std::max<std::size_t>(c.length, 1));
    const auto shown_chars = loomstave_test::lines_in(shown)[0];
    std::size_t column = 0;
    std::string under;
    for (std::size_t i = 0; i < shown_chars.size();) {
      std::size_t len = 1;
      const auto b = static_cast<unsigned char>(shown_chars[i]);
      if (b >= 0xF0)
        len = 4;
      else if (b >= 0xE0)
        len = 3;
      else if (b >= 0xC0)
        len = 2;
      if (column == tee) under = shown_chars.substr(i, len);
      ++column;
      i += len;
    }
    if (c.length > 0 && c.offset < second + row.size()) {
      EXPECT_TRUE(span_text.find(under) != std::string::npos || under == "…") << rendered << "\nunder: " << under;
    } else {
      EXPECT_TRUE(under.empty()) << rendered;  // past the line's end
    }
  }
}

TEST(RenderNarrated, CarriesMessageSourceLineColumnsAndLabel) {
  const std::string source = "{\"rev\":1}\n{\"rev\":2,\"parent\":\"x\"}\n{\"rev\":3}\n";
  EXPECT_EQ(cli::render(at(source, source.find("\"x\""), 3), narrated()),
            "Error: it broke\n"
            "    Diagnostic severity: error\n"
            "Begin snippet for board.lsv/manifest.jsonl starting at line 1, column 1\n"
            "\n"
            "snippet line 1: {\"rev\":1}\n"
            "snippet line 2: {\"rev\":2,\"parent\":\"x\"}\n"
            "    label at line 2, columns 19 to 21: here\n"
            "snippet line 3: {\"rev\":3}");
  EXPECT_EQ(loomstave_test::lines_in(cli::render(at(source, 0, 0), narrated()))[5],
            "    label at line 1, column 1: here");
}

TEST(Render, AReportWithoutSourceIsTheMessageAlone) {
  const Report report{"revs/000003.json.gz: its stamp does not match", std::nullopt, "", ""};
  EXPECT_EQ(cli::render(report, graphical()), "  × revs/000003.json.gz: its stamp does not match");
  EXPECT_EQ(cli::render(report, narrated()), "Error: revs/000003.json.gz: its stamp does not match");
}

// The manifest is someone else's file: its bytes never reach the terminal as
// control sequences, and colour appears only when asked for.
TEST(Render, ControlCharactersAreShownNotSent) {
  const std::string source = "{\"a\":\"\x1b]0;owned\x07\x1b[2J\"}\n";
  for (const cli::RenderOptions& options : {graphical(), narrated()}) {
    const std::string rendered = cli::render(at(source, 2, 1), options);
    EXPECT_EQ(rendered.find('\x1b'), std::string::npos) << rendered;
    EXPECT_EQ(rendered.find('\x07'), std::string::npos) << rendered;
    EXPECT_NE(rendered.find("␛]0;owned␇␛[2J"), std::string::npos) << rendered;
  }
  cli::RenderOptions colour = graphical();
  colour.colour = true;
  EXPECT_NE(cli::render(at(source, 2, 1), colour).find("\x1b["), std::string::npos);
}

}  // namespace
