/*
 * Checks how a manifest line of JSON becomes a Row and is written back, and how such a line gets
 * its digest. Known canonical lines are changed by text substitution, and the row read, the bytes
 * written from it and the digest are compared with what the change should give. The digest follows
 * the line and not the row: member order, spacing and escapes drop out, while unknown members, an
 * absent id and a number's integer or float form stay in. The shortcut tests at the end hold the
 * quick readers to the general reader. Expected digests come from b3sum, from known canonical
 * bytes, or from parsing the line generically and writing it canonically.
 */
#include "store/manifest/record.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace {

namespace doc = loomstave_doc;
using loomstave_store::Digest;
using loomstave_store::Row;
using loomstave_store::RowKind;

using loomstave_test::b3sum;

// Changes the first occurrence only, so a pattern must be long enough to hit the member it means:
// a bare 0.0 in kCanonical would hit x, never y. A pattern that is not found records a failure and
// returns the text unchanged, so a stale pattern cannot quietly turn a case into a test of the
// unedited line. An empty pattern matches at position 0, which makes the call an insertion at the
// front.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The strings here are initialised at run time in the order of their definition, so this one and H
// must stay above kCanonical, which is concatenated from them.
const std::string G = loomstave_store::genesis().display();
// Stands in the hash member although it is not the digest of the line around it. Reading a row
// does not compare the two, so the tests can edit a line freely without working out a new hash.
const std::string H = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The edit row creating rev 1 by ana, as the manifest's canonical form spells it.
const std::string kCanonical = R"({"author":{"id":null,"name":"ana"},"camera":{"x":0.0,"y":0.0,"zoom":1.0},"hash":")" +
                               H + R"(","kind":"edit","label":"add pin","parent":")" + G +
                               R"(","rev":1,"scope":["b1"],"touched":["pin p3"],"wall_time":1709647629000})";

// Must hold exactly what kCanonical spells, since the tests compare the two in both directions.
// The scope names and the truncated flag are left at their defaults because the canonical form
// omits them then, and author.id is left unset, which is written as null.
Row example_row() {
  Row row;
  row.rev = 1;
  row.kind = RowKind::Edit{};
  row.wall_time = 1709647629000;
  row.author.name = "ana";
  row.label = "add pin";
  row.scope = {doc::Id<doc::BlockKind>(1)};
  row.camera = {0, 0, 1};
  row.touched = {doc::EntityRef(doc::Id<doc::PinKind>(3))};
  row.hash = *Digest::parse(H);
  row.parent = loomstave_store::genesis();
  return row;
}

// Reads a line that is expected to be valid. A failure prints the line with the reader's error and
// yields a default Row, so the calling test goes on to its own comparisons instead of
// dereferencing an error.
Row read(std::string_view line) {
  auto row = loomstave_store::read_row(line);
  EXPECT_TRUE(row) << line << "\n" << (row ? "" : row.error().display());
  return row ? *row : Row{};
}

// Ties Digest to b3sum on two short texts. Later tests use Digest::of for their expected values,
// so they would prove little about the hash itself if this did not hold.
TEST(Record, GenesisIsTheDigestOfTheAnchorText) {
  EXPECT_EQ(G, b3sum("loomstave.manifest.v1"));
  EXPECT_EQ(Digest::of(std::string_view("abc")).display(), b3sum("abc"));
}

// For a canonical line the digest as written is simply that of its bytes, the hash and parent
// members included. Nothing is cut out before hashing.
TEST(Record, CanonicalRowRoundTrips) {
  const Row row = example_row();
  EXPECT_EQ(loomstave_store::canonical_bytes(row), kCanonical);
  EXPECT_EQ(read(kCanonical), row);
  EXPECT_EQ(loomstave_store::digest_as_written(row, kCanonical).display(), b3sum(kCanonical));
}

TEST(Record, EditorSpellingsShareTheCanonicalDigest) {
  const std::string reordered = R"({ "rev": 1, "kind": "edit", "wall_time": 1709647629000,
    "author": { "name": "ana" }, "label": "add\u0020pin", "scope": [ "b1" ],
    "camera": { "zoom": 1e0, "y": -0.0e5, "x": 0 }, "touched": [ "pin p3" ],
    "hash": ")" + H + R"(", "parent": ")" +
                                G + "\" }";
  // Each case reads to the same row and writes the same canonical bytes; only the digest tells
  // some of them apart. The member order case takes rev out of its sorted place and puts it in
  // front of author, so the line holds the same members, each still once.
  const struct {
    std::string name;
    std::string line;
  } cases[] = {
      {"crlf", kCanonical + "\r"},
      {"white space around", " \t" + kCanonical + " \r"},
      {"spaces after colons", replaced(replaced(kCanonical, "\"rev\":1", "\"rev\": 1"), ",\"scope\"", ", \"scope\"")},
      {"member order", replaced(replaced(kCanonical, R"("rev":1,)", ""), R"({"author")", R"({"rev":1,"author")")},
      {"id spelled out", replaced(kCanonical, R"("id":null,)", "")},
      {"float spellings", replaced(kCanonical, R"("zoom":1.0)", R"("zoom":1.000e0)")},
      {"uppercase digest", replaced(kCanonical, H, "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff")},
  };
  const Row row = example_row();
  const auto expected = Digest::of(std::string_view(kCanonical));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row got = read(c.line);
    EXPECT_EQ(got, row);
    EXPECT_EQ(loomstave_store::canonical_bytes(got), kCanonical);
    // The row alone cannot give this digest: writing it would put "id":null back. The expected
    // text is therefore the canonical line with that member cut out, not kCanonical.
    if (c.name == "id spelled out") {
      // Absent and null id read the same, but the line itself has no id.
      EXPECT_EQ(loomstave_store::digest_as_written(got, c.line).display(),
                b3sum(replaced(kCanonical, R"("id":null,)", "")));
    } else if (c.name == "uppercase digest") {
      // A string is digested as written.
      EXPECT_NE(loomstave_store::digest_as_written(got, c.line), expected);
    } else {
      EXPECT_EQ(loomstave_store::digest_as_written(got, c.line), expected);
    }
  }
  // The editor's line has another member order, spacing and escapes, no id,
  // and its camera spelled 0 and -0.0e5: the digest keeps the integer 0 and
  // the negative zero, and nothing else of the spelling.
  Row got = read(reordered);
  // The row keeps x and y as floats, so the line's integer 0 for x is written as 0.0, and -0.0e5
  // for y as -0.0. The digest checked below differs from these bytes in x, where it keeps the
  // plain 0.
  EXPECT_EQ(loomstave_store::canonical_bytes(got), replaced(kCanonical, R"("y":0.0)", R"("y":-0.0)"));
  EXPECT_EQ(got.camera.zoom, 1.0f);
  // A comparison with 0.0f would pass for either zero, so the sign has to be tested by itself.
  EXPECT_TRUE(std::signbit(got.camera.y));
  const std::string canonical_of_editor =
      replaced(replaced(kCanonical, R"("id":null,)", ""), R"("x":0.0,"y":0.0)", R"("x":0,"y":-0.0)");
  EXPECT_EQ(loomstave_store::digest_as_written(got, reordered).display(), b3sum(canonical_of_editor));
}

