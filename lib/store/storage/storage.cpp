/*
 * Makes names and entries from text: a name is checked and may be refused, an entry is joined as
 * given.
 */
#include "store/storage/storage.hpp"

#include "store/storage/path.hpp"
#include "store/text.hpp"

namespace loomstave_store {

std::optional<Name> Name::make(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty() || trimmed.front() == '.') {
    return std::nullopt;
  }
  // A count of one lets "x/" pass, while "a/b" counts two and is refused.
  if (path::component_count(trimmed) != 1) {
    return std::nullopt;
  }
  return Name(std::string(trimmed));
}

Entry Entry::under(std::string_view dir, std::string_view name) {
  std::string text;
  text.reserve(dir.size() + 1 + name.size());
  text.append(dir);
  text.push_back('/');
  text.append(name);
  return Entry(std::move(text));
}

}  // namespace loomstave_store
