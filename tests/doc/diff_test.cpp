/*
 * Checks the comparison of two documents and its written forms, partly against literal expected
 * output and partly against a second, tree-shaped model of the same texts. Most tests start from
 * JSON text: read() turns it into a Document, diff::changes compares two of them, and the result
 * is flattened into lines or into the oracle's own records. Both flattenings keep the order of the
 * changes, so a correct set in the wrong order still fails. Small edits of one board pin down
 * single fields, random histories cover combinations, and the closing tests build Change values by
 * hand to check the line, JSON and statistics forms without any parsing.
 */
#include "doc/diff.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/document.hpp"
#include "json/value.hpp"
#include "support/document_gen.hpp"
#include "support/document_tree.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

using namespace loomstave_doc;  // NOLINT: test file
namespace tree = loomstave_test::doc_tree;
namespace json = loomstave_json;
using diff::Change;
using diff::ChangeKind;

Document read(std::string_view text) {
  auto d = read_document(text);
  EXPECT_TRUE(d.has_value()) << d.error().display() << "\nin: " << text.substr(0, 2000);
  return d ? std::move(*d) : Document::empty();
}

std::vector<std::string> lines_of(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) out.push_back(diff::line(c));
  return out;
}

// The first text is the state before and the second the state after, so an entity found only in b
// gives a "+" line and one found only in a gives a "-" line.
std::vector<std::string> lines_between(std::string_view a, std::string_view b) {
  return lines_of(diff::changes(read(a), read(b)));
}

// The comparison in the oracle's terms.
std::vector<tree::Difference> as_differences(const std::vector<Change>& changes) {
  std::vector<tree::Difference> out;
  for (const Change& c : changes) {
    tree::Difference d;
    // These are the same three characters that open the text from diff::line, which lets the
    // history test further down use either source for its tallies.
    d.change = c.change == ChangeKind::Added ? '+' : c.change == ChangeKind::Removed ? '-' : 'M';
    d.what = c.what.display();
    // An absent name and an empty one both become "" here, so agreement with the oracle says
    // nothing about that difference. The JSON tests cover it, where an absent name is written as
    // null.
    d.name = c.name.value_or("");
    for (const auto f : c.fields) d.fields.emplace_back(f);
    out.push_back(std::move(d));
  }
  return out;
}

// Used only for failure messages. A changed pin direction would show as: M pin p3 [vout] dir.
std::string shown(const std::vector<tree::Difference>& ds) {
  std::string out;
  for (const auto& d : ds) {
    out += d.change;
    out += ' ' + d.what + " [" + d.name + "]";
    for (const auto& f : d.fields) out += ' ' + f;
    out += '\n';
  }
  return out;
}

// changes(a, b) against the tree oracle over the same two texts.
void expect_agreement(const std::string& a, const std::string& b, const std::string& context) {
  // The oracle builds its models from the raw texts and shares no parsed Document with the code
  // under test, so a mistake made while reading a text can show up as a disagreement too.
  const auto ma = tree::model_of(a);
  const auto mb = tree::model_of(b);
  // A failed ASSERT leaves only this helper, not the test that called it. Callers that loop have
  // to look at HasFailure() themselves if they want to stop.
  ASSERT_TRUE(ma && mb) << context;
  const auto expected = tree::differences(*ma, *mb);
  const auto got = as_differences(diff::changes(read(a), read(b)));
  EXPECT_EQ(got, expected) << context << "\nexpected:\n" << shown(expected) << "got:\n" << shown(got);
}

// Rev 0 has no file to unpack and is given as the smallest document. Other revs are unpacked by
// the gzip program, which must be on the path, from a file name padded to six digits: rev 7 is
// 000007.json.gz. If gzip fails, the status check records it and whatever was printed is still
// returned.
std::string example_rev(int rev) {
  if (rev == 0) return R"({"version":3})";
  const auto out = loomstave_test::run(
      {"gzip", "-dc", loomstave_test::source_dir() + fmt::format("/examples/board.lsv/revs/{:06}.json.gz", rev)});
  EXPECT_EQ(out.status, 0) << out.err;
  return out.out;
}