TEST(Record, DigestCoversWhatTheLineSays) {
  const std::string with_note = replaced(kCanonical, R"({"author")", R"({"note":"hi \u00e9","author")");
  const std::string note_sorted = replaced(kCanonical, R"(,"parent")", R"(,"note":"hi é","parent")");
  Row row = read(with_note);
  EXPECT_EQ(row, example_row());
  EXPECT_EQ(loomstave_store::canonical_bytes(row), kCanonical);
  EXPECT_EQ(loomstave_store::digest_as_written(row, with_note).display(), b3sum(note_sorted));

  // The editor's 0.1 is the 32-bit 0.1: the row spells its widened value, the
  // digest keeps the line's 0.1.
  const std::string tenth = replaced(kCanonical, R"("zoom":1.0)", R"("zoom":0.1)");
  row = read(tenth);
  EXPECT_EQ(row.camera.zoom, 0.1f);
  EXPECT_EQ(loomstave_store::canonical_bytes(row),
            replaced(kCanonical, R"("zoom":1.0)", R"("zoom":0.10000000149011612)"));
  EXPECT_EQ(loomstave_store::digest_as_written(row, tenth).display(), b3sum(tenth));

  // An integer zoom stays an integer in the digest.
  const std::string integral = replaced(kCanonical, R"("zoom":1.0)", R"("zoom":1)");
  row = read(integral);
  EXPECT_EQ(loomstave_store::digest_as_written(row, integral).display(), b3sum(integral));

  // A repeated unknown member keeps its last value in the digest.
  const std::string twice = replaced(kCanonical, R"({"author")", R"({"zz":1,"zz":[2, {"b":1,"a":2}],"author")");
  // The value that survives is canonicalised all the way down: [2, {"b":1,"a":2}] loses its space
  // and its inner keys are sorted, giving [2,{"a":2,"b":1}]. The member itself goes to the end
  // because zz sorts after wall_time.
  row = read(twice);
  EXPECT_EQ(loomstave_store::digest_as_written(row, twice).display(),
            b3sum(replaced(kCanonical, R"(,"wall_time":1709647629000})",
                           R"(,"wall_time":1709647629000,"zz":[2,{"a":2,"b":1}]})")));
}

// The digest of a line that is not canonical is that of its generic value
// written canonically, whatever the line carries.
TEST(Record, DigestEqualsTheGenericValuesCanonicalBytes) {
  // The fragments cover nested objects out of order, keys and strings with escapes, a repeated
  // key, integers at the 64-bit limits beside floats, and empty containers. Each ends in a comma
  // because it is spliced in directly before the author member.
  for (const std::string extra : {
           R"("x":{"b":{"d":1,"c":[{"z":0,"y":-1}]},"a":null},)",
           R"("k\"ey":"v\u0000\t","k":"\ud83d\ude00","k\\":true,)",
           R"("a":1,"b":2,"a":{"q":3,"p":4,"q":5},)",
           R"("n":[1e300,-2.5E-3,-0,18446744073709551615,-9223372036854775808,0.1],)",
           R"("e":{},"f":[],"g":[[],{}],)",
       }) {
    // The second substitution puts an unknown member inside author as well, so members the row
    // drops are also met within an object it does keep.
    const std::string line = replaced(replaced(kCanonical, R"({"author")", "{" + extra + R"("author")"),
                                      R"("name":"ana")", R"("name":"ana","nick":{"b":1,"a":[true]})");
    auto row = loomstave_store::read_row(line);
    ASSERT_TRUE(row) << line << "\n" << row.error().display();
    auto value = loomstave_json::parse(line);
    ASSERT_TRUE(value);
    std::string canonical;
    loomstave_store::write_canonical(*value, canonical);
    // This checks agreement only: both sides would follow a mistake in write_canonical. The exact
    // bytes that function must give are pinned in the Canonical tests below.
    EXPECT_EQ(loomstave_store::digest_as_written(*row, line), Digest::of(std::string_view(canonical))) << line;
  }
}

