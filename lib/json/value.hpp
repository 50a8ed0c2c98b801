// The generic JSON value tree: any JSON text read whole, numbers kept as
// written (unsigned, negative signed or double), objects with unique keys in
// ascending byte order (a repeated key keeps its last value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/reader.hpp"

namespace loomstave_json {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v;

  friend bool operator==(const Value&, const Value&);
};

// Reads the next value of any type from the reader (nesting limits apply).
Result<Value> read_value(Reader& reader);

// Reads one value, then only white space may follow.
Result<Value> parse(std::string_view text);

// The member under `key` of an object value, or nullptr.
[[nodiscard]] const Value* find(const Object& object, std::string_view key);

}  // namespace loomstave_json
