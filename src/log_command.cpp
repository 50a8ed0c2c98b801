// `log`: the commit log of a container on standard output.
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "cli.hpp"
#include "escape.hpp"
#include "output.hpp"
#include "store/log/log.hpp"
#include "store/storage/native.hpp"
#include "threads.hpp"

namespace cli {

void print_log(const std::string& container) {
  loomstave_store::AnyStorage storage{loomstave_store::Native(std::string{container})};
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
  loomstave_store::dump::LogOptions options;
  options.threads = engine_threads();
  options.zone = loomstave_store::history::Zone::local();
  auto report = loomstave_store::dump::write_log(storage, sink, options);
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
