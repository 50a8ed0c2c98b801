// Entity records: every kind's defaults, the array form, and the checks each
// field applies.
#include "doc/block_model.hpp"

#include <gtest/gtest.h>

#include "read_as.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace loomstave_doc;  // NOLINT: test file

using loomstave_test::error_of;
using loomstave_test::read_as;

// Equality with T{} shows that reading {} adds nothing, but not what the defaults are. The
// assertion returns from this helper alone, so after a failed read the caller goes on with the
// next type.
template <class T>
void expect_empty_object_is_default() {
  auto r = read_as<T>("{}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r == T{});
}

TEST(Entities, EmptyObjectIsAllDefaults) {
  expect_empty_object_is_default<Block>();
  expect_empty_object_is_default<Pin>();
  expect_empty_object_is_default<Route>();
  expect_empty_object_is_default<RouteLabel>();
  expect_empty_object_is_default<Text>();
  expect_empty_object_is_default<Area>();
  expect_empty_object_is_default<Image>();
  expect_empty_object_is_default<Label>();
  expect_empty_object_is_default<Icon>();
  // Literal expectations, since a changed default would alter both sides of the helper's
  // comparison and pass unnoticed.
  const Block b{};
  EXPECT_EQ(b.parent.number(), 0u);
  EXPECT_TRUE(b.icon.asset.is_zero());
  EXPECT_EQ(b.title.side, LabelSide::Top);
  EXPECT_EQ(Pin{}.slot, (PinSlot{PinSide::West, 0}));
  EXPECT_FALSE(Text{}.width.has_value());
}

// A record is spelled as an object keyed by field name or as an array that follows the field
// order. Both texts spell the same pin, so one equality ties the forms together and the later
// checks on a hold for b too.
TEST(Entities, PinInBothForms) {
  const std::string object = R"({"owner":"b4","name":"clk","type_name":"wire","tag":"t\u00e9","tag_hidden":true,
    "rect":{"top_left":{"x":-2,"y":3},"size":{"w":1,"h":2}},"slot":{"side":"East","offset":2},"dir":"Output",
    "port_accent":"Accent5","flip_lr":true})";
  const std::string array = R"(["b4","clk","wire","té",true,[[-2,3],[1,2]],["East",2],{"Output":null},"Accent5",true])";
  auto a = read_as<Pin>(object);
  auto b = read_as<Pin>(array);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(a->owner.number(), 4u);
  EXPECT_EQ(a->tag, "t\xc3\xa9");
  EXPECT_EQ(a->rect, (GridRect{{-2, 3}, {1, 2}}));
  EXPECT_EQ(a->dir, PinDir::Output);

  // A shorter array defaults the rest; an unknown key holding anything is skipped.
  auto shorter = read_as<Pin>(R"(["b4","clk"])");
  ASSERT_TRUE(shorter.has_value());
  Pin expected;
  expected.owner = Id<BlockKind>(4);
  expected.name = "clk";
  EXPECT_TRUE(*shorter == expected);
  // The unknown value nests an array, an object and a null, and name follows it: the skip has to
  // end exactly at the matching brace or the name would be lost.
  auto extra = read_as<Pin>(R"({"owner":"b4","colour":{"rgb":[1,2,{"a":null}]},"name":"clk"})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(*extra == expected);
}

TEST(Entities, FieldValues) {
  // null and 0 must stay apart: null leaves the optional empty, 0 gives a width that is present
  // and zero.
  auto none = read_as<Text>(R"({"width":null})");
  auto zero = read_as<Text>(R"({"width":0})");
  auto text = read_as<Text>(R"({"text":"a\nb","pos":[3,-4],"role":"Accent2","width":4294967295})");
  ASSERT_TRUE(none && zero && text);
  EXPECT_FALSE(none->width.has_value());
  EXPECT_EQ(zero->width, 0u);
  EXPECT_EQ(text->text, "a\nb");
  EXPECT_EQ(text->pos, (GridPoint{3, -4}));
  EXPECT_EQ(text->width, 4294967295u);

  // The two waypoints mix both forms in one list; the first leaves out locked and gets false. The
  // number in p+2 carries a plus sign and still reads as 2.
  auto route = read_as<Route>(R"({"waypoints":[{"pos":{"x":1,"y":2}},[[3,4],true]],"from":"p1","to":"p+2"})");
  ASSERT_TRUE(route.has_value()) << route.error();
  EXPECT_EQ(route->waypoints, (std::vector<Waypoint>{{{1, 2}, false}, {{3, 4}, true}}));
  EXPECT_EQ(route->to.number(), 2u);

  // Letters are lower case in the first half and upper case in the second. The expected hash comes
  // from Hash::parse, which ties the JSON field to that parser.
  const std::string h = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto image = read_as<Image>(R"({"asset":")" + h + R"(","rect":[[1,2],[3,4]]})");
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->asset, *Hash<AssetKind>::parse(h));
  EXPECT_EQ(image->rect.size.h.raw(), 4);

  auto block = read_as<Block>(R"({"parent":"b1","locked":true,"title":{"name":"CPU","side":"Center","offset":-7}})");
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_EQ(block->title.name, "CPU");
  EXPECT_EQ(block->title.side, LabelSide::Center);
  EXPECT_EQ(block->title.offset.raw(), -7);
}

