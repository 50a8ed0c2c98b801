// `render` end to end: the picture of every rev of the example holds an
// element for every entity of its document, a picture of a change marks
// exactly what `diff` lists, files are replaced atomically, PNG is PNG and
// never reaches a terminal, and the picture committed under doc/ is the one
// the tool draws today. Pictures are read back by a real XML parser
// (tests/picture/check_svg.py), not by the code that wrote them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/container_builder.hpp"
#include "support/paths.hpp"
#include "support/pty.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"

namespace {

using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::RunOptions;
using loomstave_test::TempDir;

std::string example() { return loomstave_test::source_dir() + "/examples/board.lsv"; }

// What the XML parser found in a picture: the classes of each element with
// an id, and the problems it names.
struct Parsed {
  std::map<std::string, std::set<std::string>> classes;  // by id
  std::set<std::string> ids;
  std::vector<std::string> problems;
  int status = -1;
};

Parsed parse_svg(const std::string& svg) {
  TempDir dir;
  loomstave_test::write_file(dir / "picture.svg", svg);
  const Outcome o = loomstave_test::run(
      {"/usr/bin/python3", loomstave_test::source_dir() + "/tests/picture/check_svg.py", dir / "picture.svg"});
  Parsed parsed;
  parsed.status = o.status;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    std::string id;
    words >> word >> id;
    if (word == "id") parsed.ids.insert(id);
    if (word == "problem") parsed.problems.push_back(line);
    if (word == "class") {
      for (std::string c; words >> c;) parsed.classes[id].insert(c);
    }
  }
  return parsed;
}

// The element id of each entity a document's JSON holds (object form, as
// the example writes it): "block-b1", "route-label-x1", ...
std::set<std::string> entity_ids(const std::string& json) {
  static const std::map<std::string, std::string> kKinds{
      {"blocks", "block"}, {"pins", "pin"},   {"routes", "route"}, {"route_labels", "route-label"},
      {"texts", "text"},   {"areas", "area"}, {"images", "image"}};
  std::set<std::string> ids;
  auto value = loomstave_json::parse(json);
  EXPECT_TRUE(value) << json.substr(0, 200);
  if (!value) return ids;
  for (const auto& [key, member] : std::get<loomstave_json::Object>(value->v)) {
    const auto kind = kKinds.find(key);
    if (kind == kKinds.end()) continue;
    for (const auto& [id, entity] : std::get<loomstave_json::Object>(member.v)) ids.insert(kind->second + "-" + id);
  }
  return ids;
}

Outcome loomstave(const std::vector<std::string>& args) { return loomstave_test::loomstave(args); }

TEST(RenderCommand, EveryRevOfTheExampleDrawsEveryEntity) {
  const Outcome log = loomstave({"log", "--json", example()});
  ASSERT_EQ(log.status, 0) << log.err;
  const std::size_t revs = loomstave_test::lines_in(log.out).size();
  ASSERT_GT(revs, 5u);
  for (std::size_t rev = 0; rev <= revs; ++rev) {
    SCOPED_TRACE(rev);
    const Outcome shown = loomstave({"show", example(), std::to_string(rev)});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const Outcome drawn = loomstave({"render", example(), std::to_string(rev)});
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_EQ(drawn.err, "");  // the example's references all resolve
    const Parsed parsed = parse_svg(drawn.out);
    EXPECT_EQ(parsed.status, 0) << ::testing::PrintToString(parsed.problems);
    for (const std::string& id : entity_ids(shown.out)) EXPECT_TRUE(parsed.ids.count(id)) << id;
  }
}

