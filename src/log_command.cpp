// `log`: the commit log of a container on standard output.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli.hpp"
#include "escape.hpp"
#include "json_out.hpp"
#include "output.hpp"
#include "store/log/log.hpp"
#include "store/storage/layout.hpp"
#include "store/storage/native.hpp"
#include "threads.hpp"

namespace cli {

void print_log(const std::string& container) { print_log(Log{container}); }

void print_log(const Log& command) {
  const std::string& container = command.container;
  loomstave_store::AnyStorage storage{loomstave_store::Native(std::string{container})};
  loomstave_store::dump::LogSink sink;
  // The lines come in large blocks, each written through the output rules
  // (a block larger than the buffer goes out in one write).
  sink.write = [](std::string_view block) { write(Stream::out, block); };
  // On a terminal the rows' texts are escaped before the lines are laid out,
  // so that the columns fit the text as shown (escape.hpp). Off a terminal,
  // and as JSON (which escapes them itself), the log is the store's, byte for
  // byte.
  if (!command.json && isatty(STDOUT_FILENO) == 1) {
    sink.shown = [](std::string_view text) { return escape_controls(text); };
  }
  std::optional<loomstave_store::Scan::End> end;
  sink.ended = [&end](const loomstave_store::Scan::End& how) { end = how; };
  loomstave_store::dump::LogOptions options;
  options.threads = engine_threads();
  options.zone = loomstave_store::history::Zone::local();
  options.json = command.json;
  options.select = command.select;
  auto report = loomstave_store::dump::write_log(storage, sink, options);
  if (!report) {
    if (command.json) {
      write(Stream::out, json_error(container, report.error()));
    } else {
      print_failure(container, report.error().display());
    }
    finish(1);
  }
  if (*report) {
    if (command.json && end) {
      write(Stream::out, json_log_end(storage.names(std::string(loomstave_store::layout::kManifest)), *end));
    } else {
      print_report(**report);
    }
    finish(1);
  }
  finish(0);
}

}  // namespace cli
