// Results for scripts, through the built binary: --json on log, verify and
// migrate (standard output holds JSON and nothing else, every output fits
// its schema under doc/schema/ by a real validator), verify --all, the
// anchors --expect-head and --expect-prefix, and -q.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "support/container_builder.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using loomstave_json::Value;
using loomstave_test::ArtFormat;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::TempDir;

const std::string kDash = "\u2014";

// Each call of the program goes through here with the zone fixed at UTC, so nothing the tests
// compare depends on the zone of the machine they run on.
Outcome run(const std::vector<std::string>& args) {
  loomstave_test::RunOptions options;
  options.env = {{"TZ", "UTC0"}};
  return loomstave_test::loomstave(args, options);
}

// Whether the text fits the schema, by python3-jsonschema.
::testing::AssertionResult fits(const std::string& text, const std::string& schema, bool lines = false) {
  // The checker gets the schema directory and the schema's bare name as arguments, and the text to
  // check on its standard input.
  std::vector<std::string> argv{"/usr/bin/python3", loomstave_test::source_dir() + "/tests/cli/check_json.py",
                                loomstave_test::source_dir() + "/doc/schema", schema};
  // For log and diff, which print one object a line; without the flag the text is checked as a
  // single document.
  if (lines) argv.push_back("--lines");
  loomstave_test::RunOptions options;
  options.input = text;
  // The qualified name matters: this run starts any program by its argv, while the run above
  // starts loomstave itself.
  const Outcome checked = loomstave_test::run(argv, options);
  if (checked.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << checked.out << checked.err;
}

// The one JSON object of a line.
loomstave_json::Object object_of(const std::string& line) {
  // The checks here are EXPECT and not ASSERT, because a fatal assertion can only stand in a
  // function that returns void. After a failure the caller gets an empty object, and each later
  // lookup through at() adds a failure of its own.
  auto value = loomstave_json::parse(line);
  EXPECT_TRUE(value) << line;
  if (!value) return {};
  const auto* object = std::get_if<loomstave_json::Object>(&value->v);
  EXPECT_NE(object, nullptr) << line;
  return object != nullptr ? *object : loomstave_json::Object{};
}

// The reference points into the object passed in, so that object must outlive it. Calls on a
// temporary, as in at(object_of(...), "outcome"), may use the result only within the same full
// expression.
const Value& at(const loomstave_json::Object& object, std::string_view key) {
  // Static, so that the reference stays valid after the return. It holds null, so text() and
  // number() turn it into their placeholder values, while a std::get for another type throws and
  // so fails the test.
  static const Value kMissing{nullptr};
  const Value* found = loomstave_json::find(object, key);
  EXPECT_NE(found, nullptr) << key;
  return found != nullptr ? *found : kMissing;
}

// A value of another type gives a placeholder instead of throwing, so the comparison that follows
// fails and prints something readable.
std::string text(const Value& value) {
  const auto* s = std::get_if<std::string>(&value.v);
  return s != nullptr ? *s : "<not a string>";
}

// A value that is not held as an unsigned 64-bit integer gives the largest such number, which none
// of the comparisons here expects.
std::uint64_t number(const Value& value) {
  const auto* n = std::get_if<std::uint64_t>(&value.v);
  return n != nullptr ? *n : ~std::uint64_t{0};
}

// A value that is not an array gives the same empty vector as an empty array. Callers that must
// tell the two apart depend on the schema check.
std::vector<std::string> strings(const Value& value) {
  std::vector<std::string> out;
  if (const auto* array = std::get_if<loomstave_json::Array>(&value.v)) {
    for (const Value& item : *array) out.push_back(text(item));
  }
  return out;
}

std::vector<loomstave_json::Object> faults_of(const loomstave_json::Object& verification) {
  std::vector<loomstave_json::Object> out;
  if (const auto* array = std::get_if<loomstave_json::Array>(&at(verification, "faults").v)) {
    // Throws if an item is not an object, so the callers first assert that the output fits the
    // schema.
    for (const Value& item : *array) out.push_back(std::get<loomstave_json::Object>(item.v));
  }
  return out;
}

// A log of every kind of row, with tags, undo and redo, and names to escape.
ContainerBuilder& history(ContainerBuilder& b) {
  b.edit({.author = "ana", .author_id = "u-1", .label = "add \"CPU\"", .touched = {"block b1", "pin p2"}});
  // The name has characters outside ASCII and the label a tab, which JSON may not hold raw inside
  // a string.
  b.edit({.author = "Zo\u00eb Kova\u010d", .label = "tab\there"});
  // The tags are added out of alphabetical order on purpose: the log is expected to give them as
  // release, v1.
  b.tag(1, "v1").tag(1, "release");
  b.undo(2, {.author = "bo", .label = "undo"});
  b.redo(3, {.author = "bo", .label = "redo"});
  // This is the first millisecond of the year 10000, one past what a four-digit year can write, so
  // the row's time is expected to be null in the JSON.
  b.edit({.label = "past 9999", .wall_time = 253402300800000});
  return b;
}

// Each line of log --json is the text log's line of the same row: its rev,
// author, kind, tags and label.
TEST(Json, LogLinesAreTheTextLogsLines) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  history(b).write();
  // The example from the source tree is read as well, so the comparison does not rest on the
  // builder's containers alone.
  std::vector<std::string> roots{b.root(), loomstave_test::source_dir() + "/examples/board.lsv"};
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    const Outcome json = run({"log", "--json", root});
    const Outcome plain = run({"log", root});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    EXPECT_TRUE(fits(json.out, "log", true));
    const auto json_lines = loomstave_test::lines_in(json.out);
    const auto text_lines = loomstave_test::lines_in(plain.out);
    // Fatal, because the loop uses one index for both lists.
    ASSERT_EQ(json_lines.size(), text_lines.size());
    for (std::size_t i = 0; i < json_lines.size(); ++i) {
      const auto row = object_of(json_lines[i]);
      const std::string& line = text_lines[i];
      // The space after the number is part of the check: without it, rev 1 would also match a line
      // that starts with r10.
      EXPECT_TRUE(line.starts_with(fmt::format("r{} ", number(at(row, "rev"))))) << line;
      const auto& author = std::get<loomstave_json::Object>(at(row, "author").v);
      // The two spaces before and the one after tie the match to a whole column, so a name that is
      // only part of a longer one does not pass.
      EXPECT_NE(line.find("  " + text(at(author, "name")) + " "), std::string::npos) << line;
      const std::string kind = text(at(row, "kind"));
      // An edit is shown by its kind alone; other kinds name the rev they act on, so an undo of
      // rev 2 reads "undo of r2".
      const std::string shown = kind == "edit" ? "edit" : fmt::format("{} of r{}", kind, number(at(row, "of")));
      EXPECT_NE(line.find("  " + shown + " "), std::string::npos) << line;
      const auto tags = strings(at(row, "tags"));
      if (!tags.empty()) {
        // Builds the cell as the text log draws it: the tags release and v1 become "[release v1]".
        // Rows without tags are not checked for a cell.
        std::string cell = "[";
        for (std::size_t t = 0; t < tags.size(); ++t) cell += (t > 0 ? " " : "") + tags[t];
        EXPECT_NE(line.find(cell + "]"), std::string::npos) << line;
      }
      // The label is the last column, so the line must end with it, with nothing cut off or added.
      EXPECT_TRUE(line.ends_with("  " + text(at(row, "label")))) << line;
      // 64 hexadecimal digits are 32 bytes.
      EXPECT_EQ(text(at(row, "digest")).size(), 64u);
    }
  }
  // The escapes, the time and its range, exactly.
  const auto first = object_of(loomstave_test::lines_in(run({"log", "--json", b.root()}).out)[0]);
  // The comparison is made after parsing, so it shows that the quotes come back whole, whatever
  // form of escape the output used.
  EXPECT_EQ(text(at(first, "label")), "add \"CPU\"");
  EXPECT_EQ(text(at(first, "time")), "2024-03-05T14:07:09.000Z");
  // The same instant as the time above, in milliseconds since the epoch: 1709596800 s is midnight
  // of 5 March 2024, and 50829 s more make 14:07:09.
  EXPECT_EQ(number(at(first, "wall_time")), 1709647629000u);
  EXPECT_EQ(strings(at(first, "touched")), (std::vector<std::string>{"block b1", "pin p2"}));
  EXPECT_EQ(strings(at(first, "tags")), (std::vector<std::string>{"release", "v1"}));
  const auto last = object_of(loomstave_test::lines_in(run({"log", "--json", b.root()}).out).back());
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(at(last, "time").v));
}