// The identifier expected in the asset line when rev 10 brings in the board outline, and again
// when going from rev 11 back to rev 3 takes it out.
constexpr std::string_view BOARD_OUTLINE = "26633258d4d52825c33f745e1d04f40f6e301d0e87dca499f42f89f32dd4be35";

TEST(DocumentDiff, ExampleRevsGiveTheirLines) {
  // Filled in rev order from 0 to 11, so the a and b of a case below serve directly as indexes.
  std::vector<std::string> revs;
  for (int rev = 0; rev <= 11; ++rev) revs.push_back(example_rev(rev));

  struct Case {
    int a;
    int b;
    std::vector<std::string> lines;
  };
  // Copied into a std::string because a string literal and a string_view can't be joined with +.
  const std::string outline(BOARD_OUTLINE);
  // Lines come grouped by kind: block, pin, route, route-label, text, area, image, then document,
  // then asset. The step from 11 to 3 has them all and fixes that order. The step from 5 to 7 is
  // empty because the image removed in rev 6 is back, unchanged, in rev 7: only the two end states
  // count, not what happened between them.
  const std::vector<Case> cases = {
      // Rev 0 is the empty document, without a name.
      {0, 1, {R"(+ block b1 "CPU")", "M document: name"}},
      {1, 2, {R"(+ pin p1 "clk")", R"(+ pin p2 "rst_n")"}},
      // The PSU's icon is stored in the container, not embedded: no asset line.
      {2, 3, {R"(+ block b2 "PSU")"}},
      {3, 4, {R"(+ pin p3 "vout")", R"(+ pin p4 "vin")", R"(+ route r1 "VCC")"}},
      {4, 5, {"+ image i1"}},
      {5, 6, {"- image i1"}},
      {6, 7, {"+ image i1"}},
      {5, 7, {}},
      {7, 8, {"+ route-label x1"}},
      {8, 9, {"+ text t1 \"DDR4 goes here \u2014 2 \u00d7 8 GiB\"", R"(+ area a1 "memory")"}},
      {9, 10, {R"(+ block b3 "board outline")", "+ asset " + outline}},
      {10, 11, {"M document: name"}},
      {11,
       3,
       {R"(- block b3 "board outline")", R"(- pin p3 "vout")", R"(- pin p4 "vin")", R"(- route r1 "VCC")",
        "- route-label x1", "- text t1 \"DDR4 goes here \u2014 2 \u00d7 8 GiB\"", R"(- area a1 "memory")", "- image i1",
        "M document: name", "- asset " + outline}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lines_between(revs[c.a], revs[c.b]), c.lines) << "revs " << c.a << " to " << c.b;

  // Every pair, both ways, agrees with the oracle; a rev against itself is empty.
  for (std::size_t a = 0; a < revs.size(); ++a) {
    for (std::size_t b = 0; b < revs.size(); ++b) {
      expect_agreement(revs[a], revs[b], fmt::format("revs {} to {}", a, b));
      // This check doesn't lean on the oracle, so a difference that both sides wrongly reported
      // for equal texts would still be caught.
      if (a == b) {
        EXPECT_TRUE(diff::changes(read(revs[a]), read(revs[b])).empty());
      }
    }
  }
}

// A small board, and edits of it that each show one kind of change.
constexpr std::string_view BASE = R"({"version":3,"name":"board","top":"b1",
 "blocks":{"b1":{"title":{"name":"CPU"}},
           "b2":{"rect":{"top_left":{"x":-20,"y":0},"size":{"w":8,"h":6}},"role":"Accent3","title":{"name":"PSU"}}},
 "pins":{"p3":{"owner":"b2","name":"vout","dir":"Output"},"p9":{"owner":"b2"}},
 "routes":{"r1":{"name":"VCC","from":"p3","to":"p4","waypoints":[{"pos":{"x":-6,"y":3}}]}},
 "route_labels":{"x1":{"owner":"r1","pos":32768}},
 "texts":{"t1":{"text":"note","pos":{"x":1,"y":2}}},
 "areas":{"a1":{"title":{"name":"memory"}}},
 "images":{"i1":{"asset":"4f5cad20da48e2dcd128568e688e735445e21c85dd3f90df9e038643b8b520f8"}}})";

