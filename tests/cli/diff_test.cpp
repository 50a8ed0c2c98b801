// `diff` through the built binary: the lines, counts and JSON Lines of what
// changed between two proven revs, the rev compared against when only one
// is named (the state visible before it was committed), colour only on a
// terminal, and a fault of either rev as the status 1 with nothing on
// standard output. Over generated histories the JSON lines agree with the
// tree oracle of tests/support/document_tree.hpp applied to the stored JSON.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/container_builder.hpp"
#include "support/document_gen.hpp"
#include "support/document_tree.hpp"
#include "support/pty.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"

namespace {

namespace json = loomstave_json;
namespace tree = loomstave_test::doc_tree;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::Packing;
using loomstave_test::TempDir;
using Lines = std::vector<std::string>;

// Nothing is asserted here, so tests that expect a failing status can use it; lines_of adds the
// checks for a run that must succeed.
Outcome run(const std::vector<std::string>& args, const loomstave_test::RunOptions& options = {}) {
  return loomstave_test::loomstave(args, options);
}

// The lines of a run that must succeed, with nothing on standard error.
Lines lines_of(const std::vector<std::string>& args) {
  // The checks are EXPECT, which suits a function returning a value: a failed run is recorded and
  // its lines still come back to be compared.
  const Outcome out = run(args);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  return loomstave_test::lines_in(out.out);
}

constexpr std::string_view kOne = R"({"version":3,"name":"board","blocks":{"b1":{"title":{"name":"CPU"}}}})";
// Against kOne this adds block b2 and pin p3 and changes the document's name, the three changes
// kRevTwo lists.
constexpr std::string_view kTwo =
    R"({"version":3,"name":"board v2","blocks":{"b1":{"title":{"name":"CPU"}},"b2":{"title":{"name":"PSU"}}},)"
    R"("pins":{"p3":{"owner":"b2","name":"vout"}}})";
// kTwo with b2 moved and given a role, and a text added.
constexpr std::string_view kFive =
    R"({"version":3,"name":"board v2","blocks":{"b1":{"title":{"name":"CPU"}},)"
    R"("b2":{"rect":{"top_left":{"x":4,"y":0},"size":{"w":1,"h":1}},"role":"Accent2","title":{"name":"PSU"}}},)"
    R"("pins":{"p3":{"owner":"b2","name":"vout"}},"texts":{"t1":{"text":"note"}}})";

// r1 an edit, r2 an edit, r3 undoes r2, r4 redoes r3, r5 an edit on r2's
// state; tagged "v1" at r1.
ContainerBuilder& small_history(ContainerBuilder& b) {
  // The states by rev are r1 kOne, r2 kTwo, r3 kOne, r4 kTwo and r5 kFive. An undo or redo row is
  // given the document it returns to, because its rev stores that state itself. Nothing is written
  // here, so a caller can append more revs before it calls write().
  b.edit({}, kOne).edit({}, kTwo).undo(2, {}, kOne).redo(3, {}, kTwo).edit({}, kFive).tag(1, "v1");
  return b;
}

// Changes to entities come first, grouped by kind, and the document's own line is last. The
// reverse comparison swaps + and - but keeps the order and the M.
const Lines kRevTwo = {R"(+ block b2 "PSU")", R"(+ pin p3 "vout")", "M document: name"};
const Lines kRevTwoUndone = {R"(- block b2 "PSU")", R"(- pin p3 "vout")", "M document: name"};

TEST(Diff, LinesOfEditsUndosAndRedos) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  small_history(b).write();
  const std::string c = b.root();
  struct Case {
    std::vector<std::string> revs;
    Lines lines;
  };
  // Expected lines follow from the states: 3 against 1 and 2 against 4 are empty since each pair
  // holds one document. From 1 to current, b2 is new as a whole, so it gets a single + line and
  // its rect and role are not listed as modified. Rev 0 is the empty state before the first
  // commit, so there even the name counts as a change.
  const std::vector<Case> cases = {
      // One rev: compared with the state visible before it was committed.
      {{"1"}, {R"(+ block b1 "CPU")", "M document: name"}},
      {{"2"}, kRevTwo},
      {{"3"}, kRevTwoUndone},  // the undo shows the reverse of rev 2
      {{"4"}, kRevTwo},        // the redo shows rev 2 again
      {{"5"}, {R"(M block b2 "PSU": rect, role)", R"(+ text t1 "note")"}},
      {{"latest"}, {R"(M block b2 "PSU": rect, role)", R"(+ text t1 "note")"}},
      // Two revs: A to B.
      {{"1", "2"}, kRevTwo},
      {{"2", "1"}, kRevTwoUndone},
      {{"v1", "r4"}, kRevTwo},
      {{"0", "1"}, {R"(+ block b1 "CPU")", "M document: name"}},
      {{"3", "1"}, {}},
      {{"2", "4"}, {}},
      {{"5", "5"}, {}},
      {{"1", "current"}, {R"(+ block b2 "PSU")", R"(+ pin p3 "vout")", R"(+ text t1 "note")", "M document: name"}},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args = {"diff", c};
    args.insert(args.end(), k.revs.begin(), k.revs.end());
    EXPECT_EQ(lines_of(args), k.lines) << fmt::format("{}", fmt::join(k.revs, " "));
  }
  // Only kinds that changed get a row, and the last line sums all rows: 1 + 1 + 1 gives 3 changes.
  // With no difference the total stands alone.
  EXPECT_EQ(lines_of({"diff", "--stat", c, "2"}),
            (Lines{"block: 1 added, 0 removed, 0 modified", "pin: 1 added, 0 removed, 0 modified",
                   "document: 0 added, 0 removed, 1 modified", "3 changes"}));
  EXPECT_EQ(lines_of({"diff", "--stat", c, "5"}),
            (Lines{"block: 0 added, 0 removed, 1 modified", "text: 1 added, 0 removed, 0 modified", "2 changes"}));
  EXPECT_EQ(lines_of({"diff", "--stat", c, "2", "4"}), Lines{"0 changes"});