// After a break or an unfinished row the last line is the fault; the text
// mode's report is not drawn; the status is the text mode's.
TEST(Json, LogEndsWithItsFault) {
  // Here lines is the number of whole rows expected before the fault. It is 2 in each case, for
  // the two good edits that the spoiling step adds to.
  const struct {
    const char* what;
    std::function<void(ContainerBuilder&)> spoil;
    const char* kind;
    std::size_t lines;
  } cases[] = {
      {"unfinished", [](ContainerBuilder& b) { b.torn("{\"rev\":"); }, "unfinished", 2},
      {"rewritten", [](ContainerBuilder& b) { b.chain_to(std::string(64, 'a')).edit(); }, "rewritten", 2},
      {"unparsed", [](ContainerBuilder& b) { b.line("{not json"); }, "unparsed", 2},
      {"misnumbered", [](ContainerBuilder& b) { b.edit({.rev = 9}); }, "misnumbered", 2},
      {"unheld", [](ContainerBuilder& b) { b.undo(7); }, "unheld", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ContainerBuilder b(dir / "board.lsv");
    b.edit().edit();
    c.spoil(b);
    b.write();
    const Outcome json = run({"log", "--json", b.root()});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_TRUE(fits(json.out, "log", true));
    const auto lines = loomstave_test::lines_in(json.out);
    // The whole rows and then the fault, so 2 + 1 = 3 lines.
    ASSERT_EQ(lines.size(), c.lines + 1);
    const auto end = object_of(lines.back());
    const auto& fault = std::get<loomstave_json::Object>(at(end, "fault").v);
    EXPECT_EQ(text(at(fault, "kind")), c.kind);
    EXPECT_EQ(text(at(fault, "path")), b.root() + "/manifest.jsonl");
    EXPECT_EQ(number(at(fault, "line")), 3u);
  }
}

// verify --json: one object, of every kind of finding, that fits the schema;
// nothing on standard error; the text mode's status.
TEST(Json, VerifyGivesOneObjectOfEveryKind) {
  const std::string art = "<svg>art</svg>";
  // An asset's file is named after the hash of its bytes, so this value serves both as the
  // reference in the document and as the path that the artwork cases spoil.
  const std::string art_hash = ContainerBuilder::blake3_hex(art);
  // Each step breaks one thing and keeps the rest consistent, so that verify reaches the check
  // meant and not an earlier one. An empty kind marks the container that is left sound.
  const struct {
    const char* kind;
    std::function<void(ContainerBuilder&)> spoil;
  } cases[] = {
      {"", [](ContainerBuilder&) {}},
      {"unfinished", [](ContainerBuilder& b) { b.torn("{"); }},
      {"rewritten", [](ContainerBuilder& b) { b.chain_to(std::string(64, 'a')).edit(); }},
      {"absent", [](ContainerBuilder& b) { fs::remove(b.root() + "/revs/000002.json.gz"); }},
      {"mismatched", [](ContainerBuilder& b) { b.rev_file(2, R"({"version":3,"name":"other"})"); }},
      {"undecodable", [](ContainerBuilder& b) { b.edit({}, R"({"version":4})"); }},
      {"unread",
       [](ContainerBuilder& b) {
         // Plain JSON under a .gz name, with the row's hash taken over those same bytes: the hash
         // agrees, and the fault appears only when the file is unpacked. It is rev 4 because three
         // edits come before it, and Packing::None leaves the file written here in place.
         const std::string plain = R"({"version":3})";
         loomstave_test::write_file(b.root() + "/revs/000004.json.gz", plain);
         b.edit({.hash = ContainerBuilder::blake3_hex(plain)}, plain, loomstave_test::Packing::None);
       }},
      {"trailing_bytes",
       [](ContainerBuilder& b) {
         // The hash covers the gzip data and the junk after it, so the bytes match their row and
         // the surplus shows only on unpacking. Were the hash taken over the gzip data alone, the
         // kind would be mismatched.
         const std::string bytes = ContainerBuilder::gzip(R"({"version":3})") + "junk";
         loomstave_test::write_file(b.root() + "/revs/000004.json.gz", bytes);
         b.edit({.hash = ContainerBuilder::blake3_hex(bytes)}, "", loomstave_test::Packing::None);
       }},
      {"artwork_unreadable", [&](ContainerBuilder& b) { fs::remove(b.root() + "/assets/" + art_hash + ".svg"); }},
      {"artwork_replaced",
       [&](ContainerBuilder& b) { loomstave_test::write_file(b.root() + "/assets/" + art_hash + ".svg", "<svg/>"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    ContainerBuilder b(dir / "board.lsv");
    b.asset(art, ArtFormat::Svg);
    // Rev 2 places the artwork, which is what makes a missing or replaced asset file a fault. The
    // doubled braces are fmt's escape for single ones.
    b.edit().edit({}, fmt::format(R"({{"version":3,"images":{{"i1":{{"asset":"{}"}}}}}})", art_hash));
    b.edit();
    // Must come after the edits and before write(): the rev files and the asset are already on
    // disk to be removed or replaced, while rows added here still have to reach the manifest.
    c.spoil(b);
    b.write();
    const Outcome json = run({"verify", "--json", b.root()});
    const Outcome plain = run({"verify", b.root()});
    EXPECT_EQ(json.status, plain.status);
    EXPECT_EQ(json.err, "");
    ASSERT_TRUE(fits(json.out, "verify"));
    const auto result = object_of(json.out);
    const auto faults = faults_of(result);
    EXPECT_EQ(std::get<bool>(at(result, "sound").v), plain.status == 0);
    if (*c.kind == '\0') {
      EXPECT_TRUE(faults.empty());
      continue;
    }
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(text(at(faults[0], "kind")), c.kind);
    // The message is the one the text mode reports.
    EXPECT_NE(plain.err.find(text(at(faults[0], "message")).substr(0, 40)), std::string::npos) << plain.err;
  }
}

// Errors of the call are objects too, on standard output, with status 1.
TEST(Json, ErrorsOfTheCallAreObjects) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "dir.lsv").c_str(), 0777), 0);
  // A directory where the manifest should be a file makes the reading fail for a container that
  // does exist.
  ASSERT_EQ(::mkdir((dir / "dir.lsv/manifest.jsonl").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "utf.lsv").c_str(), 0777), 0);
  // The byte 0xff occurs nowhere in valid UTF-8, so the manifest can be read but is not text.
  loomstave_test::write_file(dir / "utf.lsv/manifest.jsonl", "\xff\n");
  const struct {
    std::string command;
    std::string container;
    const char* kind;
  } cases[] = {
      {"log", dir / "missing.lsv", "not_found"},
      {"verify", dir / "missing.lsv", "not_found"},
      {"verify", dir / "dir.lsv", "is_a_directory"},
      {"log", dir / "utf.lsv", "invalid_data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.container);
    const Outcome json = run({c.command, "--json", c.container});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    ASSERT_TRUE(fits(json.out, "error"));
    const auto object = object_of(json.out);
    EXPECT_EQ(text(at(object, "container")), c.container);
    EXPECT_EQ(text(at(std::get<loomstave_json::Object>(at(object, "error").v), "kind")), c.kind);
  }
  // For migrate the same missing container is an outcome within its own schema, not an object of
  // the error schema.
  const Outcome migrate = run({"migrate", "--json", dir / "missing.lsv"});
  EXPECT_EQ(migrate.status, 1);
  EXPECT_EQ(migrate.err, "");
  ASSERT_TRUE(fits(migrate.out, "migrate"));
  EXPECT_EQ(text(at(object_of(migrate.out), "outcome")), "manifest_unread");
}

