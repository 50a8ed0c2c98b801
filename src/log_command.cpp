// `log`: the commit log of a container on standard output.
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "escape.hpp"
#include "output.hpp"
#include "store/dump/dump.hpp"
#include "store/manifest/history.hpp"
#include "store/storage/native.hpp"

namespace cli {
namespace {

// On a terminal the rows' texts are escaped before the line builder lays
// them out, so that the columns fit the text as shown (escape.hpp). Off a
// terminal the log is the store's, byte for byte.
loomstave_store::IoResult<loomstave_store::dump::Listing> terminal_log(loomstave_store::Native& storage) {
  auto shown = loomstave_store::dump::log_rows(storage);
  if (!shown) {
    return std::unexpected(std::move(shown.error()));
  }
  for (loomstave_store::history::Row& row : shown->rows) {
    row.label = escape_controls(row.label);
    row.written.author = escape_controls(row.written.author);
    for (std::string& tag : row.tags) tag = escape_controls(tag);
  }
  std::vector<std::string> lines = loomstave_store::history::lines(shown->rows);
  return loomstave_store::dump::Listing{std::move(lines), std::move(shown->report)};
}

}  // namespace

void print_log(const std::string& container) {
  loomstave_store::Native storage(std::string{container});
  auto listing = isatty(STDOUT_FILENO) == 1 ? terminal_log(storage) : loomstave_store::dump::dump(storage);
  if (!listing) {
    print_failure(container, listing.error().display());
    finish(1);
  }
  print_lines(listing->lines);
  if (listing->report) {
    print_report(*listing->report);
    finish(1);
  }
  finish(0);
}

}  // namespace cli