  // JSON Lines: one object per change, the text line's content.
  const Lines json_lines = lines_of({"diff", "--json", c, "5"});
  // The loop below indexes expected and fields by line, so a wrong count has to end the test here.
  ASSERT_EQ(json_lines.size(), 2u);
  const std::vector<std::vector<std::pair<std::string, std::string>>> expected = {
      {{"change", "modified"}, {"kind", "block"}, {"id", "b2"}, {"name", "PSU"}},
      {{"change", "added"}, {"kind", "text"}, {"id", "t1"}, {"name", "note"}},
  };
  // Runs parallel to expected. Only a modified entity names its fields; for an added one the array
  // is present but empty.
  const std::vector<std::vector<std::string>> fields = {{"rect", "role"}, {}};
  for (std::size_t i = 0; i < json_lines.size(); ++i) {
    auto value = json::parse(json_lines[i]);
    ASSERT_TRUE(value) << json_lines[i];
    const auto* object = std::get_if<json::Object>(&value->v);
    ASSERT_NE(object, nullptr) << json_lines[i];
    // The five members are change, kind, id, name and fields. Counting them makes an extra member
    // fail too, which the lookups below would miss.
    ASSERT_EQ(object->size(), 5u) << json_lines[i];
    for (const auto& [key, text] : expected[i]) {
      const json::Value* member = json::find(*object, key);
      ASSERT_NE(member, nullptr) << key;
      EXPECT_EQ(std::get<std::string>(member->v), text) << key;
    }
    std::vector<std::string> names;
    for (const json::Value& f : std::get<json::Array>(json::find(*object, "fields")->v)) {
      names.push_back(std::get<std::string>(f.v));
    }
    EXPECT_EQ(names, fields[i]);
  }
  EXPECT_EQ(lines_of({"diff", "--json", c, "2", "4"}), Lines{});
  // The two output forms exclude each other. That is a usage error with status 2, distinct from
  // the status 1 of a faulty container.
  const Outcome both = run({"diff", "--json", "--stat", c, "2"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.out, "");
}

// The same document once in its object form and once in its array form
// (and in spellings of every kind) compares empty.
TEST(Diff, SpellingsOfOneDocumentCompareEmpty) {
  loomstave_test::DocumentShape shape;
  shape.entities = 400;
  shape.artworks = 3;
  // One model is the source of all three revs, so any line diff prints between them comes from the
  // spelling alone.
  const auto model = tree::model_of(loomstave_test::generate_document(shape).json);
  ASSERT_TRUE(model);
  tree::Random rnd(11);
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  const std::string objects = tree::write(*model, rnd, {.plain = true});
  const std::string arrays = tree::write(*model, rnd, {.arrays = true});
  // Proves that the array form was really written, with block b2 opening as an array. Without it
  // the test could compare two object forms and pass for nothing.
  ASSERT_NE(arrays.find(R"("blocks":{"b2":[)"), std::string::npos);
  b.edit({}, objects).edit({}, arrays, Packing::Zstd).edit({}, tree::write(*model, rnd)).write();
  for (const auto& [a, to] : std::vector<std::pair<std::string, std::string>>{{"1", "2"}, {"2", "1"}, {"1", "3"}}) {
    const Outcome out = run({"diff", b.root(), a, to});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "") << a << " " << to;
  }
  EXPECT_EQ(lines_of({"diff", "--stat", b.root(), "2"}), Lines{"0 changes"});
  // Rev 1 alone is compared with the empty document, so everything in it is an addition: one line
  // for each entity of the seven maps, one for the document and one for each asset. This also
  // shows that the empty results above do not come from an empty document.
  EXPECT_EQ(lines_of({"diff", b.root(), "1"}).size(),
            model->maps[0].size() + model->maps[1].size() + model->maps[2].size() + model->maps[3].size() +
                model->maps[4].size() + model->maps[5].size() + model->maps[6].size() + 1 + model->assets.size());
}