// Replaces the first match only, so the searched text must be long enough to hit the intended
// place. "owner":"b2" alone would hit pin p3, which is why the case for p9 includes its key. If
// nothing matches, the failure is recorded and BASE comes back unedited.
std::string edited(std::string_view from, std::string_view to) {
  std::string out(BASE);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(DocumentDiff, EachFieldChangeNamesItsFields) {
  struct Case {
    std::string b;
    std::vector<std::string> lines;
  };
  // Field names follow a fixed order, not that of the text: "locked" is written after the title in
  // the second case but listed before it. A nested edit is reported by its outer field, so locking
  // one waypoint gives just "waypoints". A width of 0 differs from no width, while a null width
  // does not, and an emptied text leaves the line without a name. BASE's route ends at p4, which
  // is not among its pins; comparing doesn't need the target to exist.
  const std::vector<Case> cases = {
      {edited(R"("size":{"w":8,"h":6}},"role":"Accent3")",
              R"("size":{"w":9,"h":6}},"role":"Accent3","icon":{"rect":[[0,1]]})"),
       {R"(M block b2 "PSU": rect, icon)"}},
      // The name shown is B's.
      {edited(R"("title":{"name":"PSU"})", R"("title":{"name":"Power"},"locked":true)"),
       {R"(M block b2 "Power": locked, title)"}},
      {edited(R"("dir":"Output"})", R"("dir":"InOut","flip_lr":true,"slot":{"side":"East"}})"),
       {R"(M pin p3 "vout": slot, dir, flip_lr)"}},
      {edited(R"({"pos":{"x":-6,"y":3}})", R"({"pos":{"x":-6,"y":3},"locked":true})"),
       {R"(M route r1 "VCC": waypoints)"}},
      {edited(R"("from":"p3","to":"p4")", R"("from":"p4","to":"p3")"), {R"(M route r1 "VCC": from, to)"}},
      {edited(R"("owner":"r1","pos":32768)", R"("pos":-32768,"owner":"r2")"), {"M route-label x1: owner, pos"}},
      {edited(R"("pos":{"x":1,"y":2}})", R"("pos":{"x":1,"y":2},"width":0})"), {R"(M text t1 "note": width)"}},
      {edited(R"("text":"note")", R"("text":"")"), {"M text t1: text"}},
      {edited(R"({"title":{"name":"memory"}})", R"({"title":{"name":"memory","side":"Bottom"},"role":"Accent2"})"),
       {R"(M area a1 "memory": role, title)"}},
      {edited(R"({"asset":"4f5c)", R"({"owner":"b2","rect":[[1]],"asset":"4f5c)"), {"M image i1: owner, rect"}},
      {edited(R"("name":"board","top":"b1")", R"("name":"board v2","top":"b2")"), {"M document: name, top"}},
      {edited(R"("top":"b1")", R"("top":"b2")"), {"M document: top"}},
      // Added and removed, with and without a name.
      {edited(R"("p9":{"owner":"b2"})", R"("p10":{"name":"en"})"), {"- pin p9", R"(+ pin p10 "en")"}},
      {edited(R"("i1":)", R"("i0":)"), {"+ image i0", "- image i1"}},
      // Spelled otherwise, read alike: no change.
      {edited(R"("role":"Accent3")", R"("role":{"Accent3":null})"), {}},
      {edited(R"("owner":"b2","name":"vout")", R"("name":"vout","owner":"b002")"), {}},
      {edited(R"("pos":{"x":1,"y":2}})", R"("pos":[1,2],"width":null,"role":"Accent0"})"), {}},
      {edited(R"("4f5cad20da48e2dcd128568e688e735445e21c85dd3f90df9e038643b8b520f8")",
              R"("4F5CAD20DA48E2DCD128568E688E735445E21C85DD3F90DF9E038643B8B520F8")"),
       {}},
      {edited(R"("t1":{"text":"note","pos":{"x":1,"y":2}})", R"("t+01":["b0","note",{"y":2,"x":1}])"), {}},
  };
  for (const Case& c : cases) {
    // The second text doubles as the failure message, since the cases have no names of their own.
    EXPECT_EQ(lines_between(BASE, c.b), c.lines) << c.b;
    expect_agreement(std::string(BASE), c.b, c.b);
  }
}

TEST(DocumentDiff, ObjectAndArrayFormsOfOneDocumentCompareEmpty) {
  // One generated board is written in six spellings: one plain, one with arrays, and four left to
  // the random source. The plain generated text stays the left side of every comparison.
  loomstave_test::DocumentShape shape;
  shape.entities = 900;
  const std::string plain = loomstave_test::generate_document(shape).json;
  const auto model = tree::model_of(plain);
  ASSERT_TRUE(model);
  const Document original = read(plain);
  tree::Random rnd(7);
  // The arrays spelling has to stay at index 1, because the last check of this test looks it up
  // there.
  std::vector<std::string> spellings = {tree::write(*model, rnd, {.plain = true}),
                                        tree::write(*model, rnd, {.arrays = true})};
  for (int i = 0; i < 4; ++i) spellings.push_back(tree::write(*model, rnd));
  for (const std::string& text : spellings) {
    // The writer and the oracle agree with each other...
    EXPECT_EQ(tree::model_of(text), model) << text.substr(0, 400);
    // ... and the reader finds every spelling the same document.
    const auto found = diff::changes(original, read(text));
    // front() would be invalid on an empty list, but the streamed message is evaluated only when
    // the expectation fails, and then there is at least one change.
    EXPECT_TRUE(found.empty()) << lines_of(found).front();
  }
  // Guards the test itself: if the writer ignored the arrays option, all comparisons above would
  // still be empty and the array form would go untested.
  EXPECT_NE(spellings[1].find(R"("blocks":{"b2":[)"), std::string::npos);
}

// Generated boards edited at random (fields, entities, the title, artwork),
// each state spelled anew: every comparison agrees with the oracle.
TEST(DocumentDiff, AgreesWithTheTreeOracleOverGeneratedHistories) {
#if LOOMSTAVE_HEAVY_TESTS
  // The heavy build runs 300 histories instead of 40. Seeds count up from 1 in both, so the first
  // 40 are the same histories.
  constexpr std::uint64_t kSeeds = 300;
#else
  constexpr std::uint64_t kSeeds = 40;
#endif
  // Six steps after the starting state make seven texts per history, and so six neighbouring
  // pairs.
  constexpr int kSteps = 6;
  // What the histories exercised: change kind by kind word.
  std::map<std::pair<char, std::string>, std::size_t> seen;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    // The random source depends on the seed alone, so a failure message that names the seed is
    // enough to replay its history.
    tree::Random rnd(seed * 7919);
    loomstave_test::DocumentShape shape;
    // Sizes run from 60 to 179 entities: seed 1 gives 61, seed 40 gives 100, and seed 120 starts
    // again at 60. The artwork count cycles through 0 to 3, so some boards begin without any.
    shape.entities = 60 + seed % 120;
    shape.seed = seed;
    shape.artworks = seed % 4;
    auto model = tree::model_of(loomstave_test::generate_document(shape).json);
    ASSERT_TRUE(model) << seed;
    std::vector<std::string> history = {tree::write(*model, rnd)};
    for (int step = 0; step < kSteps; ++step) {
      // Now and then a state is only spelled anew.
      const std::uint32_t edits = rnd.chance(10) ? 0 : 1 + rnd.below(5);
      // With zero edits the model stays as it was and the next text is only another spelling of
      // it, a pair that must compare as empty.
      for (std::uint32_t e = 0; e < edits; ++e) tree::edit(*model, rnd);
      history.push_back(tree::write(*model, rnd));
      // Each text is read back into a model before it is used, so a later disagreement can't be
      // blamed on the writer having lost part of an edit.
      ASSERT_EQ(tree::model_of(history.back()), model) << "seed " << seed << " step " << step;
    }
    for (std::size_t i = 0; i + 1 < history.size(); ++i) {
      const auto context = fmt::format("seed {} step {}", seed, i);
      expect_agreement(history[i], history[i + 1], context);
      // Running the pair backwards turns additions into removals and lets each field change be
      // seen from its other side.
      expect_agreement(history[i + 1], history[i], context + " reversed");
      for (const Change& c : diff::changes(read(history[i]), read(history[i + 1]))) {
        const std::string word = c.what.display();
        // The first word of the display is the kind: "pin p3" is cut at the space to "pin".
        // "document" has no space, so find gives npos and substr keeps the whole word.
        ++seen[{line(c)[0], word.substr(0, word.find(' '))}];
      }
    }
    // Comparing the two ends covers several steps' edits piled up in one comparison, including
    // those that later steps undid.
    expect_agreement(history.front(), history.back(), fmt::format("seed {} first to last", seed));
    // Failures inside expect_agreement don't end this test, so without this return one mistake
    // could repeat over all remaining seeds. It also skips the tallies below, which would be
    // incomplete.
    if (HasFailure()) return;
  }
  // Checks the reach of the histories: seven kinds times three changes, each seen at least once. A
  // generator or editor that stopped producing one of them would otherwise leave the test passing
  // while covering less. A pair that never occurred is created by seen[...] with a count of zero
  // and fails.
  for (const std::string_view word : {"block", "pin", "route", "route-label", "text", "area", "image"}) {
    for (const char change : {'+', '-', 'M'})
      EXPECT_GT((seen[{change, std::string(word)}]), 0u) << change << ' ' << word;
  }
  // The document is checked for modification only, and assets for being added and removed only.
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_GT((seen[{'M', "document"}]), 0u);
  EXPECT_GT((seen[{'+', "asset"}]), 0u);
  EXPECT_GT((seen[{'-', "asset"}]), 0u);
}

TEST(DocumentDiff, RecordsSharedByBothDocumentsAreNotLookedInto) {
  const Document a = read(BASE);
  // A local copy of the content, so the replacement made below changes this copy's pin map and
  // leaves the one in a as it was.
  Content content = a.content();
  const Document same = Document::from(content);
  EXPECT_TRUE(diff::changes(a, same).empty());
  // A record replaced under the same identifier is looked into.
  auto pin = std::make_shared<Pin>(**content.pins.find(Id<PinKind>(3)));
  // The edit goes to a newly made Pin, not to the record the content holds. Changing that record
  // in place could change it for a as well, and the two documents would then look equal.
  pin->name = "v_out";
  content.pins.insert_or_assign(Id<PinKind>(3), pin);
  // The identifier is the same on both sides, so the swap shows as one modified pin under its new
  // name, not as a removal and an addition.
  EXPECT_EQ(lines_of(diff::changes(a, Document::from(content))), std::vector<std::string>{R"(M pin p3 "v_out": name)"});
}

// --- the three forms of a change ---

Change added_block(std::string name) { return Change{ChangeKind::Added, Id<BlockKind>(2), std::move(name), {}}; }

// Pairs the raw bytes of a name with its quoted JSON form, so one list can drive both the writing
// test and the Python round trip.
struct NameCase {
  std::string name;
  std::string literal;  // as line() and json_line() write it
};

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"PSU", R"("PSU")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {"\b\f", R"("\b\f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"Décodeur \u00d7 2", "\"Décodeur \u00d7 2\""},
      {"日本語 🎛️", "\"日本語 🎛️\""},
      {"\u2028 separator", "\"\u2028 separator\""},
      {"/ and \x1b[31m", "\"/ and \\u001b[31m\""},
  };
  return cases;
}