TEST(Json, MigrateGivesOneObject) {
  // The three runs share one container and their order matters: the first converts both revs, the
  // second finds nothing left to convert, and the third meets a lock.
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  b.edit({}, R"({"version":3})", loomstave_test::Packing::Zstd)
      .edit({}, R"({"version":3})", loomstave_test::Packing::Zstd);
  b.write();
  const Outcome first = run({"migrate", "--json", b.root()});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  ASSERT_TRUE(fits(first.out, "migrate"));
  EXPECT_EQ(text(at(object_of(first.out), "outcome")), "rewrote");
  EXPECT_EQ(number(at(object_of(first.out), "revs_converted")), 2u);
  const Outcome second = run({"migrate", "--json", b.root()});
  EXPECT_EQ(text(at(object_of(second.out), "outcome")), "untouched");
  // The lock is a directory inside the container. Made by hand here, it stands for another holder,
  // and migrate must refuse with status 1 even though no rev needs converting.
  ASSERT_EQ(::mkdir((b.root() + "/lock").c_str(), 0777), 0);
  const Outcome locked = run({"migrate", "--json", b.root()});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, "");
  ASSERT_TRUE(fits(locked.out, "migrate"));
  EXPECT_EQ(text(at(object_of(locked.out), "outcome")), "locked");
}