TEST(Diff, ColourOnlyOnATerminalAndNamesEscapedThere) {
  LOOMSTAVE_REQUIRE_PTY();
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  // The builder is not written yet, so the edit that follows becomes r6 on top of r5.
  small_history(b);
  // A name with a DEL and a C1 control, which a JSON string literal keeps.
  b.edit({}, R"({"version":3,"name":"board v2","blocks":{"b1":{"title":{"name":"CPU"}},"b2":{"title":{"name":"PSU"}},)"
             "\"b9\":{\"title\":{\"name\":\"del\x7f csi\xc2\x9b\"}}},"
             R"("pins":{"p3":{"owner":"b2","name":"vout"}}})");
  b.write();
  const auto on_terminal = [&](const std::vector<std::string>& args,
                               std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    // The entry without a value goes in front, so a NO_COLOR passed by the caller comes after it
    // and decides. Colour is thus expected unless a case asks for none, whatever the environment
    // of the test run holds.
    env.insert(env.begin(), {"NO_COLOR", std::nullopt});
    const auto shown = loomstave_test::loomstave_on_terminal(args, {.cwd = dir.path(), .env = env});
    EXPECT_EQ(shown.status, 0);
    return shown.terminal;
  };
  // Modified is yellow (33), added green (32) and removed red (31), with the reset before the line
  // end. The carriage returns come from the terminal, which turns each line feed into CR LF; the
  // piped runs below have bare line feeds.
  EXPECT_EQ(on_terminal({"diff", "board.lsv", "5"}),
            "\x1b[33mM block b2 \"PSU\": rect, role\x1b[0m\r\n\x1b[32m+ text t1 \"note\"\x1b[0m\r\n");
  EXPECT_EQ(on_terminal({"diff", "board.lsv", "3"}),
            "\x1b[31m- block b2 \"PSU\"\x1b[0m\r\n\x1b[31m- pin p3 \"vout\"\x1b[0m\r\n"
            "\x1b[33mM document: name\x1b[0m\r\n");
  EXPECT_EQ(on_terminal({"diff", "board.lsv", "3"}, {{"NO_COLOR", "1"}}),
            "- block b2 \"PSU\"\r\n- pin p3 \"vout\"\r\nM document: name\r\n");
  // The counts stay uncoloured even on a terminal where colour is allowed.
  EXPECT_EQ(on_terminal({"diff", "--stat", "board.lsv", "3"}),
            "block: 0 added, 1 removed, 0 modified\r\npin: 0 added, 1 removed, 0 modified\r\n"
            "document: 0 added, 0 removed, 1 modified\r\n3 changes\r\n");
  EXPECT_EQ(on_terminal({"diff", "board.lsv", "4", "6"}, {{"NO_COLOR", "1"}}),
            "+ block b9 \"del\\x7f csi\\u009b\"\r\n");
  // Piped: no colour, and the name's bytes as the literal holds them.
  const Outcome piped = run({"diff", "board.lsv", "4", "6"}, {.cwd = dir.path()});
  EXPECT_EQ(piped.out, "+ block b9 \"del\x7f csi\xc2\x9b\"\n");
  EXPECT_EQ(run({"diff", "board.lsv", "3"}, {.cwd = dir.path()}).out,
            "- block b2 \"PSU\"\n- pin p3 \"vout\"\nM document: name\n");
}