TEST(DocumentDiff, NamesAreWrittenAsJsonStringLiterals) {
  for (const NameCase& c : name_cases()) {
    const Change change = added_block(c.name);
    EXPECT_EQ(diff::line(change), "+ block b2 " + c.literal);
    const std::string json_text = diff::json_line(change);
    // The whole object is compared as text, which also fixes the order of its keys and the absence
    // of spaces.
    EXPECT_EQ(json_text, R"({"change":"added","kind":"block","id":"b2","name":)" + c.literal + R"(,"fields":[]})");
    // Both read back, through our own value reader, as the name.
    auto literal = json::parse(c.literal);
    ASSERT_TRUE(literal.has_value()) << c.literal;
    // Reading the literal back must restore the exact bytes, so an escape that merely looks right
    // but decodes to something else fails here.
    EXPECT_EQ(std::get<std::string>(literal->v), c.name);
    auto object = json::parse(json_text);
    ASSERT_TRUE(object.has_value()) << json_text;
    EXPECT_EQ(std::get<std::string>(json::find(std::get<json::Object>(object->v), "name")->v), c.name);
  }
}

TEST(DocumentDiff, JsonLinesAreReadAndWrittenAlikeByPython) {
  // Python's json module writes exactly our escapes (ensure_ascii off): each
  // line read and written again by it must come back byte for byte.
  std::vector<Change> sample;
  for (const NameCase& c : name_cases()) sample.push_back(added_block(c.name));
  Hash<AssetKind> art;
  art.bytes.fill(0xab);
  // The three changes added here bring in what the named blocks lack: null names, the null id of
  // the document, and field lists that aren't empty.
  sample.push_back(Change{ChangeKind::Removed, art, std::nullopt, {}});
  sample.push_back(Change{ChangeKind::Modified, EntityRef{}, std::nullopt, {"name", "top"}});
  sample.push_back(Change{ChangeKind::Modified, Id<RouteLabelKind>(40), std::nullopt, {"owner", "pos"}});
  std::string input;
  // Each line ends in a newline because print adds one too, which lets the whole output be
  // compared with the whole input.
  for (const Change& c : sample) input += diff::json_line(c) + '\n';
  loomstave_test::RunOptions options;
  options.input = input;
  // Without these settings Python could take its encoding from the locale and fail on, or alter,
  // the non-ASCII names.
  options.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  const auto out =
      loomstave_test::run({"python3", "-c",
                           "import json, sys\n"
                           "for line in sys.stdin:\n"
                           "    obj = json.loads(line)\n"
                           "    assert list(obj) == ['change', 'kind', 'id', 'name', 'fields'], list(obj)\n"
                           "    print(json.dumps(obj, ensure_ascii=False, separators=(',', ':')))\n"},
                          options);
  // A failed assert in the script, such as keys in another order, ends Python with a non-zero
  // status, and its message is shown from the error stream.
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, input);
}