// Two flipped revs and a deleted asset: --all names all three, in rev
// order, and the report is the first; without it only the first is named.
TEST(Json, AllNamesEveryFault) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  const std::string art = "<svg>a</svg>";
  const std::string art_hash = ContainerBuilder::blake3_hex(art);
  b.asset(art, ArtFormat::Svg);
  for (int rev = 1; rev <= 6; ++rev) {
    // Rev 5 places the artwork that is deleted below; the other revs carry their number in the
    // name, so their contents differ.
    b.edit({}, rev == 5 ? fmt::format(R"({{"version":3,"images":{{"i1":{{"asset":"{}"}}}}}})", art_hash)
                        : fmt::format(R"({{"version":3,"name":"r{}"}})", rev));
  }
  b.write();
  for (const int rev : {2, 4}) {
    std::string bytes = loomstave_test::read_file(b.root() + "/" + ContainerBuilder::rev_entry(rev));
    // Flips one bit of the middle byte, so the file keeps its length and only its hash gives the
    // change away.
    bytes[bytes.size() / 2] ^= 0x20;
    loomstave_test::write_file(b.root() + "/" + ContainerBuilder::rev_entry(rev), bytes);
  }
  fs::remove(b.root() + "/assets/" + art_hash + ".svg");

  const Outcome one = run({"verify", b.root()});
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.out.find("rev 2's copy holds bytes that hash to"), std::string::npos) << one.out;
  EXPECT_EQ(one.out.find("rev 4"), std::string::npos) << one.out;

  const Outcome all = run({"verify", "--all", b.root()});
  EXPECT_EQ(all.status, 1);
  const auto lines = loomstave_test::lines_in(all.out);
  // The first two lines are not compared. Then come three faults at indexes 2 to 4, the count at 5
  // and the time taken at 6.
  ASSERT_EQ(lines.size(), 7u) << all.out;
  EXPECT_TRUE(lines[2].starts_with("rev 2: rev 2's copy holds bytes that hash to")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("rev 4: rev 4's copy holds bytes that hash to")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("rev 5: the document places artwork the container no longer holds: ")) << lines[4];
  EXPECT_EQ(lines[5], "3 faults in 3 revs");
  // Only the start is compared, because the time differs from run to run.
  EXPECT_TRUE(lines[6].starts_with("in "));
  // Standard error still carries the report of the first fault alone, even with --all.
  EXPECT_NE(all.err.find("rev 2's copy holds bytes"), std::string::npos) << all.err;
  EXPECT_EQ(all.err.find("rev 4"), std::string::npos) << all.err;

  const Outcome json = run({"verify", "--all", "--json", b.root()});
  ASSERT_TRUE(fits(json.out, "verify"));
  const auto faults = faults_of(object_of(json.out));
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(text(at(faults[0], "kind")), "mismatched");
  EXPECT_EQ(number(at(faults[1], "rev")), 4u);
  EXPECT_EQ(text(at(faults[2], "kind")), "artwork_unreadable");
  // The path ends at the hash, without the .svg that the deleted file had.
  EXPECT_EQ(text(at(faults[2], "path")), b.root() + "/assets/" + art_hash);
}