TEST(Record, OptionalMembers) {
  // Absent and empty lists read the same and are omitted when written.
  const std::string without_touched = replaced(kCanonical, R"(,"touched":["pin p3"])", "");
  const std::string empty_lists = replaced(kCanonical, R"("touched":["pin p3"])", R"("scope_names":[],"touched":[])");
  EXPECT_EQ(read(without_touched), read(empty_lists));
  EXPECT_EQ(loomstave_store::canonical_bytes(read(empty_lists)), without_touched);
  // An explicit false reads the same as a missing truncated member, so the row cannot tell that
  // the line spelled it out.
  EXPECT_EQ(read(replaced(kCanonical, R"(,"wall_time")", R"(,"truncated":false,"wall_time")")), example_row());

  // Fills in the optional members that example_row leaves out. The lists are written in the order
  // they hold, not sorted: touched stays pin, document, asset. A default EntityRef is spelled
  // "document", and 4294967295 is the largest value a 32-bit id can take.
  Row row = example_row();
  row.kind = RowKind::Undo{4};
  row.truncated = true;
  row.author.id = "a\"1";
  row.scope_names = {"Main", "tab\there"};
  row.touched.push_back(doc::EntityRef());
  row.touched.push_back(doc::EntityRef(*doc::Hash<doc::AssetKind>::parse(H)));
  row.scope.push_back(doc::Id<doc::BlockKind>(4294967295u));
  const std::string expected =
      R"({"author":{"id":"a\"1","name":"ana"},"camera":{"x":0.0,"y":0.0,"zoom":1.0},"hash":")" + H +
      R"(","kind":{"undo":{"of":4}},"label":"add pin","parent":")" + G +
      R"(","rev":1,"scope":["b1","b4294967295"],"scope_names":["Main","tab\there"],"touched":["pin p3","document","asset )" +
      H + R"("],"truncated":true,"wall_time":1709647629000})";
  EXPECT_EQ(loomstave_store::canonical_bytes(row), expected);
  EXPECT_EQ(read(expected), row);
  EXPECT_EQ(loomstave_store::digest_as_written(row, expected).display(), b3sum(expected));
}

// Kinds without data read either as a bare string or as an object with a null value, while undo
// and redo need an object holding of. The redo case also has spaces and an unknown member x, which
// is skipped.
TEST(Record, RowKinds) {
  const struct {
    std::string json;
    RowKind kind;
  } cases[] = {
      {R"("edit")", RowKind::Edit{}},
      {R"({"edit":null})", RowKind::Edit{}},
      {R"({"undo":{"of":4}})", RowKind::Undo{4}},
      {R"({ "redo" : { "x": [1], "of": 2 } })", RowKind::Redo{2}},
      {R"("tag")", RowKind::Tag{}},
      {R"({"tag":null})", RowKind::Tag{}},
      {R"("untag")", RowKind::Untag{}},
      {R"({"untag":null})", RowKind::Untag{}},
  };
  for (const auto& c : cases) {
    const auto line = replaced(kCanonical, R"("edit")", c.json);
    EXPECT_EQ(read(line).kind, c.kind) << c.json;
  }
  // The inner value is wrapped in RowKind because name and creates_rev are asked of the variant as
  // a whole. A redo makes a new revision, an untag does not.
  EXPECT_EQ(RowKind(RowKind::Redo{1}).name(), "redo");
  EXPECT_TRUE(RowKind(RowKind::Redo{1}).creates_rev());
  EXPECT_FALSE(RowKind(RowKind::Untag{}).creates_rev());
}