TEST(Diff, AFaultOfEitherRevShowsNothing) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  small_history(b).write();
  const std::string c = b.root();
  // Flips one bit in the middle of a rev's stored file, keeping its length, and returns the
  // message expected for it. The digest of the intact bytes must be taken before the flip, since
  // the message names the found digest first and the recorded one second.
  const auto spoil = [&](std::uint64_t rev) {
    const std::string path = c + "/" + ContainerBuilder::rev_entry(rev);
    std::string bytes = loomstave_test::read_file(path);
    const std::string stamp = loomstave_test::b3sum(bytes);
    bytes[bytes.size() / 2] ^= 0x40;
    loomstave_test::write_file(path, bytes);
    return fmt::format("rev {}'s copy holds bytes that hash to {}, not {}", rev, loomstave_test::b3sum(bytes), stamp);
  };
  // Both revs are damaged in the same container at once, so the cases can tell which fault is
  // named when both sides are bad.
  const std::string one = spoil(1);
  const std::string four = spoil(4);
  struct Case {
    std::vector<std::string> revs;
    std::string fault;
  };
  // The rev named first on the command line wins: 1 4 reports rev 1, while 4 1 reports rev 4. The
  // tag v1 resolves to r1 and meets the same fault.
  const std::vector<Case> cases = {
      {{"1", "5"}, one},  {{"5", "1"}, one},  {{"2"}, one},  // A, the rev before 2, is 1
      {{"4", "5"}, four}, {{"1", "4"}, one},                 // both: the first named
      {{"4", "1"}, four}, {{"v1", "2"}, one},
  };
  for (const Case& k : cases) {
    const std::string what = fmt::format("{}", fmt::join(k.revs, " "));
    std::vector<std::string> args = {"diff", c};
    args.insert(args.end(), k.revs.begin(), k.revs.end());
    for (const char* mode : {"", "--stat"}) {
      // The option goes between the command and the container. The empty mode stands for the plain
      // listing and must not be passed as an argument.
      std::vector<std::string> with = args;
      if (*mode != '\0') with.insert(with.begin() + 1, mode);
      const Outcome out = run(with);
      EXPECT_EQ(out.status, 1) << what;
      EXPECT_EQ(out.out, "") << what;
      EXPECT_NE(out.err.find(k.fault), std::string::npos) << what << ": " << out.err;
    }
    // With --json the fault moves to standard output as an object and standard error stays empty,
    // the reverse of the two modes above. The status is 1 either way.
    args.insert(args.begin() + 1, "--json");
    const Outcome json_out = run(args);
    EXPECT_EQ(json_out.status, 1) << what;
    EXPECT_EQ(json_out.err, "") << what;
    auto value = json::parse(json_out.out);
    ASSERT_TRUE(value) << json_out.out;
    const auto& fault = std::get<json::Object>(json::find(std::get<json::Object>(value->v), "fault")->v);
    EXPECT_EQ(std::get<std::string>(json::find(fault, "message")->v), k.fault) << what;
    EXPECT_EQ(std::get<std::string>(json::find(fault, "kind")->v), "mismatched") << what;
    const std::uint64_t rev = k.fault == one ? 1 : 4;
    EXPECT_EQ(std::get<std::uint64_t>(json::find(fault, "rev")->v), rev) << what;
    EXPECT_EQ(std::get<std::string>(json::find(fault, "path")->v), c + "/" + ContainerBuilder::rev_entry(rev)) << what;
  }
  // The revs without a fault still compare.
  EXPECT_EQ(lines_of({"diff", c, "3"}), kRevTwoUndone);
  // Revs the history does not have.
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"diff", c, "9"}, c + ": the history has no rev 9: its newest is r5 (loomstave log lists every rev)\n"},
           {{"diff", c, "nosuch", "2"},
            c + ": no rev carries the tag 'nosuch' (loomstave log shows each rev's tags)\n"},
       }) {
    const Outcome out = run(args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, err);
  }
}

