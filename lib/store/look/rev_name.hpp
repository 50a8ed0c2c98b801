// How a command names a rev: a number (`14`, or `r14` as the log prints it),
// `latest`, `current`, or a tag (`release`, or `tag:NAME` for a tag whose
// name reads as one of the others).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "doc/rev.hpp"

namespace loomstave_store::dump {

struct RevName {
  enum class Kind : std::uint8_t { Number, Latest, Current, Tag };

  Kind kind = Kind::Current;
  // Kind::Number: the rev; a number past any rev a history can hold reads as
  // the largest, which none reaches.
  loomstave_doc::Rev number = 0;
  // Kind::Tag: the name, trimmed of white space as tags are when stored.
  std::string tag;
  // As the user wrote it, for messages.
  std::string written;

  // Reads a name; never fails: a word that is no number and no keyword is a
  // tag's name. The caller refuses an empty one.
  [[nodiscard]] static RevName parse(std::string_view text);

  friend bool operator==(const RevName&, const RevName&) = default;
};

}  // namespace loomstave_store::dump