// Errors in a row: the message and its place (line 1, the column of the byte
// the rule names).
TEST(Record, RowErrors) {
  const std::string head = R"({"rev":1,"kind":)";  // the kind value starts at column 17
  // The column depends on the rule broken. A value of the wrong JSON type is reported at its first
  // byte: 1.0 for rev starts at column 8. A value of the right type that is out of range or
  // malformed is reported at its last byte: -1 for rev ends at column 9. A repeated key is
  // reported at its closing quote, column 14 for the second rev, and a missing field at the
  // closing brace of its object.
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct Row at line 1 column 1"},
      {" 5", "invalid type: integer `5`, expected struct Row at line 1 column 2"},
      {"{}", "missing field `rev` at line 1 column 2"},
      {R"({"rev":1,"rev":2})", "duplicate field `rev` at line 1 column 14"},
      {R"({"rev":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"rev":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
      {R"({"note":[1,}]})", "expected value at line 1 column 12"},
      // Unknown members are skipped, but a row's numbers keep their range.
      {R"({"note":1e400})", "number out of range at line 1 column 13"},
      {R"({"note":[-1e400]})", "number out of range at line 1 column 15"},
      {head + R"("undo"})", "invalid type: unit variant, expected struct variant at line 1 column 22"},
      {head + R"("bogus"})",
       "unknown variant `bogus`, expected one of `edit`, `undo`, `redo`, `tag`, `untag` at line 1 column 23"},
      {head + R"({"bogus":1}})",
       "unknown variant `bogus`, expected one of `edit`, `undo`, `redo`, `tag`, `untag` at line 1 column 24"},
      {head + "5}", "invalid type: integer `5`, expected enum RowKind at line 1 column 17"},
      {head + R"({"undo":{}}})", "missing field `of` at line 1 column 26"},
      {head + R"({"undo":{"of":1,"of":2}}})", "duplicate field `of` at line 1 column 36"},
      {head + R"({"undo":4}})", "invalid type: integer `4`, expected struct variant RowKind::Undo at line 1 column 25"},
      {head + R"({"edit":5}})", "invalid type: integer `5`, expected unit at line 1 column 25"},
      {head + R"({}})", "invalid length 0, expected map containing 1 entry at line 1 column 18"},
      {head + R"({"edit":null,"tag":null}})", "invalid length 2, expected map containing 1 entry at line 1 column 34"},
      {R"({"author":{"id":null}})", "missing field `name` at line 1 column 21"},
      {R"({"author":{"name":"a","name":"b"}})", "duplicate field `name` at line 1 column 28"},
      {R"({"author":{"name":"a","id":3}})", "invalid type: integer `3`, expected a string at line 1 column 28"},
      {R"({"author":"ana"})", R"(invalid type: string "ana", expected struct Identity at line 1 column 11)"},
      {R"({"camera":{"x":0,"y":0}})", "missing field `zoom` at line 1 column 23"},
      {R"({"camera":[0,0,1]})", "invalid type: sequence, expected struct Camera at line 1 column 11"},
      {R"({"camera":{"x":"0"}})", R"(invalid type: string "0", expected f32 at line 1 column 16)"},
      {R"({"camera":{"x":1e39}})",
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected a finite 32-bit float at "
       "line 1 column 19"},
      {R"({"camera":{"x":-3.5e38}})",
       "invalid value: floating point `-350000000000000000000000000000000000000.0`, expected a finite 32-bit float at "
       "line 1 column 22"},
      {R"({"scope":["b1","p2"]})", R"("p2" does not name a block id at line 1 column 19)"},
      {R"({"scope":[1]})", R"(invalid type: integer `1`, expected a block id, spelled "b7" at line 1 column 11)"},
      {R"({"scope":"b1"})", R"(invalid type: string "b1", expected a sequence at line 1 column 10)"},
      {R"({"touched":["pin x"]})", R"("pin x" does not name anything a commit can touch at line 1 column 19)"},
      {R"({"truncated":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {R"({"hash":"abc"})", "expected 64 hex bytes, received 3 at line 1 column 13"},
      {R"({"parent":")" + std::string(63, '0') + R"(g"})", "invalid hex character: 'g' at line 1 column 76"},
      {R"({"label":null})", "invalid type: null, expected a string at line 1 column 10"},
      {replaced(kCanonical, R"(,"parent":")" + G + "\"", ""),
       "missing field `parent` at line 1 column " + std::to_string(kCanonical.size() - 76)},
      {kCanonical + " x", "trailing characters at line 1 column " + std::to_string(kCanonical.size() + 2)},
      {kCanonical + "\n{}", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto row = loomstave_store::read_row(c.line);
    ASSERT_FALSE(row) << c.line;
    EXPECT_EQ(row.error().display(), c.message) << c.line;
  }
  // The largest finite 32-bit float is still accepted.
  EXPECT_EQ(read(replaced(kCanonical, R"("x":0.0)", R"("x":3.4028234663852886e38)")).camera.x,
            std::numeric_limits<float>::max());
}

TEST(Canonical, FloatLayout) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.5, "0.5"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {0.001234, "0.001234"},
      {1.5e-7, "1.5e-7"},
      {2.5e100, "2.5e+100"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {1.5e15, "1500000000000000.0"},
      {1.25e-5, "0.0000125"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string proves that the writer appends to its output and does not
    // clear it, which the writers of whole rows and trees can then build on.
    std::string out = "[";
    loomstave_store::write_canonical_float(c.value, out);
    EXPECT_EQ(out, "[" + c.text) << c.text;
  }
}

TEST(Canonical, StringEscapes) {
  std::string out;
  // The literal is split after \x1b because the d that follows is itself a hex digit and would be
  // taken into the escape. The explicit length 18 is the byte count of the joined pieces, and the
  // zero byte is appended separately. Quotes, backslashes and the bytes below 0x20 are escaped,
  // with the short forms where JSON has them; the slash, 0x7f and the UTF-8 bytes pass through
  // unchanged.
  loomstave_store::write_canonical_string(std::string("a\tb\nc\x1b"
                                                      "d\xc3\xa9/\x7f\"\\\b\f\r\x01\x1f",
                                                      18) +
                                              '\0',
                                          out);
  EXPECT_EQ(out, R"("a\tb\nc\u001bd)"
                 "\xc3\xa9/\x7f"
                 R"(\"\\\b\f\r\u0001\u001f\u0000")");
}

TEST(Canonical, GenericValues) {
  // Keys sort by their bytes, not alphabetically: B (0x42) comes before a (0x61), a before ab, and
  // é (first byte 0xC3) after z. Integers keep their digits up to the 64-bit limits, while a
  // number spelled with an exponent is a float, so 1e2 becomes 100.0.
  const struct {
    std::string json;
    std::string canonical;
  } cases[] = {
      {R"({"b":1,"ab":2,"a":3,"é":4,"z":5,"B":6})", R"({"B":6,"a":3,"ab":2,"b":1,"z":5,"é":4})"},
      {R"({"k":1,"k":{"y":[],"x":{}}})", R"({"k":{"x":{},"y":[]}})"},
      {R"([ null , true, false, 0, -12, 18446744073709551615, -9223372036854775808, 1e2, -2.50E-1 ])",
       "[null,true,false,0,-12,18446744073709551615,-9223372036854775808,100.0,-0.25]"},
      {R"("\/\u00e9\ud83d\ude00")", "\"/\xc3\xa9\xf0\x9f\x98\x80\""},
      {R"([[[]]])", "[[[]]]"},
  };
  for (const auto& c : cases) {
    auto value = loomstave_json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    std::string out;
    loomstave_store::write_canonical(*value, out);
    EXPECT_EQ(out, c.canonical) << c.json;
  }

  // A tree built by hand, out of order and with a repeated key.
  loomstave_json::Value hand{loomstave_json::Object{
      {"b", loomstave_json::Value{std::uint64_t{1}}},
      {"a", loomstave_json::Value{std::int64_t{-2}}},
      {"b", loomstave_json::Value{0.25}},
  }};
  std::string out;
  // The writer itself sorts the members and keeps the last of two equal keys, so it does not rely
  // on a parser having done so: b with 1 gives way to b with 0.25.
  loomstave_store::write_canonical(hand, out);
  EXPECT_EQ(out, R"({"a":-2,"b":0.25})");
}

}  // namespace

// --- The shortcuts of read_row and digest_as_written ---
//
// read_row reads canonical lines and editors' spellings without the general
// reader, and a RowReader tells how each line is spelled so that its digest
// as written is made with the least work. Each line below must read exactly
// as the general reader reads it (row or error), and its digest must be that
// of its generic value written canonically.