TEST(Diff, ABreakEndsItAndAnUnfinishedRowIsAWarning) {
  {
    TempDir dir;
    ContainerBuilder b(dir / "board.lsv");
    // The third row is chained to a made-up digest instead of that of the row before it, so the
    // chain breaks after the two revs that are compared.
    b.edit({}, kOne).edit({}, kTwo).chain_to(std::string(64, 'b')).edit().write();
    const Outcome verified = run({"verify", b.root()});
    const Outcome out = run({"diff", b.root(), "1", "2"});
    // r1 and r2 both lie before the break, yet diff refuses them: the whole manifest has to hold
    // before any rev is compared.
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    // diff puts on standard error what verify splits between the two streams: the first line of
    // its standard output, then its standard error.
    EXPECT_EQ(out.err, loomstave_test::lines_in(verified.out).at(0) + "\n" + verified.err);
    const Outcome json_out = run({"diff", "--json", b.root(), "1", "2"});
    EXPECT_EQ(json_out.status, 1);
    EXPECT_EQ(json_out.err, "");
    auto value = json::parse(json_out.out);
    ASSERT_TRUE(value) << json_out.out;
    const auto& fault = std::get<json::Object>(json::find(std::get<json::Object>(value->v), "fault")->v);
    EXPECT_EQ(std::get<std::string>(json::find(fault, "kind")->v), "rewritten");
    EXPECT_EQ(std::get<std::uint64_t>(json::find(fault, "line")->v), 3u);
  }
  {
    TempDir dir;
    ContainerBuilder b(dir / "board.lsv");
    // The torn text is the start of a row for r3 that never ends. Unlike a broken chain it does
    // not stop the comparison: the status is 0 and only a warning is added.
    b.edit({}, kOne).edit({}, kTwo).torn("{\"rev\":3").write();
    const Outcome out = run({"diff", b.root(), "2"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(loomstave_test::lines_in(out.out), kRevTwo);
    EXPECT_EQ(out.err, b.root() +
                           "/manifest.jsonl: warning: the manifest ends in a row that was never finished; the editor "
                           "drops it on the next open\n");
    // JSON Lines hold changes only.
    const Outcome json_out = run({"diff", "--json", b.root(), "2"});
    EXPECT_EQ(json_out.status, 0);
    EXPECT_EQ(json_out.err, "");
    // The three changes of rev 2 and nothing else; in this mode the warning appears on neither
    // stream.
    EXPECT_EQ(loomstave_test::lines_in(json_out.out).size(), 3u);
  }
}

// --- against the tree oracle ---

// Every hash a record holds, through its sub-records and lists.
void hashes_in(const tree::Record& record, const json::Value& value, std::vector<std::string>& out) {
  // The model holds a record as an array whose positions match record.fields, so the same index
  // picks the specification and its value.
  const auto& fields = std::get<json::Array>(value.v);
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const tree::FieldSpec& f = record.fields[i];
    if (f.kind == tree::Kind::Hash) {
      out.push_back(std::get<std::string>(fields[i].v));
    } else if (f.kind == tree::Kind::Record) {
      hashes_in(*f.record, fields[i], out);
    } else if (f.kind == tree::Kind::List) {
      // A list's items are records described by f.record, so each one is walked like a single
      // sub-record.
      for (const json::Value& item : std::get<json::Array>(fields[i].v)) hashes_in(*f.record, item, out);
    }
  }
}

// The random edits place artwork by random hashes; a rev is proven only when
// what it places is present, so each one is embedded.
void embed_placed(tree::Model& m) {
  // Hashes are gathered from all maps first and the assets filled in afterwards. tree::MAPS and
  // m.maps share their index, which pairs each map with the layout of its records.
  std::vector<std::string> placed;
  for (std::size_t k = 0; k < tree::MAPS.size(); ++k) {
    for (const auto& [n, record] : m.maps[k]) hashes_in(*tree::MAPS[k].record, record, placed);
  }
  for (const std::string& hash : placed) {
    // Skips hashes that already have an asset, so existing artwork keeps its payload and a hash
    // placed several times is embedded once.
    if (m.assets.contains(hash)) continue;
    json::Object svg;
    svg.emplace_back("svg", json::Value{std::string("<svg/>")});
    m.assets[hash] = json::Value{std::move(svg)};
  }
}

// A line of diff --json in the oracle's terms.
tree::Difference difference_of(const std::string& line) {
  // The '?' stays when the line does not parse, and an unknown change word yields it too, so such
  // a line cannot match a real difference of the oracle.
  tree::Difference d{'?', "", "", {}};
  auto value = json::parse(line);
  EXPECT_TRUE(value) << line;
  if (!value) return d;
  const auto& object = std::get<json::Object>(value->v);
  const std::string change = std::get<std::string>(json::find(object, "change")->v);
  d.change = change == "added" ? '+' : change == "removed" ? '-' : change == "modified" ? 'M' : '?';
  d.what = std::get<std::string>(json::find(object, "kind")->v);
  // The oracle joins kind and id, as in "block b2". A change to the document itself has no id
  // string, so its kind stands alone. Both members must be present in the line, whatever they
  // hold.
  if (const auto* id = std::get_if<std::string>(&json::find(object, "id")->v)) d.what += " " + *id;
  if (const auto* name = std::get_if<std::string>(&json::find(object, "name")->v)) d.name = *name;
  for (const json::Value& f : std::get<json::Array>(json::find(object, "fields")->v)) {
    d.fields.push_back(std::get<std::string>(f.v));
  }
  return d;
}

TEST(Diff, JsonLinesAgreeWithTheTreeOracleOverGeneratedHistories) {
  constexpr std::uint64_t kSeeds = 3;
  constexpr int kSteps = 6;
  std::size_t changes = 0;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    // The generator depends only on the seed, so a failing history can be run again; the trace
    // above names the seed.
    tree::Random rnd(seed * 104729);
    loomstave_test::DocumentShape shape;
    // Gives 110, 140 and 170 entities for the three seeds, with 2, 3 and 1 artworks.
    shape.entities = 80 + seed * 30;
    shape.seed = seed;
    shape.artworks = 1 + seed % 3;
    auto model = tree::model_of(loomstave_test::generate_document(shape).json);
    ASSERT_TRUE(model);
    TempDir dir;
    ContainerBuilder b(dir / "board.lsv");
    // The stored JSON of each rev, rev 0 the empty document.
    std::vector<std::string> stored = {"{\"version\":3}"};
    for (int step = 0; step < kSteps; ++step) {
      // The first step makes no edits, so rev 1 stores the generated document as it is; each later
      // step makes at least one.
      const std::uint32_t edits = step == 0 ? 0 : 1 + rnd.below(6);
      for (std::uint32_t e = 0; e < edits; ++e) tree::edit(*model, rnd);
      embed_placed(*model);
      // Each rev is written in a freshly drawn spelling, so diff has to tell real changes from
      // mere differences in form. Pushing once per rev keeps the index in stored equal to the rev
      // number.
      stored.push_back(tree::write(*model, rnd));
      b.edit({}, stored.back(), step % 2 == 0 ? Packing::Gzip : Packing::Zstd);
    }
    // An undo and a redo, whose files hold the states they return to.
    b.undo(kSteps, {}, stored[kSteps - 1]);
    stored.push_back(stored[kSteps - 1]);
    b.redo(kSteps + 1, {}, stored[kSteps]);
    stored.push_back(stored[kSteps]);
    b.write();
    const std::size_t last = stored.size() - 1;
    // The rev each one is compared with when it is named alone: the one
    // before an edit, the state an undo or a redo left.
    std::vector<std::size_t> before(stored.size());
    // For the six edits the rev before is also the visible state. r7 is compared with r6, which it
    // undid, and r8 with r5, because that is the state r7 had restored.
    for (std::size_t rev = 1; rev <= kSteps; ++rev) before[rev] = rev - 1;
    before[kSteps + 1] = kSteps;
    before[kSteps + 2] = kSteps - 1;
    // Covers the whole history both ways from the empty document, a long step forward and one
    // backward, and then each pair of neighbours.
    std::vector<std::pair<std::size_t, std::size_t>> pairs = {{0, last}, {last, 0}, {1, kSteps}, {kSteps, 2}};
    for (std::size_t rev = 1; rev <= last; ++rev) pairs.emplace_back(rev - 1, rev);
    // The expected result is computed from the stored JSON parsed anew, not from the live model,
    // which by now holds only the state after the last edit. A failed ASSERT leaves just this
    // lambda, so the remaining pairs still run.
    const auto check = [&](std::size_t a, std::size_t to, const std::vector<std::string>& args) {
      const auto ma = tree::model_of(stored[a]);
      const auto mb = tree::model_of(stored[to]);
      ASSERT_TRUE(ma && mb);
      const auto expected = tree::differences(*ma, *mb);
      std::vector<tree::Difference> got;
      for (const std::string& line : lines_of(args)) got.push_back(difference_of(line));
      EXPECT_EQ(got, expected) << fmt::format("{}", fmt::join(args, " "));
      changes += expected.size();
    };
    for (const auto& [a, to] : pairs) {
      check(a, to, {"diff", "--json", b.root(), std::to_string(a), std::to_string(to)});
    }
    for (std::size_t rev = 1; rev <= last; ++rev) {
      // The same check with one rev named: the expected side comes from before, while the command
      // must find that rev by itself.
      check(before[rev], rev, {"diff", "--json", b.root(), std::to_string(rev)});
    }
  }
  // The histories changed something to compare.
  EXPECT_GT(changes, 100u);
}

}  // namespace