TEST(DocumentDiff, JsonLinesOfEveryKind) {
  Hash<AssetKind> art;
  // A byte below 0x10 shows that each byte is written as two digits: 0x0f must give "0f", not "f".
  art.bytes.fill(0x0f);
  struct Case {
    Change change;
    std::string json;
    std::string line;
  };
  // Fields are written in the order the Change holds them: "waypoints" before "to" stays that way.
  // The ids 0 and 4294967295, the largest 32-bit value, check both ends of the range.
  const std::vector<Case> cases = {
      {added_block("PSU"), R"({"change":"added","kind":"block","id":"b2","name":"PSU","fields":[]})",
       R"(+ block b2 "PSU")"},
      {Change{ChangeKind::Removed, Id<PinKind>(3), "clk", {}},
       R"({"change":"removed","kind":"pin","id":"p3","name":"clk","fields":[]})", R"(- pin p3 "clk")"},
      {Change{ChangeKind::Modified, Id<RouteKind>(1), "VCC", {"waypoints", "to"}},
       R"({"change":"modified","kind":"route","id":"r1","name":"VCC","fields":["waypoints","to"]})",
       R"(M route r1 "VCC": waypoints, to)"},
      {Change{ChangeKind::Modified, Id<RouteLabelKind>(7), std::nullopt, {"pos"}},
       R"({"change":"modified","kind":"route-label","id":"x7","name":null,"fields":["pos"]})", "M route-label x7: pos"},
      {Change{ChangeKind::Added, Id<TextKind>(0), "t", {}},
       R"({"change":"added","kind":"text","id":"t0","name":"t","fields":[]})", R"(+ text t0 "t")"},
      {Change{ChangeKind::Removed, Id<AreaKind>(4294967295u), "zone", {}},
       R"({"change":"removed","kind":"area","id":"a4294967295","name":"zone","fields":[]})",
       R"(- area a4294967295 "zone")"},
      {Change{ChangeKind::Modified, Id<ImageKind>(12), std::nullopt, {"asset", "rect"}},
       R"({"change":"modified","kind":"image","id":"i12","name":null,"fields":["asset","rect"]})",
       "M image i12: asset, rect"},
      {Change{ChangeKind::Modified, EntityRef{}, std::nullopt, {"name", "top"}},
       R"({"change":"modified","kind":"document","id":null,"name":null,"fields":["name","top"]})",
       "M document: name, top"},
      {Change{ChangeKind::Added, art, std::nullopt, {}},
       R"({"change":"added","kind":"asset","id":"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f",)"
       R"("name":null,"fields":[]})",
       "+ asset 0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diff::json_line(c.change), c.json);
    EXPECT_EQ(diff::line(c.change), c.line);
    EXPECT_TRUE(json::parse(diff::json_line(c.change)).has_value()) << c.json;
  }
}

TEST(DocumentDiff, StatLinesCountEachKind) {
  Hash<AssetKind> art;
  // Four block changes, two of them additions, are mixed with single changes of other kinds. Pins
  // and the other kinds without a change get no line at all, and the last line counts all eight.
  const std::vector<Change> some = {
      added_block("a"),
      Change{ChangeKind::Modified, Id<BlockKind>(3), "b", {"rect"}},
      Change{ChangeKind::Removed, Id<BlockKind>(4), std::nullopt, {}},
      Change{ChangeKind::Added, Id<BlockKind>(5), std::nullopt, {}},
      Change{ChangeKind::Removed, Id<RouteLabelKind>(1), std::nullopt, {}},
      Change{ChangeKind::Modified, Id<ImageKind>(1), std::nullopt, {"rect"}},
      Change{ChangeKind::Modified, EntityRef{}, std::nullopt, {"name"}},
      Change{ChangeKind::Removed, art, std::nullopt, {}},
  };
  EXPECT_EQ(diff::stat_lines(some), (std::vector<std::string>{
                                        "block: 2 added, 1 removed, 1 modified",
                                        "route-label: 0 added, 1 removed, 0 modified",
                                        "image: 0 added, 0 removed, 1 modified",
                                        "document: 0 added, 0 removed, 1 modified",
                                        "asset: 0 added, 1 removed, 0 modified",
                                        "8 changes",
                                    }));
  // The total is singular for exactly one change and plural for none, when it is also the only
  // line.
  EXPECT_EQ(diff::stat_lines({some[4]}),
            (std::vector<std::string>{"route-label: 0 added, 1 removed, 0 modified", "1 change"}));
  EXPECT_EQ(diff::stat_lines({}), (std::vector<std::string>{"0 changes"}));

  // Over a real comparison: rev 11 against rev 3 of the example.
  const auto found = diff::changes(read(example_rev(11)), read(example_rev(3)));
  // The same pair of revs gives ten lines in the first test; here the two pins share one line, so
  // nine kinds add up to the total of 10.
  EXPECT_EQ(diff::stat_lines(found), (std::vector<std::string>{
                                         "block: 0 added, 1 removed, 0 modified",
                                         "pin: 0 added, 2 removed, 0 modified",
                                         "route: 0 added, 1 removed, 0 modified",
                                         "route-label: 0 added, 1 removed, 0 modified",
                                         "text: 0 added, 1 removed, 0 modified",
                                         "area: 0 added, 1 removed, 0 modified",
                                         "image: 0 added, 1 removed, 0 modified",
                                         "document: 0 added, 0 removed, 1 modified",
                                         "asset: 0 added, 1 removed, 0 modified",
                                         "10 changes",
                                     }));
}

}  // namespace