namespace shortcuts {

// The digest the definition gives: the generic value's canonical bytes.
Digest generic_digest(std::string_view line) {
  // The line must parse. If it does not, the failure is recorded here and the digest returned is
  // that of no bytes at all, so the comparison in the caller fails as well.
  auto value = loomstave_json::parse(line);
  EXPECT_TRUE(value) << line;
  std::string canonical;
  if (value) loomstave_store::write_canonical(*value, canonical);
  return Digest::of(std::string_view(canonical));
}

// Runs one line through the general reader, read_row, read_canonical_row and a RowReader, and
// demands the same row or error and the same digest. It lists no expected outcome: a line that
// both readers refuse with equal errors passes. Callers that need a line to be taken or refused
// must check that themselves. A failed ASSERT leaves only this helper, so the caller's loop goes
// on to its next line.
void expect_agreement(const std::string& line) {
  SCOPED_TRACE(line);
  const auto general = loomstave_store::read_row_by_general_reader(line);
  const auto quick = loomstave_store::read_row(line);
  // Both must succeed or fail together before either is dereferenced below. When they differ, the
  // one without a value holds the error, so the message picks quick's error if the general reader
  // succeeded.
  ASSERT_EQ(quick.has_value(), general.has_value()) << (general ? quick.error().display() : general.error().display());
  Row canonical_row;
  const bool canonical = loomstave_store::read_canonical_row(line, canonical_row);
  if (!general) {
    EXPECT_EQ(quick.error(), general.error());
    EXPECT_FALSE(canonical);
    return;
  }
  EXPECT_EQ(*quick, *general);
  // Float comparison counts -0.0 and 0.0 as equal, so the sign is compared separately.
  EXPECT_EQ(std::signbit(quick->camera.x), std::signbit(general->camera.x));
  // The canonical reader must take a line exactly when writing the row gives the same bytes back.
  // Taking more would let a non-canonical line be digested by its raw bytes.
  EXPECT_EQ(canonical, loomstave_store::canonical_bytes(*general) == line);
  if (canonical) {
    // The row filled in by the canonical reader is looked at only when it took the line; after a
    // refusal its content counts for nothing.
    EXPECT_EQ(canonical_row, *general);
  }
  // Straight after read_row and after another line has been read, and
  // through a reader that says how the line is spelled.
  const Digest expected = generic_digest(line);
  EXPECT_EQ(loomstave_store::digest_as_written(*quick, line), expected);
  (void)loomstave_store::read_row(kCanonical);
  EXPECT_EQ(loomstave_store::digest_as_written(*general, line), expected);
  loomstave_store::RowReader reader;
  Row row;
  const auto spelling = reader.read(line, row);
  ASSERT_TRUE(spelling);
  EXPECT_EQ(row, *general);
  EXPECT_EQ(*spelling == loomstave_store::Spelling::Canonical, canonical);
  // This spelling promises that the row alone gives the digest without another look at the line,
  // so the promise is tested against the row's own canonical bytes.
  if (*spelling == loomstave_store::Spelling::OfTheRow) {
    EXPECT_EQ(expected, Digest::of(std::string_view(loomstave_store::canonical_bytes(row))));
  }
  EXPECT_EQ(reader.digest_as_written(row, *spelling, line), expected);
  // The overload without a spelling has to reach the same digest as the one that is told what read
  // returned.
  EXPECT_EQ(reader.digest_as_written(row, line), expected);
}

// Differs from H so that replacing H always reaches the hash member. In kFullEditor the touched
// list comes before hash, and an asset spelled with H would be hit first.
const std::string R2 = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// A canonical row that has every member.
const std::string kFull =
    R"({"author":{"id":"u-7","name":"Zoë \"Z\" Ng"},"camera":{"x":-412.5,"y":187.25,"zoom":0.10000000149011612},"hash":")" +
    H + R"(","kind":{"undo":{"of":4}},"label":"tab\there\nand \\ \u001b é","parent":")" + G +
    R"(","rev":5,"scope":["b0","b4294967295"],"scope_names":["CPU","bus"],"touched":["document","route-label x5","asset )" +
    R2 + R"(","block b12"],"truncated":true,"wall_time":0})";

// An editor's spelling of kFull's row: members reversed, spaces everywhere.
const std::string kFullEditor =
    R"( { "wall_time" : 0 , "truncated": true, "touched": [ "document", "route-label x5", "asset )" + R2 +
    R"(", "block b12" ], "scope_names": ["CPU", "bus"], "scope": ["b0", "b4294967295"], "rev": 5, "parent": ")" + G +
    R"(", "label": "tab\there\nand \\ \u001b \u00e9", "kind": {"undo": {"of": 4}}, "hash": ")" + H +
    R"(", "camera": {"zoom": 0.10000000149011612, "y": 187.25, "x": -412.5}, "author": {"name": "Zo\u00eb \"Z\" Ng", "id": "u-7"}} )"
    "\r";

