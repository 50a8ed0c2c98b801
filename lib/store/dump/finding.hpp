// A fault as a script sees it, whichever engine found it: its stable kind
// word, the text mode's message, and the rev, file and place it concerns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "store/manifest/manifest.hpp"
#include "store/revs/revs.hpp"

namespace loomstave_store::dump {

struct Finding {
  std::string_view kind;  // a stable word per alternative of each fault type
  std::string message;    // the display text the text mode shows for it
  std::optional<loomstave_doc::Rev> rev;
  std::string path;  // the location text of the file concerned
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
};

// A fault of a rev's file, document or artwork: the artwork's location for a
// placement, else the rev file's.
[[nodiscard]] Finding rev_finding(const revs::RevFault& fault, const revs::Backing& revs, revs::Rev rev);
// How a walk of the manifest named `name` ended, when it did not end clean:
// the break's fault, or the unfinished row, at its line and column.
[[nodiscard]] Finding manifest_finding(const std::string& name, const Scan::End& end);

}  // namespace loomstave_store::dump
