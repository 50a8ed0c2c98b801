// The record rules, the range checks and the value enumerations, read the way
// a document reads them.
#include "doc/geometry.hpp"

#include <gtest/gtest.h>

#include "read_as.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace loomstave_doc;  // NOLINT: test file

using loomstave_test::error_of;
using loomstave_test::read_as;

// A record reads from an object by key or from an array by position. Either way, a field that the
// text leaves out keeps the value of a default-constructed record.
TEST(RecordRules, ObjectAndArrayForms) {
  EXPECT_EQ(read_as<GridRect>("{}"), GridRect{});
  // The inner array fills the corner with x 1 and y 2. The outer array stops after one element, so
  // the size stays {0, 0} instead of causing an error.
  EXPECT_EQ(read_as<GridRect>("[[1, 2]]"), (GridRect{{1, 2}, {0, 0}}));
  EXPECT_EQ(read_as<GridRect>("[]"), GridRect{});
  // The keys arrive in reverse order and must still reach their own fields; filling by position
  // would give {2, 1}.
  EXPECT_EQ(read_as<GridPoint>(R"({"y":2,"x":1})"), (GridPoint{1, 2}));
  EXPECT_EQ(read_as<GridPoint>(R"({"x":1})"), (GridPoint{1, 0}));
  // Keys are matched after unescaping.
  EXPECT_EQ(read_as<GridPoint>(R"({"\u0078":4})"), (GridPoint{4, 0}));
  // Unknown keys are skipped with their values, whatever they hold.
  EXPECT_EQ(read_as<GridPoint>(R"({"x":1,"z":{"a":[1,{"b":null}],"c":"\n"},"X":true,"y":2})"), (GridPoint{1, 2}));
  // The two forms mix across levels: here an array record holds an object record as its first
  // element.
  EXPECT_EQ(read_as<Waypoint>(R"([{"x":-3,"y":4},true])"), (Waypoint{{-3, 4}, true}));
  EXPECT_EQ(read_as<PinSlot>(R"({"side":"East"})"), (PinSlot{PinSide::East, 0}));
  // Both fields are named differently from their position here: size comes alone, so the corner
  // stays default while the array fills the size in order.
  EXPECT_EQ(read_as<ScreenRect>(R"({"size":[5,-6]})"), (ScreenRect{{}, {*FracVal::from(5), *FracVal::from(-6)}}));
}

