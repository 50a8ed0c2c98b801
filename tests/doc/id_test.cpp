/*
 * Checks how ids and entity references are written, parsed and read from JSON. An id is a letter
 * for its kind followed by a number, and a reference is a kind word followed by an id or a hash,
 * or the word document alone. Parsing from plain text is covered first; the JSON tests then expect
 * the same messages with a line and column added by the reader. Ids used as map keys take a
 * separate path, which is compared with the plain parser text by text.
 */
#include "doc/id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace doc = loomstave_doc;
using doc::EntityRef;
using doc::Id;

TEST(Id, ParsesAndDisplays) {
  // Parsing is looser than display: leading zeros and one plus sign are accepted but not kept, so
  // p007 and p+7 both show as p7. The digit count is not limited, only the value, which may reach
  // 4294967295, the largest 32-bit unsigned number.
  const struct {
    std::string text;
    std::uint32_t number;
    std::string display;
  } cases[] = {
      {"p0", 0, "p0"},
      {"p007", 7, "p7"},
      {"p+7", 7, "p7"},
      {"p4294967295", 4294967295u, "p4294967295"},
      {"p00000000000000000000012", 12, "p12"},
  };
  for (const auto& c : cases) {
    auto id = Id<doc::PinKind>::parse(c.text);
    ASSERT_TRUE(id) << c.text;
    EXPECT_EQ(id->number(), c.number);
    EXPECT_EQ(id->display(), c.display);
  }
  // The letter comes from the kind in the type, not from stored data; only the number varies
  // between ids of one kind.
  EXPECT_EQ(Id<doc::RouteLabelKind>(0).display(), "x0");
  EXPECT_EQ(Id<doc::BlockKind>(7).display(), "b7");
  EXPECT_EQ(Id<doc::BlockKind>().number(), 0u);
  // Ids order by number, so 2 comes before 10, although "b10" sorts before "b2" as text.
  EXPECT_LT(Id<doc::BlockKind>(2), Id<doc::BlockKind>(10));
}

TEST(Id, RejectsWithTheExpectedKind) {
  // The rejected texts cover a missing number, a second sign, a minus, spaces and the wrong letter
  // or case. 4294967296 is one more than fits in 32 bits and must be refused rather than wrap
  // around to 0.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"p", R"("p" does not name a pin id)"},
      {"", R"("" does not name a pin id)"},
      {"p+", R"("p+" does not name a pin id)"},
      {"p-", R"("p-" does not name a pin id)"},
      {"p-1", R"("p-1" does not name a pin id)"},
      {"p+-3", R"("p+-3" does not name a pin id)"},
      {"p++3", R"("p++3" does not name a pin id)"},
      {"P7", R"("P7" does not name a pin id)"},
      {"p 7", R"("p 7" does not name a pin id)"},
      {"p7 ", R"("p7 " does not name a pin id)"},
      {"p4294967296", R"("p4294967296" does not name a pin id)"},
      {"p99999999999999999999999", R"("p99999999999999999999999" does not name a pin id)"},
      {"b3", R"("b3" does not name a pin id)"},
      {"p\t\"\\", R"("p\t\"\\" does not name a pin id)"},
  };
  for (const auto& c : cases) {
    auto id = Id<doc::PinKind>::parse(c.text);
    ASSERT_FALSE(id) << c.text;
    // The error keeps the text exactly as given; quoting and escaping happen only in display, as
    // the row with a tab, a quote and a backslash shows.
    EXPECT_EQ(id.error().text, c.text);
    EXPECT_EQ(id.error().display(), c.message);
  }
  // The kind supplies both the letter and the word in the message: b1 would be a valid block id
  // but is refused for an area.
  EXPECT_EQ(Id<doc::AreaKind>::parse("b1").error().display(), R"("b1" does not name a area id)");
  EXPECT_EQ(Id<doc::ImageKind>::parse("i").error().display(), R"("i" does not name a image id)");
}