// The marks are exactly the entities diff lists, each with its change as
// the class: for every pair of consecutive revs, and across the whole
// history with --from.
TEST(RenderCommand, ADiffMarksExactlyWhatDiffLists) {
  static const std::map<std::string, std::string> kMark{
      {"added", "added"}, {"removed", "removed"}, {"modified", "modified"}};
  const auto check = [&](const std::vector<std::string>& diff_args, const std::vector<std::string>& render_args) {
    const Outcome listed = loomstave(diff_args);
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, std::string> expected;  // element id -> mark
    for (const std::string& line : loomstave_test::lines_in(listed.out)) {
      auto value = loomstave_json::parse(line);
      ASSERT_TRUE(value) << line;
      const auto& change = std::get<loomstave_json::Object>(value->v);
      const std::string kind = std::get<std::string>(loomstave_json::find(change, "kind")->v);
      if (kind == "document" || kind == "asset") continue;  // not entities of the picture
      const std::string id = std::get<std::string>(loomstave_json::find(change, "id")->v);
      expected[kind + "-" + id] = kMark.at(std::get<std::string>(loomstave_json::find(change, "change")->v));
    }
    const Outcome drawn = loomstave(render_args);
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    const Parsed parsed = parse_svg(drawn.out);
    EXPECT_EQ(parsed.status, 0);
    std::map<std::string, std::string> marked;
    for (const auto& [id, classes] : parsed.classes) {
      for (const char* mark : {"added", "removed", "modified"}) {
        if (classes.count(mark)) marked[id] = mark;
      }
    }
    EXPECT_EQ(marked, expected) << ::testing::PrintToString(render_args);
  };
  for (int rev = 1; rev <= 11; ++rev) {
    check({"diff", "--json", example(), std::to_string(rev)}, {"render", "--diff", example(), std::to_string(rev)});
  }
  check({"diff", "--json", example(), "2", "latest"}, {"render", "--diff", "--from", "2", example(), "latest"});
  check({"diff", "--json", example(), "latest", "3"}, {"render", "--diff", "--from", "latest", example(), "3"});
}

TEST(RenderCommand, TheCommittedPictureIsCurrent) {
  const Outcome drawn = loomstave({"render", example()});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_EQ(drawn.out, loomstave_test::read_file(loomstave_test::source_dir() + "/doc/board.svg"))
      << "doc/board.svg is stale: run `loomstave render examples/board.lsv -o doc/board.svg`";
}