// Lines and columns count from 1, and the column depends on the kind of error. A duplicate key is
// placed at its closing quote: in {"x":1,"x":2} the second key covers columns 8 to 10, so 10 is
// reported. A value of the wrong type is placed at its first byte, but an integer too large for
// its type at its last digit: 2147483648 starts at column 6 and is reported at 15.
TEST(RecordRules, Errors) {
  struct Case {
    std::string text;
    // Points at one instantiation of error_of, so a single table can drive several record types.
    // error_of returns "(read)" for a text that is accepted, so a wrongly accepted text shows up
    // as a mismatch.
    std::string (*read)(std::string_view);
    std::string error;
  };
  // The expected struct name is part of the message and differs by type: GridPoint, GridSize and
  // PinSlot report a name starting with Raw, while GridRect, Waypoint and the screen types report
  // their own.
  const std::vector<Case> cases = {
      {R"({"x":1,"x":2})", error_of<GridPoint>, "duplicate field `x` at line 1 column 10"},
      {R"({"size":{},"top_left":{},"size":[]})", error_of<GridRect>, "duplicate field `size` at line 1 column 31"},
      {"[1,2,3]", error_of<GridPoint>, "trailing characters at line 1 column 6"},
      {"[1,2 , \n 3]", error_of<GridPoint>, "trailing characters at line 2 column 2"},
      {"5", error_of<GridRect>, "invalid type: integer `5`, expected struct GridRect at line 1 column 1"},
      {R"( "x")", error_of<GridPoint>, "invalid type: string \"x\", expected struct RawGridPoint at line 1 column 2"},
      {"null", error_of<GridSize>, "invalid type: null, expected struct RawGridSize at line 1 column 1"},
      {"true", error_of<PinSlot>, "invalid type: boolean `true`, expected struct RawPinSlot at line 1 column 1"},
      {"1", error_of<Waypoint>, "invalid type: integer `1`, expected struct Waypoint at line 1 column 1"},
      {"1", error_of<ScreenRect>, "invalid type: integer `1`, expected struct ScreenRect at line 1 column 1"},
      {"[1]", error_of<ScreenRect>, "invalid type: integer `1`, expected struct ScreenPoint at line 1 column 2"},
      {"[{},1]", error_of<ScreenRect>, "invalid type: integer `1`, expected struct ScreenSize at line 1 column 5"},
      // Skipped values are still validated.
      {R"({"z":[1,}]})", error_of<GridPoint>, "expected value at line 1 column 9"},
      {R"({"x":1,"y" 2})", error_of<GridPoint>, "expected `:` at line 1 column 12"},
      // Integers: no fraction or exponent, within their width.
      {R"({"x":1.0})", error_of<GridPoint>, "invalid type: floating point `1.0`, expected i32 at line 1 column 6"},
      {R"({"x":1e3})", error_of<GridPoint>, "invalid type: floating point `1000.0`, expected i32 at line 1 column 6"},
      {R"({"x":2147483648})", error_of<GridPoint>,
       "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
      {R"({"w":-1})", error_of<GridSize>, "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"locked":1})", error_of<Waypoint>, "invalid type: integer `1`, expected a boolean at line 1 column 11"},
  };
  // The text is streamed into the failure message because the rows share one assertion, and
  // without it a failure would not show which input was read.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

// Values exactly on a limit must read. Paired with the rows one past it in the error table below,
// this fixes the comparison: 1048576 is accepted and 1048577 refused, so changing a > to >= in the
// check fails here.
TEST(RangeChecks, LimitsAreInclusive) {
  EXPECT_EQ(read_as<GridPoint>(R"({"x":1048576,"y":-1048576})"), (GridPoint{1048576, -1048576}));
  EXPECT_EQ(read_as<GridSize>(R"({"w":0,"h":1048576})"), (GridSize{0, 1048576}));
  EXPECT_EQ(read_as<PinSlot>(R"({"side":"East","offset":1048576})"), (PinSlot{PinSide::East, 1048576}));
  // Dereferencing the result of from also requires that from itself accepts the limit, so
  // construction and reading have to agree on the same bound, on both signs.
  EXPECT_EQ(read_as<FracVal>("281474976710656"), *FracVal::from(281474976710656));
  EXPECT_EQ(read_as<FracVal>("-281474976710656"), *FracVal::from(-281474976710656));
}

// A record's range error is placed at its closing brace or bracket (the
// record's last byte); a FracVal's at its number.
TEST(RangeChecks, Errors) {
  // Same table shape as in the record rules: text, the reader for its type, and the full message
  // with its position.
  struct Case {
    std::string text;
    std::string (*read)(std::string_view);
    std::string error;
  };
  // The order of checks shows when two fields are bad at once. {"h":1048578,"w":1048577} reports
  // 1048577, so w is checked before h although h comes first in the text. The position tells a
  // record from a bare number: {"x":-281474976710657 } is reported at column 21, the number's last
  // digit, not at the brace in column 23.
  const std::vector<Case> cases = {
      {R"({"x":1048577,"y":0})", error_of<GridPoint>,
       "coordinate 1048577 is outside the document extent (±1048576) at line 1 column 19"},
      {R"({"x":0,"y":-1048577})", error_of<GridPoint>,
       "coordinate -1048577 is outside the document extent (±1048576) at line 1 column 20"},
      // x is checked before y, whatever the key order.
      {R"({"y":3000000,"x":2000000})", error_of<GridPoint>,
       "coordinate 2000000 is outside the document extent (±1048576) at line 1 column 25"},
      {R"([2000000, 3000000 ])", error_of<GridPoint>,
       "coordinate 2000000 is outside the document extent (±1048576) at line 1 column 19"},
      {R"({"h":1048577})", error_of<GridSize>,
       "extent 1048577 exceeds the document extent (1048576) at line 1 column 13"},
      {R"({"h":1048578,"w":1048577})", error_of<GridSize>,
       "extent 1048577 exceeds the document extent (1048576) at line 1 column 25"},
      {R"({"offset":1048577})", error_of<PinSlot>,
       "pin slot 1048577 is outside the document extent (1048576) at line 1 column 18"},
      {"281474976710657", error_of<FracVal>,
       "fixed-point value 281474976710657 is outside the screen range (±281474976710656) at line 1 column 15"},
      {R"({"x":-281474976710657 })", error_of<ScreenPoint>,
       "fixed-point value -281474976710657 is outside the screen range (±281474976710656) at line 1 column 21"},
      // Inside a rectangle: at the corner's own closing brace.
      {R"({"top_left":{"x":5,"y":-1048577},"size":{}})", error_of<GridRect>,
       "coordinate -1048577 is outside the document extent (±1048576) at line 1 column 32"},
      {R"({"pos":[0,1048577],"locked":true})", error_of<Waypoint>,
       "coordinate 1048577 is outside the document extent (±1048576) at line 1 column 18"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

// A value reads from its plain name or from an object with that name as its only key and null as
// the value.
TEST(ValueEnums, Spellings) {
  EXPECT_EQ(read_as<PinDir>(R"("InOut")"), PinDir::InOut);
  EXPECT_EQ(read_as<PinDir>(R"({"Output":null})"), PinDir::Output);
  EXPECT_EQ(read_as<PinDir>(R"({ "Output" : null })"), PinDir::Output);
  EXPECT_EQ(read_as<Role>(R"("Accent8")"), Role::Accent8);
  EXPECT_EQ(read_as<LabelSide>(R"("Bottom")"), LabelSide::Bottom);
  EXPECT_EQ(read_as<PinSide>(R"("\u0045ast")"), PinSide::East);
  // Input is the value a pin direction has when nothing was read, so reordering the enumerators or
  // changing the default would alter what an omitted direction means.
  EXPECT_EQ(PinDir{}, PinDir::Input);
  // name gives back the same spelling that the reader accepts, so the two must change together.
  EXPECT_EQ(name(Role::Accent3), "Accent3");
}

// An unknown name is placed at its closing quote: "Accent9" takes nine bytes with its quotes, so
// column 9. Names are case-sensitive, as accent0 shows.
TEST(ValueEnums, Errors) {
  struct Case {
    std::string text;
    std::string (*read)(std::string_view);
    std::string error;
  };
  // Shared by the two Role rows. The wording follows the number of choices: two are joined by
  // "or", while three or more are listed after "one of".
  const std::string roles =
      "one of `Accent0`, `Accent1`, `Accent2`, `Accent3`, `Accent4`, `Accent5`, `Accent6`, `Accent7`, `Accent8`";
  // In the object form, a second entry is refused at the comma: in {"West":null,"East":null} the
  // first null ends at column 12 and the error sits at 13. An empty object fails at its closing
  // brace, where the name should have been. A text that ends too early is placed at its last byte.
  const std::vector<Case> cases = {
      {R"("Accent9")", error_of<Role>, "unknown variant `Accent9`, expected " + roles + " at line 1 column 9"},
      {R"("accent0")", error_of<Role>, "unknown variant `accent0`, expected " + roles + " at line 1 column 9"},
      {R"("North")", error_of<PinSide>, "unknown variant `North`, expected `West` or `East` at line 1 column 7"},
      {R"("")", error_of<LabelSide>,
       "unknown variant ``, expected one of `Top`, `Center`, `Bottom` at line 1 column 2"},
      {R"({"Up":null})", error_of<PinDir>,
       "unknown variant `Up`, expected one of `Input`, `InOut`, `Output` at line 1 column 5"},
      {"5", error_of<PinDir>, "expected value at line 1 column 1"},
      {"  true", error_of<PinDir>, "expected value at line 1 column 3"},
      {"null", error_of<PinSide>, "expected value at line 1 column 1"},
      {R"(["West"])", error_of<PinSide>, "expected value at line 1 column 1"},
      {"{}", error_of<PinSide>, "expected value at line 1 column 2"},
      {R"({"West":5})", error_of<PinSide>, "invalid type: integer `5`, expected unit at line 1 column 9"},
      {R"({"West":null,"East":null})", error_of<PinSide>, "expected value at line 1 column 13"},
      {R"({"West":null)", error_of<PinSide>, "EOF while parsing an object at line 1 column 12"},
      // Inside a record, through the record's field.
      {R"({"side":"Left"})", error_of<PinSlot>,
       "unknown variant `Left`, expected `West` or `East` at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

}  // namespace