// Waypoints are gathered in batches while they are read: a route longer than
// one batch keeps every point, in order, and a bad point past the batch is
// still reported where it stands.
TEST(Entities, LongRoutesKeepEveryWaypointInOrder) {
  for (int count : {0, 1, 15, 16, 17, 33, 100}) {
    std::string text = R"({"waypoints":[)";
    std::vector<Waypoint> expected;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ",";
      // For i = 4 this appends [[4,-4],false]. Distinct points make a lost, repeated or swapped
      // waypoint show.
      text += "[[" + std::to_string(i) + "," + std::to_string(-i) + "]," + (i % 3 == 0 ? "true" : "false") + "]";
      expected.push_back({{i, -i}, i % 3 == 0});
    }
    text += "]}";
    auto route = read_as<Route>(text);
    ASSERT_TRUE(route.has_value()) << count << ": " << route.error();
    EXPECT_EQ(route->waypoints, expected) << count;
  }
  std::string bad = R"({"waypoints":[)";
  for (int i = 0; i < 20; ++i) bad += "[[0,0]],";
  bad += R"([[1048577,0]]]})";
  EXPECT_EQ(error_of<Route>(bad),
            "coordinate 1048577 is outside the document extent (\u00b11048576) at line 1 column " +
                std::to_string(bad.size() - 3));
}

// The role matcher reads the name straight from the string: near misses are
// unknown variants in both spellings.
TEST(Entities, RoleNamesMatchExactly) {
  const std::string expected =
      "one of `Accent0`, `Accent1`, `Accent2`, `Accent3`, `Accent4`, `Accent5`, `Accent6`, `Accent7`, `Accent8`";
  for (std::string name : {"Accent9", "accent0", "Accent00", "Accent", "Accent-1", "Accent0 "}) {
    const std::string plain = R"({"role":")" + name + R"("})";
    EXPECT_EQ(error_of<Area>(plain), "unknown variant `" + name + "`, expected " + expected + " at line 1 column " +
                                         std::to_string(plain.size() - 1))
        << name;
    const std::string object = R"({"role":{")" + name + R"(":null}})";
    // Just the start is compared: 17 characters up to the first backquote, then the name, then a
    // backquote and a comma, which makes 19 + name.size().
    EXPECT_EQ(error_of<Area>(object).substr(0, 19 + name.size()), "unknown variant `" + name + "`,") << name;
  }
  auto area = read_as<Area>(R"({"role":{"Accent8":null}})");
  ASSERT_TRUE(area.has_value()) << area.error();
  EXPECT_EQ(area->role, Role::Accent8);
}

TEST(Entities, Errors) {
  struct Case {
    std::string text;
    // Points to one instantiation of error_of, so a single table can read its rows as different
    // entity types.
    std::string (*read)(std::string_view);
    std::string error;
  };
  // The column shows where a fault is noticed: a container or string of the wrong type at its
  // first character, a string with bad contents at its closing quote, a corner or slot out of
  // range at the bracket that closes it. In the seven-element Route array six values fill the
  // fields, and the seventh is reported at its first character, column 34.
  const std::vector<Case> cases = {
      {R"({"waypoints":{}})", error_of<Route>, "invalid type: map, expected a sequence at line 1 column 14"},
      {R"({"waypoints":[5]})", error_of<Route>,
       "invalid type: integer `5`, expected struct Waypoint at line 1 column 15"},
      {R"({"owner":"b3"})", error_of<RouteLabel>, "\"b3\" does not name a route id at line 1 column 13"},
      {R"({"owner":3})", error_of<Pin>,
       "invalid type: integer `3`, expected a block id, spelled \"b7\" at line 1 column 10"},
      {R"({"from":"b1"})", error_of<Route>, "\"b1\" does not name a pin id at line 1 column 12"},
      {R"({"asset":"00"})", error_of<Image>, "expected 64 hex bytes, received 2 at line 1 column 13"},
      {R"({"name":7})", error_of<Pin>, "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"slot":{"offset":1048577}})", error_of<Pin>,
       "pin slot 1048577 is outside the document extent (1048576) at line 1 column 26"},
      {R"({"pos":{"x":1048577}})", error_of<Text>,
       "coordinate 1048577 is outside the document extent (±1048576) at line 1 column 20"},
      {R"({"pos":281474976710657})", error_of<RouteLabel>,
       "fixed-point value 281474976710657 is outside the screen range (±281474976710656) at line 1 column 22"},
      {R"({"title":{"offset":-281474976710657}})", error_of<Area>,
       "fixed-point value -281474976710657 is outside the screen range (±281474976710656) at line 1 column 35"},
      {R"({"width":-1})", error_of<Text>, "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"width":"4"})", error_of<Text>, "invalid type: string \"4\", expected u32 at line 1 column 10"},
      {R"({"role":"Accent0","role":"Accent1"})", error_of<Area>, "duplicate field `role` at line 1 column 24"},
      {R"(["b1","n","Accent0",[],"p1","p2","extra"])", error_of<Route>, "trailing characters at line 1 column 34"},
      {R"([0])", error_of<Block>, "invalid type: integer `0`, expected a block id, spelled \"b7\" at line 1 column 2"},
      {R"("b1")", error_of<Block>, "invalid type: string \"b1\", expected struct Block at line 1 column 1"},
      {R"({"icon":[])", error_of<Block>, "EOF while parsing an object at line 1 column 10"},
      {R"({"icon":5})", error_of<Block>, "invalid type: integer `5`, expected struct Icon at line 1 column 9"},
      {R"({"title":5})", error_of<Area>, "invalid type: integer `5`, expected struct Label at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

}  // namespace