// The anchors: a history cut after a whole row, or whose last tag row was
// edited, is not the one recorded; one that only grew holds the recorded
// head as a prefix but no longer has it as its head.
TEST(Json, AnchorsCatchWhatTheChainCannot) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  b.edit().edit().tag(2, "v1");
  b.write();
  // The digest of the last row, here the tag row, so removing or changing that row alone changes
  // the head.
  const std::string head = b.head();
  const std::string manifest = loomstave_test::read_file(b.root() + "/manifest.jsonl");
  const std::string mismatch_of = "is not the expected " + head;
  ASSERT_EQ(run({"verify", "--expect-head", head, "--expect-prefix", head, b.root()}).status, 0);
  // A digest given in capitals must match as well.
  const Outcome upper = run({"verify", "--expect-head",
                             [&] {
                               std::string h = head;
                               for (char& c : h) c = static_cast<char>(std::toupper(c));
                               return h;
                             }(),
                             b.root()});
  EXPECT_EQ(upper.status, 0) << upper.out << upper.err;

  {
    SCOPED_TRACE("cut after a whole row");
    // The search starts at size - 2 to skip the newline that ends the file, and finds the one that
    // ends the row before. With "a\nb\nc\n" it starts at 4, finds 3 and keeps "a\nb\n". What is
    // left is a whole, well-chained history, so only the anchor can tell that a row is gone.
    loomstave_test::write_file(b.root() + "/manifest.jsonl",
                               manifest.substr(0, manifest.rfind('\n', manifest.size() - 2) + 1));
    const Outcome cut = run({"verify", "--expect-head", head, b.root()});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.out.find(mismatch_of), std::string::npos) << cut.out;
    EXPECT_NE(cut.err.find(mismatch_of), std::string::npos) << cut.err;
    const Outcome json = run({"verify", "--json", "--expect-head", head, b.root()});
    ASSERT_TRUE(fits(json.out, "verify"));
    EXPECT_EQ(text(at(faults_of(object_of(json.out))[0], "kind")), "head_mismatch");
  }
  {
    SCOPED_TRACE("the last tag row edited");
    // A container with the same edits but another tag name, chained correctly in itself. The rev
    // files are copied from the first one, so the tag row is what sets the two apart.
    ContainerBuilder edited(dir / "edited.lsv");
    edited.edit().edit().tag(2, "v2");
    edited.write();
    for (const char* rev : {"revs/000001.json.gz", "revs/000002.json.gz"}) {
      fs::copy_file(b.root() + "/" + rev, edited.root() + "/" + rev, fs::copy_options::overwrite_existing);
    }
    const Outcome tag = run({"verify", "--expect-head", head, edited.root()});
    EXPECT_EQ(tag.status, 1);
    EXPECT_NE(tag.out.find(mismatch_of), std::string::npos) << tag.out;
  }
  {
    SCOPED_TRACE("rows appended");
    // Undoes the cut made above, which overwrote this same manifest.
    loomstave_test::write_file(b.root() + "/manifest.jsonl", manifest);
    b.edit().write();
    EXPECT_EQ(run({"verify", "--expect-prefix", head, b.root()}).status, 0);
    const Outcome grown = run({"verify", "--expect-head", head, b.root()});
    EXPECT_EQ(grown.status, 1);
    const Outcome other = run({"verify", "--expect-prefix", std::string(64, 'b'), b.root()});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.out.find("no row of the history has the digest " + std::string(64, 'b')), std::string::npos)
        << other.out;
    // The genesis link is the prefix of every history.
    EXPECT_EQ(run({"verify", "--expect-prefix", ContainerBuilder::genesis_hex(), b.root()}).status, 0);
  }
}

