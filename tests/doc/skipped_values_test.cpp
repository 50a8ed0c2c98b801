#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "doc/document.hpp"

namespace {

std::string outcome(std::string_view json) {
  auto doc = loomstave_doc::read_document(json);
  return doc ? std::string("(read)") : doc.error().display();
}

// A key that names no field is skipped with its value, whatever the value
// holds, numbers beyond the range of a double included; its syntax is still
// checked. Numbers in the fields the document model reads keep their range.
TEST(SkippedValues, AnyNumberUnderAKeyThatNamesNoField) {
  const struct {
    std::string_view json;
    std::string_view outcome;
  } cases[] = {
      {R"({"version":3,"comment":1e400})", "(read)"},
      {R"({"comment":-1e400,"version":3})", "(read)"},
      {R"({"version":3,"x":[1e999,{"y":-1e400,"z":[0.5e99999]}]})", "(read)"},
      {R"({"version":3,"blocks":{"b1":{"note":1e400}}})", "(read)"},
      {R"({"version":3,"blocks":{"b1":{"rect":{"top_left":{"x":0,"y":0,"z":-1e400}}}}})", "(read)"},
      {R"({"version":3,"comment":1e})", "invalid number at line 1 column 26"},
      {R"({"version":3,"comment":[1e400,]})", "trailing comma at line 1 column 31"},
      {R"({"version":1e400})", "number out of range at line 1 column 16"},
      {R"({"version":3,"name":1e400})", "number out of range at line 1 column 25"},
      {R"({"version":3,"blocks":{"b1":{"rect":{"top_left":{"x":1e400,"y":0}}}}})",
       "number out of range at line 1 column 58"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.json), c.outcome) << c.json;
}

}  // namespace
