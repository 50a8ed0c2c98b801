// Reads one record of the document model from a whole text, the way a
// document reads it: the value, or the error's display text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "doc/values.hpp"
#include "json/reader.hpp"

namespace loomstave_test {

template <class T>
std::expected<T, std::string> read_as(std::string_view text) {
  loomstave_json::Reader reader(text);
  loomstave_doc::ReadContext cx(reader);
  T out{};
  if (auto s = read_value(cx, out); !s) return std::unexpected(s.error().display());
  if (auto s = reader.finish(); !s) return std::unexpected(s.error().display());
  return out;
}

// The error's display text, or "(read)" when the text reads.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_as<T>(text);
  return r ? std::string("(read)") : r.error();
}

}  // namespace loomstave_test