// -q: nothing on standard output when sound; on a fault the output of a run
// without it; with --json a usage error. A digest that is not one is a usage
// error naming the option.
TEST(Json, QuietAndMalformedDigests) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  b.edit().write();
  const Outcome quiet = run({"verify", "-q", b.root()});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(run({"verify", "--quiet", b.root()}).out, "");
  // Makes the container faulty between the runs, so the quiet run now has something to say.
  fs::remove(b.root() + "/revs/000001.json.gz");
  const Outcome faulty = run({"verify", "-q", b.root()});
  const Outcome plain = run({"verify", b.root()});
  EXPECT_EQ(faulty.status, 1);
  // Both outputs are cut at their last "in ", where the time taken begins, since that part differs
  // between two runs.
  EXPECT_EQ(faulty.out.substr(0, faulty.out.rfind("in ")), plain.out.substr(0, plain.out.rfind("in ")));
  EXPECT_EQ(faulty.err, plain.err);

  // The ending shared by the usage errors of verify; the migrate case spells out its own, because
  // the usage line names the command.
  const std::string hint = "\n\nUsage: loomstave verify <CONTAINER>\n\nFor more information, try '--help'.\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"verify", "-q", "--json", b.root()}, "error: the argument '--quiet' cannot be used with '--json'" + hint},
      {{"verify", "--expect-head", "abc", b.root()},
       "error: invalid value 'abc' for '--expect-head <DIGEST>': a digest is 64 hexadecimal digits" + hint},
      {{"verify", "--expect-prefix=" + std::string(63, 'a') + "g", b.root()},
       "error: invalid value '" + std::string(63, 'a') +
           "g' for '--expect-prefix <DIGEST>': a digest is 64 hexadecimal digits" + hint},
      {{"verify", b.root(), "--expect-head"},
       "error: a value is required for '--expect-head <DIGEST>' but none was supplied" + hint},
      {{"verify", "--json", "--json", b.root()}, "error: the argument '--json' cannot be used multiple times" + hint},
      {{"verify", "--all=yes", b.root()},
       "error: unexpected value 'yes' for '--all' found; no more were expected" + hint},
      {{"migrate", b.root(), "--all"},
       "error: unexpected argument '--all' found\n\nUsage: loomstave migrate <CONTAINER>\n\nFor more information, "
       "try '--help'.\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    // Status 2 sets a usage error apart from a fault, which gives 1. Standard output stays empty
    // even where --json was among the arguments.
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

}  // namespace

