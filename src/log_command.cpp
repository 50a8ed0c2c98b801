// `log`: the commit log of a container on standard output.
#include <string>

#include "cli.hpp"
#include "output.hpp"
#include "store/dump/dump.hpp"
#include "store/storage/native.hpp"

namespace cli {

void print_log(const std::string& container) {
  loomstave_store::Native storage(std::string{container});
  auto listing = loomstave_store::dump::dump(storage);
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