// -o replaces the file atomically: its new bytes are the picture, nothing
// is left beside it, its permission bits are kept; a render that fails
// leaves the old file as it was.
TEST(RenderCommand, OutputFilesAreReplacedWhole) {
  TempDir dir;
  const std::string svg = dir / "board.svg";
  loomstave_test::write_file(svg, "old picture");
  ASSERT_EQ(::chmod(svg.c_str(), 0640), 0);
  const Outcome written = loomstave({"render", "-o", svg, example(), "v1.0"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(loomstave_test::read_file(svg), loomstave({"render", example(), "v1.0"}).out);
  EXPECT_EQ(loomstave_test::files_under(dir.path()).size(), 1u);

  const Outcome failed = loomstave({"render", "--output", svg, example(), "99"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("the history has no rev 99"), std::string::npos) << failed.err;
  EXPECT_EQ(loomstave_test::read_file(svg), loomstave({"render", example(), "v1.0"}).out);

  // PNG: from the file's name, or asked for.
  const Outcome png = loomstave({"render", example(), "-o", dir / "board.png"});
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_EQ(loomstave_test::read_file(dir / "board.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  const Outcome piped = loomstave({"render", "--format", "png", example()});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, loomstave_test::read_file(dir / "board.png"));
  const Outcome svg_named_png = loomstave({"render", "--format", "svg", "-o", dir / "really.png", example()});
  EXPECT_EQ(svg_named_png.status, 0);
  EXPECT_EQ(loomstave_test::read_file(dir / "really.png").substr(0, 5), "<?xml");
}

TEST(RenderCommand, RefusalsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases{
      {{"render", "--scale", "4096", "--format", "png", example()},
       1,
       "more than 16384 on a side: choose a smaller --scale"},
      {{"render", "--scale", "0", example()}, 2, "a scale is a whole number of pixels, from 1 to 4096"},
      {{"render", "--format", "gif", example()}, 2, "a format is svg or png"},
      {{"render", "--from", "1", example()}, 2, "cannot be used without '--diff'"},
      {{"render", example(), "nosuch"}, 1, "no rev carries the tag 'nosuch'"},
      {{"render", example(), "1", "2"}, 2, "unexpected argument '2' found"},
  };
  for (const Case& c : cases) {
    const Outcome o = loomstave(c.args);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args) << o.err;
    EXPECT_EQ(o.out, "") << ::testing::PrintToString(c.args);
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
  // The scale sets the pixels per cell: twice the scale, twice the width.
  const auto width = [](const std::string& svg) {
    const auto at = svg.find("width=\"");
    return std::stoul(svg.substr(at + 7));
  };
  EXPECT_EQ(width(loomstave({"render", "--scale", "32", example()}).out),
            2 * width(loomstave({"render", example()}).out));
}

TEST(RenderCommand, PngIsNotWrittenToATerminal) {
  LOOMSTAVE_REQUIRE_PTY();
  const auto png = loomstave_test::loomstave_on_terminal({"render", "--format", "png", example()});
  EXPECT_EQ(png.status, 1);
  EXPECT_NE(png.terminal.find("binary output is not written to a terminal"), std::string::npos) << png.terminal;
  EXPECT_EQ(png.terminal.find("PNG"), std::string::npos);
  const auto svg = loomstave_test::loomstave_on_terminal({"render", example()});
  EXPECT_EQ(svg.status, 0);
  EXPECT_NE(svg.terminal.find("<svg"), std::string::npos);
}

// A document whose references do not resolve is drawn all the same, each
// dangling reference a warning on standard error; a rev that is not whole is
// not drawn at all.
TEST(RenderCommand, DanglingReferencesAreWarningsAndFaultsAreFaults) {
  TempDir dir;
  ContainerBuilder b(dir / "odd.lsv");
  b.edit({}, R"({"version":3,"blocks":{"b1":{"parent":"b1"}},"pins":{"p1":{"owner":"b9"}},)"
             R"("routes":{"r1":{"from":"p1","to":"p7"}}})")
      .edit();
  b.write();
  const Outcome drawn = loomstave({"render", b.root(), "1"});
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  const Parsed parsed = parse_svg(drawn.out);
  EXPECT_EQ(parsed.status, 0);
  for (const char* id : {"block-b1", "pin-p1", "route-r1"}) EXPECT_TRUE(parsed.ids.count(id)) << id;
  const auto warnings = loomstave_test::lines_in(drawn.err);
  EXPECT_EQ(warnings.size(), 3u) << drawn.err;
  for (const std::string& line : warnings) EXPECT_EQ(line.rfind(b.root() + ": warning: ", 0), 0u) << line;

  loomstave_test::write_file(b.root() + "/revs/000002.json.gz", ContainerBuilder::gzip(R"({"version":3,"name":"x"})"));
  const Outcome faulty = loomstave({"render", b.root(), "2"});
  EXPECT_EQ(faulty.status, 1);
  EXPECT_EQ(faulty.out, "");
  EXPECT_NE(faulty.err.find("rev 2's copy holds bytes that hash to"), std::string::npos) << faulty.err;
}

// The same picture on one thread and on many.
TEST(RenderCommand, ThreadsChangeNoByte) {
  const std::vector<std::string> args{"render", "--diff", "--from", "1", example(), "latest"};
  const Outcome one = loomstave_test::loomstave(args, RunOptions{{{"LOOMSTAVE_THREADS", "1"}}, "", ""});
  const Outcome many = loomstave_test::loomstave(args, RunOptions{{{"LOOMSTAVE_THREADS", "8"}}, "", ""});
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(one.out, many.out);
}

}  // namespace