namespace {

// diff --json: a line per change that fits the schema, and a fault or an
// error as one object that fits it too, with nothing else on standard output.
TEST(Json, DiffLinesFitTheSchema) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  b.edit({}, R"({"version":3,"name":"a","blocks":{"b1":{"title":{"name":"CPU \"main\""}}},"pins":{"p1":{}}})");
  b.edit({}, R"({"version":3,"name":"b","blocks":{"b1":{"title":{"name":"CPU"}}},"texts":{"t1":{"text":"note"}}})");
  b.tag(2, "v2").write();
  // One side is named by its number and the other by its tag, so both ways of naming a rev are
  // covered.
  const Outcome changed = run({"diff", "--json", b.root(), "1", "v2"});
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.err, "");
  ASSERT_TRUE(fits(changed.out, "diff", true));
  const auto lines = loomstave_test::lines_in(changed.out);
  ASSERT_EQ(lines.size(), 4u) << changed.out;  // b1 modified, p1 removed, t1 added, the document's name
  EXPECT_EQ(text(at(object_of(lines[0]), "change")), "modified");
  EXPECT_EQ(strings(at(object_of(lines[0]), "fields")), std::vector<std::string>{"title"});
  EXPECT_EQ(text(at(object_of(lines[3]), "kind")), "document");

  const Outcome same = run({"diff", "--json", b.root(), "2", "2"});
  EXPECT_EQ(same.status, 0);
  // No change means no line at all, not an empty array or object.
  EXPECT_EQ(same.out, "");

  const Outcome unknown = run({"diff", "--json", b.root(), "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "");
  ASSERT_TRUE(fits(unknown.out, "diff", true));
  EXPECT_EQ(text(at(std::get<loomstave_json::Object>(at(object_of(unknown.out), "error").v), "kind")), "no_such_tag");

  // The file is neither valid gzip nor what its row's hash was taken over. The expected kind is
  // mismatched, so the hash has to be checked before anything is unpacked.
  loomstave_test::write_file(b.root() + "/revs/000001.json.gz", "not gzip");
  // Given rev 2 alone, diff reads rev 1 as well, which is how it meets the damaged file.
  const Outcome faulty = run({"diff", "--json", b.root(), "2"});
  EXPECT_EQ(faulty.status, 1);
  EXPECT_EQ(faulty.err, "");
  ASSERT_TRUE(fits(faulty.out, "diff", true));
  // Taken as a copy, because the parsed object is a temporary that is gone after this statement.
  const auto fault = std::get<loomstave_json::Object>(at(object_of(faulty.out), "fault").v);
  EXPECT_EQ(text(at(fault, "kind")), "mismatched");
  EXPECT_EQ(number(at(fault, "rev")), 1u);

  // A container that does not exist must also be reported within diff's own schema, so a script
  // needs only one schema for the command.
  const Outcome missing = run({"diff", "--json", (dir / "none.lsv"), "1"});
  EXPECT_EQ(missing.status, 1);
  ASSERT_TRUE(fits(missing.out, "diff", true));
}

}  // namespace