TEST(EntityRef, ParsesAndDisplays) {
  // The two spellings differ only in case, so the asset row shows that a reference normalizes its
  // hash to lowercase.
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const struct {
    std::string text;
    // The position of the expected alternative in the reference's value, so reordering those
    // alternatives breaks this table.
    std::size_t index;
    std::string display;
  } cases[] = {
      {"document", 0, "document"},
      {"block b12", 1, "block b12"},
      {"pin p3", 2, "pin p3"},
      {"route r0", 3, "route r0"},
      {"route-label x2", 4, "route-label x2"},
      {"text t007", 5, "text t7"},
      {"area a1", 6, "area a1"},
      {"image i9", 7, "image i9"},
      {"asset " + upper, 8, "asset " + lower},
  };
  for (const auto& c : cases) {
    auto r = EntityRef::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->value().index(), c.index) << c.text;
    EXPECT_EQ(r->display(), c.display);
    // What display writes must parse back to an equal reference, including forms it normalized,
    // such as t007 written as t7.
    EXPECT_EQ(EntityRef::parse(r->display()), r);
  }
  EXPECT_EQ(EntityRef::parse("pin p3"), EntityRef(Id<doc::PinKind>(3)));
  // Equal numbers are not enough: pin 3 and block 3 stay different. The line above already shows
  // that this text parses, so the inequality does not come from a failed parse.
  EXPECT_NE(EntityRef::parse("pin p3"), EntityRef(Id<doc::BlockKind>(3)));
}

TEST(EntityRef, Rejects) {
  const std::string hex64(64, 'a');
  // Exactly one space separates the word from the id, and the id's letter must match the word, so
  // "route-label r2" fails. The asset rows vary one thing each: 63 digits, 65 digits, a bad last
  // digit, and a second space that brings the remainder to 64 bytes, so that a length check alone
  // would let it through.
  for (const std::string& text : {
           std::string("Document"),
           std::string(" document"),
           std::string("document x"),
           std::string("pin  p3"),
           std::string("pin b3"),
           std::string("pin"),
           std::string("pins p3"),
           std::string("route-label r2"),
           std::string("pin "),
           std::string(""),
           std::string("asset ") + hex64.substr(1),
           std::string("asset ") + hex64 + "a",
           std::string("asset ") + hex64.substr(1) + "g",
           std::string("asset  ") + hex64.substr(1),
           std::string("Pin p3"),
           std::string("pin p3 "),
       }) {
    auto r = EntityRef::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, text);
    // The expected text uses the library's own quoting; the check after the loop spells out an
    // escaped newline so that the quoting itself is tested too.
    EXPECT_EQ(r.error().display(), loomstave_json::quoted(text) + " does not name anything a commit can touch");
  }
  EXPECT_EQ(EntityRef::parse("pins\np3").error().display(), R"("pins\np3" does not name anything a commit can touch)");
}

// Runs any reading function that takes a reader and a scratch string. The "ok " prefix keeps a
// value from being mistaken for an error message in the comparisons.
std::string outcome(std::string_view json, auto&& read) {
  std::string scratch;
  loomstave_json::Reader reader(json);
  auto r = read(reader, scratch);
  if (!r) return r.error().display();
  return "ok " + r->display();
}

TEST(Id, ReadsFromJson) {
  // The lambdas fix the kind, so the same helper can test blocks and pins.
  const auto block = [](loomstave_json::Reader& r, std::string& s) { return doc::read_id<doc::BlockKind>(r, s); };
  const auto pin = [](loomstave_json::Reader& r, std::string& s) { return doc::read_id<doc::PinKind>(r, s); };
  EXPECT_EQ(outcome(R"("b12")", block), "ok b12");
  EXPECT_EQ(outcome(R"("\u0062\u0031")", block), "ok b1");
  // A value that is not a string fails at its first byte, with an example spelling for the kind; a
  // string that is not a valid id fails at its closing quote.
  EXPECT_EQ(outcome("7", block), R"(invalid type: integer `7`, expected a block id, spelled "b7" at line 1 column 1)");
  EXPECT_EQ(outcome(" {}", block), R"(invalid type: map, expected a block id, spelled "b7" at line 1 column 2)");
  EXPECT_EQ(outcome("null", pin), R"(invalid type: null, expected a pin id, spelled "p7" at line 1 column 1)");
  EXPECT_EQ(outcome(R"(  "q7")", pin), R"("q7" does not name a pin id at line 1 column 6)");
  EXPECT_EQ(outcome(R"("b3")", pin), R"("b3" does not name a pin id at line 1 column 4)");
}