TEST(RecordShortcuts, AgreeWithTheGeneralReader) {
  // The edits below assume that kFull is valid and already canonical. If it were not, every
  // canonical edit would fail for a reason that has nothing to do with the edit.
  ASSERT_TRUE(loomstave_store::read_row_by_general_reader(kFull));
  EXPECT_EQ(loomstave_store::canonical_bytes(*loomstave_store::read_row_by_general_reader(kFull)), kFull);
  struct Edit {
    std::string from, to;
  };
  // Each change turns kFull into another line that is still canonical. The camera values are
  // floats spelled as widened doubles: 1e-5 as a 32-bit float is 9.999999747378752e-6, slightly
  // below 1e-5, so its canonical spelling has an exponent.
  const Edit canonical_edits[] = {
      {"", ""},
      {R"("u-7")", "null"},
      {R"("rev":5)", R"("rev":18446744073709551615)"},
      {R"(,"scope_names":["CPU","bus"])", ""},
      {R"(,"truncated":true)", ""},
      {R"({"undo":{"of":4}})", R"({"redo":{"of":18446744073709551615}})"},
      {R"({"undo":{"of":4}})", R"("tag")"},
      {R"({"undo":{"of":4}})", R"("untag")"},
      {R"(["b0","b4294967295"])", "[]"},
      {"-412.5", "-0.0"},
      {"-412.5", "3.4028234663852886e+38"},
      {"-412.5", "1.401298464324817e-45"},
      {"-412.5", "16777216.0"},
      {"-412.5", "1.0000000200408773e+20"},
      {"-412.5", "9.999999747378752e-6"},
      {"-412.5", "0.0009999999310821295"},
      {"é", "/"},
  };
  // Spellings the canonical reader must refuse (or the general reader
  // rejects), one change at a time.
  const Edit other_edits[] = {
      {R"("u-7")", "null "},
      {"-412.5", "-412.50"},
      {"-412.5", "-0412.5"},
      {"-412.5", "-412.5e0"},
      {"-412.5", "-412"},
      {"-412.5", "-0"},
      {"-412.5", "1e39"},
      {"-412.5", "0.1"},
      {"-412.5", "1E+16"},
      {"-412.5", "NaN"},
      {"-412.5", "1e+17"},
      {"-412.5", "0.000009999999747378752"},
      {"-412.5", "0.0000999999974737875"},
      {"-412.5", "1e-45"},
      {"-412.5", "100000000000000000.0"},
      {"-412.5", "0.00001"},
      {"0.10000000149011612", "0.1"},
      {R"("rev":5)", R"("rev":05)"},
      {R"("rev":5)", R"("rev":5.0)"},
      {R"("rev":5)", R"("rev":-5)"},
      {R"("rev":5)", R"("rev":18446744073709551616)"},
      {R"("wall_time":0)", R"("wall_time":00)"},
      {H, "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"},
      {H, "00112233445566778899aabbccddeeff00112233445566778899aabbccddee"},
      {H, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeg0"},
      {R"("b0")", R"("b00")"},
      {R"("b0")", R"("b+0")"},
      {R"("b4294967295")", R"("b4294967296")"},
      {R"("b4294967295")", R"("p1")"},
      {R"("block b12")", R"("block b012")"},
      {R"("block b12")", R"("block p12")"},
      {R"("block b12")", R"("Block b12")"},
      {R"("route-label x5")", R"("route-label  x5")"},
      {"asset " + R2, "asset " + std::string(64, 'F')},
      {R"(\u001b)", R"(\u001B)"},
      {R"(\u001b)", "\x1b"},
      {R"(\t)", R"(\u0009)"},
      {"é", R"(\u00e9)"},
      {"é", R"(\ud83d\ude00)"},
      {"é", R"(\ud83d)"},
      {"é", "\xff"},
      {"é", "\xc0\xaf"},
      {"é", "\xed\xa0\x80"},
      {"é", "\xf4\x90\x80\x80"},
      {"é", "\xe2\x82"},
      {"é", R"(\/)"},
      {"é", R"(\x)"},
      {R"(,"scope_names":["CPU","bus"])", R"(,"scope_names":[])"},
      {R"(,"touched":[)", R"(,"touched":[],"tou":[)"},
      {R"(,"truncated":true)", R"(,"truncated":false)"},
      {R"({"undo":{"of":4}})", R"("undo")"},
      {R"({"undo":{"of":4}})", R"({"edit":null})"},
      {R"({"undo":{"of":4}})", R"({"undo":{"of":4,"by":1}})"},
      {R"({"undo":{"of":4}})", R"({"undo":{}})"},
      {R"({"undo":{"of":4}})", R"({"undone":{"of":4}})"},
      {R"(,"name")", R"(,"nick":1,"name")"},
      {R"(,"zoom")", R"(,"z":2,"zoom")"},
      {R"(,"rev":5)", R"(,"rev":5,"rev":5)"},
      {R"(,"rev":5)", ""},
      {R"("wall_time":0})", R"("wall_time":0}x)"},
      {R"("wall_time":0})", R"("wall_time":0} )"},
      {R"("wall_time":0})", R"("wall_time":0})"
                            "\r"},
      {R"("wall_time":0})", R"("wall_time":0,"zz":[1,{"b":2,"a":-0}]})"},
      {R"({"author")", R"( {"author")"},
      {R"({"author")", R"({"a\u0075thor")"},
  };
  for (const auto& e : canonical_edits) {
    // The entry with an empty pattern stands for kFull itself, unedited.
    const std::string line = e.from.empty() ? kFull : replaced(kFull, e.from, e.to);
    expect_agreement(line);
    Row row;
    EXPECT_TRUE(loomstave_store::read_canonical_row(line, row)) << line;
  }
  // Many of these spell a value the row could hold, only not in its one canonical way.
  // 0.000009999999747378752 is the float 1e-5 written plainly where the exponent form is due, and
  // 0.1 is refused because that float is spelled 0.10000000149011612.
  for (const auto& e : other_edits) {
    const std::string line = replaced(kFull, e.from, e.to);
    expect_agreement(line);
    Row row;
    // Agreement alone would also hold for an edit that happened to leave the line canonical, so
    // the refusal is demanded outright.
    EXPECT_FALSE(loomstave_store::read_canonical_row(line, row)) << line;
  }
  // The same changes in the editor's spelling.
  expect_agreement(kFullEditor);
  for (const auto& e : other_edits) {
    // Patterns written without a space after the colon, such as "rev":5, do not occur in the
    // editor's line, and replaced would record a failure for them, so they are passed over.
    if (kFullEditor.find(e.from) != std::string::npos) expect_agreement(replaced(kFullEditor, e.from, e.to));
  }
  // Some of these lines are valid and some are not, such as the one with x given twice or a comma
  // right after the opening brace; only agreement is asked for. 0.3 and 0.30000001192092896 read
  // to the same float, but the row would write only the second, so the two lines need different
  // digests.
  for (const std::string& line : {
           replaced(kFullEditor, R"(, "id": "u-7")", ""),
           replaced(kFullEditor, R"("x": -412.5)", R"("x": -412)"),
           replaced(kFullEditor, R"("x": -412.5)", R"("x": -0)"),
           replaced(kFullEditor, R"("x": -412.5)", R"("x": -4125e-1)"),
           replaced(kFullEditor, R"("x": -412.5)", R"("x": 1e-50)"),
           replaced(kFullEditor, R"("x": -412.5)", R"("x": 123456789012345678901234567890)"),
           replaced(kFullEditor, R"("x": -412.5)", R"("x": 0.30000001192092896)"),
           replaced(kFullEditor, R"("x": -412.5)", R"("x": 0.3)"),
           replaced(kFullEditor, R"("x": -412.5)", R"("x": -412.5, "x": 1)"),
           replaced(kFullEditor, R"({"zoom")", "{\t\"zoom\""),
           replaced(kFullEditor, R"("scope": ["b0", "b4294967295"])", R"("scope": [ ])"),
           replaced(kFullEditor, R"("touched": [)", R"("touched": [], "t": [)"),
           replaced(kFullEditor, R"("kind": {"undo": {"of": 4}})", R"("kind": "edit")"),
           replaced(kFullEditor, R"("kind": {"undo": {"of": 4}})", R"("kind": {"redo" : { "of" : 4 } })"),
           replaced(kFullEditor, R"("kind": {"undo": {"of": 4}})", R"("kind": {"tag": null})"),
           replaced(kFullEditor, R"("wall_time" : 0 ,)", ""),
           replaced(kFullEditor, R"( {)", "{,"),
       })
    expect_agreement(line);
}

// Camera values over the whole float range, each in its canonical spelling
// (which the canonical reader must take, giving the float back) and in the
// shortest spelling an editor would write.
TEST(RecordShortcuts, CameraFloatsReadBack) {
  // A xorshift generator with a fixed seed, so every run tests the same values and a failure can
  // be repeated. The seed must not be zero, since the shifts and exclusive ors would then give
  // zero forever.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  // The chosen values are edges: both zeros, the smallest subnormal and normal floats, the largest
  // finite one, and powers of ten on either side of the switch between plain and exponent layout.
  // 16777217 has no 32-bit float of its own and rounds to 16777216.
  std::vector<float> values = {0.0f,        -0.0f,       1.0f,  0.1f,  -0.5f, 1e-45f, 1.17549435e-38f, 3.40282347e38f,
                               16777216.0f, 16777217.0f, 1e15f, 1e16f, 1e-5f, 1e-6f,  123.456f,        0.3f};
  for (int i = 0; i < 1500; ++i) {
    const std::uint32_t bits = next();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // Infinities and NaN are dropped because the canonical writer turns them into null, which
    // cannot be read back as a camera value.
    if (std::isfinite(f)) values.push_back(f);
    // Short decimals such as editors keep: k / 2^j and k / 10^j.
    values.push_back(static_cast<float>(static_cast<int>(next() % 200001) - 100000) / 64.0f);
    // The cast to int comes before the subtraction, since the unsigned remainder would wrap around
    // below zero. The remainder runs from 0 to 20000, giving thousandths from -10.0 to 10.0; the
    // line above gives 64ths from -1562.5 to 1562.5.
    values.push_back(static_cast<float>(static_cast<int>(next() % 20001) - 10000) / 1000.0f);
  }
  Row row = example_row();
  for (const float f : values) {
    row.camera.y = f;
    const std::string line = loomstave_store::canonical_bytes(row);
    Row back;
    ASSERT_TRUE(loomstave_store::read_canonical_row(line, back)) << line;
    std::uint32_t want, got;
    std::memcpy(&want, &f, 4);
    std::memcpy(&got, &back.camera.y, 4);
    // Comparing bits rather than floats catches a lost minus sign on zero, which == would let
    // through.
    ASSERT_EQ(got, want) << line;
    EXPECT_EQ(loomstave_store::digest_as_written(back, line), Digest::of(std::string_view(line)));

    char shortest[32];
    // to_chars writes no terminating zero, so the text is taken as the range from the buffer's
    // start to the returned end.
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, f).ptr;
    // The added space keeps the line from being canonical even for values such as 0.5, whose
    // shortest spelling is also the canonical one, so the canonical reader cannot take it.
    const std::string editor = replaced(line, R"({"author")", R"({ "author")");
    // Swaps the canonical text of y for the shortest one, for example 0.10000000149011612 for 0.1.
    // The old text is cut out between the 5 bytes of ,"y": and the following ,"zoom", and the key
    // stays in the pattern so that an equal value in x is not replaced instead.
    const std::string spelled =
        replaced(editor,
                 R"(,"y":)" + loomstave_store::canonical_bytes(row).substr(
                                  line.find(R"(,"y":)") + 5, line.find(R"(,"zoom")") - line.find(R"(,"y":)") - 5),
                 R"(,"y":)" + std::string(shortest, end));
    const auto general = loomstave_store::read_row_by_general_reader(spelled);
    const auto quick = loomstave_store::read_row(spelled);
    ASSERT_TRUE(general) << spelled;
    ASSERT_TRUE(quick) << spelled;
    ASSERT_EQ(*quick, *general) << spelled;
    ASSERT_EQ(loomstave_store::digest_as_written(*quick, spelled), generic_digest(spelled)) << spelled;
  }
}

