// Byte-string path pieces with the platform's component rules: "/"
// separates, repeated separators count once, a trailing one adds nothing, a
// leading "/" is a root component of its own, and "." after the first
// component is skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loomstave_store::path {

// The final component when it is a plain name: nothing for "/", "", "." or
// a path ending in "..".
std::optional<std::string_view> file_name(std::string_view path);

// The path without its final component ("" for a single relative
// component); nothing for "/" and "".
std::optional<std::string_view> parent(std::string_view path);

// The path with its file name replaced by `name` (appended when it has none).
std::string with_file_name(std::string_view path, std::string_view name);

// The number of components.
std::size_t component_count(std::string_view path);

}  // namespace loomstave_store::path
