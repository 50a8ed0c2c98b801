// `log`: the commit log of a container on standard output.
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "cli.hpp"
#include "escape.hpp"
#include "output.hpp"
#include "store/dump/dump.hpp"
#include "store/parallel/parallel.hpp"
#include "store/storage/native.hpp"

namespace cli {

void print_log(const std::string& container) {
  loomstave_store::Native storage(std::string{container});
  loomstave_store::dump::LogSink sink;
  // The lines come in large blocks, each written through the output rules
  // (a block larger than the buffer goes out in one write).
  sink.write = [](std::string_view block) { write(Stream::out, block); };
  // On a terminal the rows' texts are escaped before the lines are laid out,
  // so that the columns fit the text as shown (escape.hpp). Off a terminal
  // the log is the store's, byte for byte.
  if (isatty(STDOUT_FILENO) == 1) {
    sink.shown = [](std::string_view text) { return escape_controls(text); };
  }
  auto report = loomstave_store::dump::write_log(storage, sink, loomstave_store::parallel::default_threads());
  if (!report) {
    print_failure(container, report.error().display());
    finish(1);
  }
  if (*report) {
    print_report(**report);
    finish(1);
  }
  finish(0);
}

}  // namespace cli
