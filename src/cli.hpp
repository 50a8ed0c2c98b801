// The executable's module: the command line, the log subscriber, and the
// command functions that print a store engine's result and end the process
// with its exit status. This is its one public header; the sources are one
// topic each: command_line.cpp (definition, help, usage errors, parsing,
// dispatch), suggest.cpp (the similar-subcommand tip), log_filter.cpp (the
// subscriber), output.cpp (the output rules the commands share), render.cpp
// (the diagnostic renderer), progress.cpp (the progress line), escape.cpp
// (container text on a terminal), threads.cpp (the engines' thread count),
// and one file per command: log_command.cpp, verify_command.cpp,
// migrate_command.cpp, show_command.cpp, diff_command.cpp and
// picture_command.cpp (`render`: src/render.cpp is the diagnostic renderer).
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "progress.hpp"
#include "store/log/log.hpp"

namespace cli {

// ---------------------------------------------------------------------------
// The parsed command line.

struct Log {
  std::string container;  // the path's bytes, exactly as given
  bool json = false;      // JSON Lines on standard output
  // The lines shown: filters, then the first or last of those they leave.
  loomstave_store::dump::LogSelection select;
};
struct Verify {
  std::string container;
  bool json = false;   // one JSON object on standard output
  bool all = false;    // every fault, not the first
  bool quiet = false;  // nothing on standard output when sound
  // Anchors from outside: the head the history must have, a digest of the
  // history it must hold (64 hexadecimal digits, as given).
  std::optional<std::string> expect_head;
  std::optional<std::string> expect_prefix;
};
struct Migrate {
  std::string container;
  bool json = false;
};
struct Show {
  std::string container;
  std::string rev = "current";         // as the user names it
  bool raw = false;                    // the stored file's bytes
  std::optional<std::string> artwork;  // a piece of artwork's hash (64 hexadecimal digits)
};
struct RenderPicture {
  std::string container;
  std::string rev = "current";
  std::optional<std::string> output;  // -o FILE: written atomically; none: standard output
  bool png = false;                   // --format png, or an output file named *.png
  std::uint32_t scale = 16;           // pixels per grid cell
  bool diff = false;                  // mark what changed since `from`
  std::optional<std::string> from;    // none: the rev visible before `rev` was committed
};
struct Diff {
  std::string container;
  std::optional<std::string> from;  // none: the rev visible before `to` was committed
  std::string to;
  bool json = false;  // one JSON object a change
  bool stat = false;  // counts per kind
};

class Command {
 public:
  using Variant = std::variant<Log, Verify, Migrate, Show, Diff, RenderPicture>;

  explicit Command(Variant v) : v_(std::move(v)) {}
  [[nodiscard]] const Variant& get() const noexcept { return v_; }

  // Calls the command function of the subcommand; every one ends the process.
  [[noreturn]] void run() const;

 private:
  Variant v_;
};

struct Cli {
  Command command;
};

// What parsing ends with when it does not yield a command: a help screen or
// a usage error, the stream it goes to and the exit status.
struct Stop {
  std::string text;  // ends with a line feed
  bool to_stderr;
  int status;  // 0 for help, 2 for a usage error or no arguments
};

// How the parser's texts are styled.
struct ParseStyle {
  bool colour_stdout = false;
  bool colour_stderr = false;
  std::size_t width = 80;  // the columns help is wrapped to
};

// Parses the arguments (argv[0] included; its file name is the program name
// that usage lines show). Pure: prints nothing.
std::variant<Cli, Stop> parse(const std::vector<std::string>& args, const ParseStyle& style);

// parse() over the process arguments with colour chosen per stream (terminal
// and NO_COLOR unset); a Stop is printed and ends the process.
Cli parse_or_exit(int argc, char** argv);

// ---------------------------------------------------------------------------
// Logging.

// The event filter: comma-separated directives LEVEL or TARGET=LEVEL. A
// directive's target matches every event target it is a prefix of; the most
// specific (longest) matching directive decides; no match means off.
class LogFilter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: every target
    spdlog::level::level_enum level;    // the least severe level admitted; off admits nothing
  };

  // Nothing when the text is empty or any directive fails to parse.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter for the environment variable's value: unset (null), empty,
  // invalid UTF-8 or unparsable gives the default "loomstave=warn".
  static LogFilter from_variable(const char* value);
  static LogFilter fallback();

  [[nodiscard]] bool admits(spdlog::level::level_enum level, std::string_view target) const;
  // The least severe level any directive admits (off when none admits any).
  [[nodiscard]] spdlog::level::level_enum most_verbose() const;
  [[nodiscard]] const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// One log line without its line feed: UTC time with microseconds and Z, the
// level right-aligned in five columns, the message.
std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message, bool colour);

// Installs the process-wide log subscriber: filter from LOOMSTAVE_LOG, lines on
// standard error, colour exactly when standard error is a terminal.
void init_tracing();

// ---------------------------------------------------------------------------
// Output rules and command functions.

// A path's display form: its bytes, invalid UTF-8 shown as U+FFFD.
std::string display_path(std::string_view path);

// An elapsed time with one decimal and a unit: "s", "ms", "µs" or "ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

[[noreturn]] void print_log(const std::string& container);
[[noreturn]] void print_verification(const std::string& container);
[[noreturn]] void migrate_container(const std::string& container);

// The same with the command's options.
[[noreturn]] void print_log(const Log& command);
[[noreturn]] void show_rev(const Show& command);
[[noreturn]] void print_diff(const Diff& command);
[[noreturn]] void print_picture(const RenderPicture& command);
[[noreturn]] void print_verification(const Verify& command);
[[noreturn]] void migrate_container(const Migrate& command);

// The same two with the clock of the progress line given (tests drive it; the
// forms above use the monotonic clock). The elapsed time printed is always
// the monotonic clock's.
[[noreturn]] void print_verification(const std::string& container, const ProgressClock& clock);
[[noreturn]] void migrate_container(const std::string& container, const ProgressClock& clock);
[[noreturn]] void print_verification(const Verify& command, const ProgressClock& clock);
[[noreturn]] void migrate_container(const Migrate& command, const ProgressClock& clock);

}  // namespace cli
