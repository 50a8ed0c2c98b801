/*
 * Splits a path into component spans in one pass and answers each query from those spans, so the
 * functions agree on what a component is. The filesystem is not consulted, and returned views
 * point into the caller's text.
 */
#include "store/storage/path.hpp"

#include <vector>

namespace loomstave_store::path {
namespace {

enum class Kind { Root, Current, Parent, Normal };

struct Component {
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

// For "/a//b/." the spans are Root [0,1), Normal [1,2) and Normal [4,5); the final "." is dropped
// because it does not start the path.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({Kind::Root, 0, 1});
    i = 1;
  }
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      // Only a leading "." of a relative path is a component.
      if (i == 0) {
        out.push_back({Kind::Current, i, end});
      }
    } else if (part == "..") {
      out.push_back({Kind::Parent, i, end});
    } else {
      out.push_back({Kind::Normal, i, end});
    }
    i = end;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> file_name(std::string_view path) {
  std::vector<Component> parts = components(path);
  if (parts.empty() || parts.back().kind != Kind::Normal) {
    return std::nullopt;
  }
  return path.substr(parts.back().begin, parts.back().end - parts.back().begin);
}

std::optional<std::string_view> parent(std::string_view path) {
  std::vector<Component> parts = components(path);
  if (parts.empty() || parts.back().kind == Kind::Root) {
    return std::nullopt;
  }
  if (parts.size() == 1) {
    return path.substr(0, 0);
  }
  // Cutting at the previous component's end also drops what lies between: "a/./b" gives "a", and
  // "/a" gives "/".
  return path.substr(0, parts[parts.size() - 2].end);
}

std::string with_file_name(std::string_view path, std::string_view name) {
  std::string out;
  if (file_name(path)) {
    // A plain final name rules out both cases where parent gives nothing, so the dereference has a
    // value.
    out = std::string(*parent(path));
  } else {
    out = std::string(path);
  }
  if (!out.empty() && out.back() != '/') {
    out.push_back('/');
  }
  out.append(name);
  return out;
}

std::size_t component_count(std::string_view path) { return components(path).size(); }

}  // namespace loomstave_store::path