// digest_as_written looks at the line it is given, whatever was read before:
// a different line at the same address, or the same row with another line,
// is digested afresh.
TEST(RecordShortcuts, RememberedLineIsComparedByContent) {
  std::string buffer = kCanonical;
  const auto row = loomstave_store::read_row(buffer);
  ASSERT_TRUE(row);
  const std::string other = replaced(kCanonical, R"("rev":1)", R"("rev":2)");
  // The sizes must match for this case to mean anything: a memory of the last line kept by address
  // and length would then still take the new content for the old.
  ASSERT_EQ(other.size(), buffer.size());
  buffer = other;  // same size, same storage
  // The row says rev 1 and the line rev 2. The digest follows the line.
  EXPECT_EQ(loomstave_store::digest_as_written(*row, buffer), Digest::of(std::string_view(other)));
  const std::string spaced = replaced(kCanonical, R"("rev":1)", R"("rev": 1)");
  EXPECT_EQ(loomstave_store::digest_as_written(*row, spaced), Digest::of(std::string_view(kCanonical)));
  // An editor's line remembered, then a different editor's line.
  const std::string editor = replaced(kCanonical, R"({"author")", R"({ "author")");
  const auto editor_row = loomstave_store::read_row(editor);
  ASSERT_TRUE(editor_row);
  const std::string unknown = replaced(editor, R"("rev":1)", R"("rev":1,"k":[])");
  // The row has no place for the member k, so a digest made from the row, or remembered from the
  // earlier editor's line, would leave it out.
  EXPECT_EQ(loomstave_store::digest_as_written(*editor_row, unknown), generic_digest(unknown));
  EXPECT_EQ(loomstave_store::digest_as_written(*editor_row, editor), Digest::of(std::string_view(kCanonical)));
}