TEST(Id, ReadsFromAMapKey) {
  std::string scratch;
  const std::string json = R"({"b4": 1, "q7": 2})";
  loomstave_json::Reader reader(json);
  ASSERT_TRUE(reader.begin_object());
  auto key = reader.key(scratch);
  ASSERT_TRUE(key && *key);
  auto first = doc::id_from_key<doc::BlockKind>(reader, **key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number(), 4u);
  // The value must be passed over before the next key can be read.
  ASSERT_TRUE(reader.skip());
  key = reader.key(scratch);
  ASSERT_TRUE(key && *key);
  auto second = doc::id_from_key<doc::BlockKind>(reader, **key);
  ASSERT_FALSE(second);
  // The failed key covers columns 11 to 14, and the error sits at its closing quote.
  EXPECT_EQ(second.error().display(), R"("q7" does not name a block id at line 1 column 14)");
}

// Keys and references are read by id_from_key, which reads the common
// spelling inline: it must agree with Id::parse on every text, at the edges
// of that spelling (nine digits, the bytes around the digits) too.
TEST(Id, FromAKeyAgreesWithParse) {
  // Nine digits always fit in 32 bits, while ten may not, so both sides of that length are listed.
  // The characters / and : come directly before 0 and after 9 in ASCII and catch a digit test that
  // is off by one.
  const std::string texts[] = {"p0",          "p7",
                               "p007",        "p+7",
                               "p999999999",  "p1000000000",
                               "p0000000001", "p4294967295",
                               "p4294967296", "p00000000000000000012",
                               "p",           "",
                               "p+",          "p-1",
                               "p/",          "p:",
                               "p1/",         "p1:",
                               "p12a",        "P7",
                               "b7",          "p 7",
                               "p7 ",         "p\xff"};
  std::string scratch;
  loomstave_json::Reader reader(R"("x")");
  // Reading "x" first leaves the reader just after the closing quote in column 3. The texts below
  // do not come from this reader, so each error must report that fixed position.
  ASSERT_TRUE(reader.string(scratch));
  for (const auto& text : texts) {
    auto parsed = Id<doc::PinKind>::parse(text);
    auto from_key = doc::id_from_key<doc::PinKind>(reader, text);
    // Both must agree on success before either value or error is opened, since the branch looks
    // only at parsed.
    ASSERT_EQ(parsed.has_value(), from_key.has_value()) << text;
    if (parsed) {
      EXPECT_EQ(parsed->number(), from_key->number()) << text;
    } else {
      EXPECT_EQ(from_key.error().display(), parsed.error().display() + " at line 1 column 3") << text;
    }
  }
}

TEST(EntityRef, ReadsFromJson) {
  const auto read = [](loomstave_json::Reader& r, std::string& s) { return doc::read_entity_ref(r, s); };
  EXPECT_EQ(outcome(R"("route-label x2")", read), "ok route-label x2");
  EXPECT_EQ(outcome(R"("document")", read), "ok document");
  // The text has seven bytes and its quotes take two more, so the closing quote is at column 9.
  EXPECT_EQ(outcome(R"("pin  p3")", read), R"("pin  p3" does not name anything a commit can touch at line 1 column 9)");
  EXPECT_EQ(outcome("3", read), "invalid type: integer `3`, expected a string at line 1 column 1");
}

}  // namespace