// Generic values that the quick canonicaliser takes or leaves to the
// general one; either way the digest is that of the tree's canonical bytes.
TEST(RecordShortcuts, GenericValuesOfOtherLines) {
  // Makes 81 nested arrays: one opening bracket, 80 more from the first loop, and 81 closing ones
  // from the second.
  std::string deep = "[";
  for (int i = 0; i < 80; ++i) deep += "[";
  for (int i = 0; i < 81; ++i) deep += "]";
  for (const std::string& extra : std::vector<std::string>{
           R"("n": [1e-400, 0, -0, -0.0, 1E5, 0.1e1, 5e-324, 2.2250738585072014e-308, 9007199254740993],)",
           R"("n": [18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809],)",
           R"("n": [123456789012345678, 1.23456789012345678, 1e22, 1e23, 1e-22, 1e-23, 1e-400],)",
           R"("s": ["\/\b\f\n\r\t\"\\", "\u00e9\u0000\ud83d\ude00", "é", "\u007f"],)",
           R"("k\u0065y": 1, "key": 2, "ké": 3, "k": 4, "": 5,)",
           R"("d": {"b": 1, "a": 2, "b": 3, "aa": {"z": 1, "y": 2, "z": 3}},)",
           R"("longer_than_eight_bytes_b": 1, "longer_than_eight_bytes_a": 2, "longer_than_eight_bytes": 3,)",
           "\"deep\": " + deep + ",",
           "\"t\":\ttrue,\n\"f\": false, \"z\": null,",
       }) {
    const std::string line = replaced(kCanonical, R"({"author")", "{" + extra + R"( "author")");
    SCOPED_TRACE(line);
    const auto row = loomstave_store::read_row(line);
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_EQ(loomstave_store::digest_as_written(*row, line), generic_digest(line));
  }
}

// How a reader says each line is spelled: Canonical only for the canonical
// bytes, OfTheRow for an editor's spelling of what the row holds, Other when
// the line carries more than the row keeps; and one reader serves lines of
// every spelling in any order.
TEST(RecordShortcuts, ReaderTellsTheSpelling) {
  using loomstave_store::Spelling;
  // An editor's spelling without \u escapes (which only the general reader
  // decodes): spaces, and the members in another order.
  const std::string editor =
      replaced(replaced(replaced(kFull, R"({"author")", R"({ "rev" : 5, "author")"), R"(,"rev":5)", ""), R"(,"label")",
               R"(, "label")");
  const struct {
    std::string line;
    Spelling spelling;
  } cases[] = {
      {kFull, Spelling::Canonical},
      {kCanonical, Spelling::Canonical},
      {editor, Spelling::OfTheRow},
      {replaced(kFull, R"({"author")", R"( {"author")"), Spelling::OfTheRow},
      {kFullEditor, Spelling::Other},
      {replaced(editor, R"("id":"u-7",)", ""), Spelling::Other},
      {replaced(editor, R"("truncated":true)", R"("truncated":false)"), Spelling::Other},
      {replaced(editor, R"("x":-412.5)", R"("x":-412)"), Spelling::Other},
      {replaced(kFull, R"({"author")", R"({"note":1,"author")"), Spelling::Other},
      {replaced(kFull, R"("u-7")", R"("u\u002d7")"), Spelling::Other},
  };
  // One reader serves every line, and the second round reads the first line again after the last.
  // Anything left over from a line of another spelling would then show up as a wrong row, spelling
  // or digest.
  loomstave_store::RowReader reader;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      Row row;
      const auto spelling = reader.read(c.line, row);
      ASSERT_TRUE(spelling) << spelling.error().display();
      EXPECT_EQ(*spelling, c.spelling);
      EXPECT_EQ(row, *loomstave_store::read_row_by_general_reader(c.line));
      EXPECT_EQ(reader.digest_as_written(row, *spelling, c.line), generic_digest(c.line));
    }
  }
  Row row;
  // A reader that has just served good lines must report the same error and place as read_row does
  // for this line in RowErrors.
  const auto bad = reader.read(R"({"rev":1,"rev":2})", row);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "duplicate field `rev` at line 1 column 14");
}

}  // namespace shortcuts
