/*
 * Turns the argument list into either a command to run or a text and exit status to stop with,
 * runs the command, and sets up filtered logging on standard error. The arguments are first judged
 * by hand, and CLI11 parses only a list that passed; the help screens are drawn from the same
 * CLI11 object. Each command function prints its result and ends the process itself, flushing both
 * streams, so running a command does not return. Logging stands apart from that path: its filter
 * is read from the environment once and handed to the store library with the logger.
 */
#include "cli.hpp"

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "render.hpp"
#include "store/dump/dump.hpp"
#include "store/logging.hpp"
#include "store/migrate/migrate.hpp"
#include "store/storage/native.hpp"
#include "store/text.hpp"

namespace cli {
namespace {

// ---------------------------------------------------------------------------
// The command line's definition.

struct SubcommandText {
  std::string_view name;
  std::string_view argument_help;
  std::string_view about;
};

// The order matters: parse picks the command by an entry's index here, and Parser::containers
// keeps each subcommand's value at the same index. The help subcommand is left out because it
// yields no command.
constexpr std::array<SubcommandText, 3> kSubcommands{{
    {"log", "The `.lsv` container to read",
     "Print a container's commit log \u2014 rev, time, author, kind, op count, label \u2014 oldest first, the order "
     "the file holds. Read-only: it takes no lock and repairs nothing, so it is safe to run against a container the "
     "editor has open. A log that stops verifying prints the trail up to the break, then the break"},
    {"verify", "The `.lsv` container to check",
     "Verify a container's log end to end: every chain link and every folded-state stamp. Opening the editor "
     "samples the stamps \u2014 recomputing one costs a pass over the whole document \u2014 so this is the fsck that "
     "proves a log whole, and the only check that names a drifted record exactly. Read-only, and exits non-zero on "
     "any fault"},
    {"migrate", "The `.lsv` container to carry over",
     "Carry a container written when revs were zstd over to gzip, which is what every build since writes and what a "
     "browser can read. Each rev lands under its new name before the old one goes, the rows are re-stamped against "
     "the bytes that are now there, and the projection is refreshed; running it twice is running it once. Takes the "
     "container's lock, so close the editor on it first"},
}};

constexpr std::string_view kHelpName = "help";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpTopicsHelp = "Print help for the subcommand(s)";
constexpr std::string_view kHelpFlagHelp = "Print help";
// Shared by the CLI11 type name and the usage and error texts written by hand, so that the
// placeholder reads the same in each of them.
constexpr std::string_view kValueName = "CONTAINER";

// The parser: CLI11 carries the structure (subcommands, their positional
// argument, help flags, about texts) and extracts the values; the help
// screens are drawn from that structure.
struct Parser {
  std::unique_ptr<CLI::App> app;
  // CLI11 writes each parsed value straight into these strings through references taken in
  // build_parser, so they must outlive the app's use and stay at one address.
  std::array<std::string, kSubcommands.size()> containers;
  std::vector<std::string> topics;
};

std::unique_ptr<Parser> build_parser() {
  // Allocated before any option is added, because the options bind to its members; returning the
  // pointer moves no member, whereas returning a Parser by value could leave the bindings
  // dangling.
  auto p = std::make_unique<Parser>();
  p->app = std::make_unique<CLI::App>("", "loomstave");
  CLI::App& app = *p->app;
  // Set before the subcommands are added: CLI11 copies the help flag into a subcommand when it
  // creates it, and the "Options:" section of their help screens is built from that copy.
  app.set_help_flag("-h,--help", std::string(kHelpFlagHelp));
  app.require_subcommand(1);
  // A CLI11 validator reports failure by returning a message, so the empty string is the answer
  // for an accepted value.
  const CLI::Validator non_empty(
      [](std::string& value) { return value.empty() ? std::string("an empty value is not a path") : std::string(); },
      "", "non-empty");
  for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
    const SubcommandText& text = kSubcommands[i];
    CLI::App* sub = app.add_subcommand(std::string(text.name), std::string(text.about));
    sub->add_option("container", p->containers[i], std::string(text.argument_help))
        ->required()
        ->type_name(std::string(kValueName))
        ->check(non_empty);
  }
  CLI::App* help = app.add_subcommand(std::string(kHelpName), std::string(kHelpAbout));
  help->add_option("command", p->topics, std::string(kHelpTopicsHelp))->type_name("COMMAND");
  return p;
}

// ---------------------------------------------------------------------------
// Styled text of the parser.

struct Paint {
  bool on;
  // The closing code resets every attribute, so styled pieces are placed side by side and not
  // nested: an inner piece would switch off the outer style at its end.
  [[nodiscard]] std::string with(std::string_view code, std::string_view text) const {
    if (!on) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }
  [[nodiscard]] std::string heading(std::string_view text) const { return with("1;4", text); }
  [[nodiscard]] std::string literal(std::string_view text) const { return with("1", text); }
  [[nodiscard]] std::string error(std::string_view text) const { return with("1;31", text); }
  [[nodiscard]] std::string invalid(std::string_view text) const { return with("33", text); }
  [[nodiscard]] std::string valid(std::string_view text) const { return with("32", text); }
};

// Usage lines without the "Usage: " heading.
std::string top_usage(std::string_view program) { return fmt::format("{} <COMMAND>", program); }
// The result must begin with the program, one space and the subcommand, since sub_help cuts off
// exactly that many bytes to style them separately.
std::string sub_usage(std::string_view program, std::string_view sub) {
  if (sub == kHelpName) return fmt::format("{} help [COMMAND]...", program);
  return fmt::format("{} {} <{}>", program, sub, kValueName);
}

// Two columns: names padded to the widest, then the help text.
std::string table(const Paint& paint, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t widest = 0;
  // Widths are counted in Unicode scalars on the plain names. Measuring after styling would count
  // the escape codes and push the columns apart.
  for (const auto& row : rows) widest = std::max(widest, loomstave_store::scalar_count(row.first));
  std::string out;
  for (const auto& [name, help] : rows) {
    // The widest name keeps two spaces before its help text. With "migrate" (7) the widest, "log"
    // gets 7 - 3 + 2 = 6 spaces.
    const std::size_t pad = widest - loomstave_store::scalar_count(name) + 2;
    out += "  " + paint.literal(name) + std::string(pad, ' ') + help + "\n";
  }
  return out;
}

std::string options_section(const Paint& paint, const CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional()) continue;
    std::string names;
    // CLI11 stores names without their dashes, so they are put back here, short names first: the
    // help flag becomes "-h, --help".
    for (const auto& s : opt->get_snames()) names += (names.empty() ? "-" : ", -") + s;
    for (const auto& l : opt->get_lnames()) names += (names.empty() ? "--" : ", --") + l;
    rows.emplace_back(names, opt->get_description());
  }
  if (rows.empty()) return "";
  return "\n" + paint.heading("Options:") + "\n" + table(paint, rows);
}

std::string top_help(const Parser& parser, std::string_view program, const Paint& paint) {
  const CLI::App& app = *parser.app;
  std::vector<std::pair<std::string, std::string>> rows;
  // The filter that accepts everything is needed: without a filter CLI11 returns just the
  // subcommands that were parsed, and validate draws this screen before any parse.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    rows.emplace_back(sub->get_name(), sub->get_description());
  }
  return paint.heading("Usage:") + " " + paint.literal(program) + " <COMMAND>\n\n" + paint.heading("Commands:") + "\n" +
         table(paint, rows) + options_section(paint, app);
}

// The name must be a registered subcommand, as CLI11's get_subcommand throws for an unknown one;
// validate checks the name before it calls this.
std::string sub_help(const Parser& parser, std::string_view program, std::string_view name, const Paint& paint) {
  const CLI::App* sub = parser.app->get_subcommand(std::string(name));
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::Option* opt : sub->get_options()) {
    if (!opt->get_positional()) continue;
    if (name == kHelpName) {
      rows.emplace_back("[" + opt->get_type_name() + "]...", opt->get_description());
    } else {
      rows.emplace_back("<" + opt->get_type_name() + ">", opt->get_description());
    }
  }
  // The usage line is rebuilt with its first part in bold. For "loomstave" and "log", 9 + 1 + 3 =
  // 13 bytes are cut from "loomstave log <CONTAINER>", leaving " <CONTAINER>" to follow the styled
  // words.
  std::string out = sub->get_description() + "\n\n" + paint.heading("Usage:") + " " +
                    paint.literal(fmt::format("{} {}", program, name)) +
                    sub_usage(program, name).substr(program.size() + 1 + name.size()) + "\n\n" +
                    paint.heading("Arguments:") + "\n" + table(paint, rows);
  if (name != kHelpName) out += options_section(paint, *sub);
  return out;
}

// A usage error: the error line, a blank line, an optional tip and blank
// line, the usage line, a blank line, the hint.
Stop usage_error(const Paint& paint, const std::string& message, const std::string& usage,
                 const std::string& tip = "") {
  std::string text = paint.error("error:") + " " + message + "\n\n";
  if (!tip.empty()) text += "  " + paint.valid("tip:") + " " + tip + "\n\n";
  text += paint.heading("Usage:") + " " + usage + "\n\nFor more information, try '" + paint.literal("--help") + "'.\n";
  // Status 2 marks a command line that was refused, apart from the 1 with which a command that ran
  // reports failure.
  return Stop{std::move(text), true, 2};
}

// Levenshtein distance over bytes, with insertion, deletion and substitution costing one each,
// kept in a single row: before step i, row[j] is the distance from the first i - 1 bytes of a to
// the first j of b. A swap costs two, so "lgo" is 2 away from "log".
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old value is saved before it is overwritten, because the next column needs it as its
      // diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The nearest subcommand name within two edits, if any.
std::optional<std::string_view> similar_subcommand(std::string_view word) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 3;
  auto consider = [&](std::string_view name) {
    const std::size_t d = edit_distance(word, name);
    // The strict comparison keeps the earlier name on a tie, in table order with help last.
    // Starting from 3 means that a word such as "xyz", 3 away from "log", gets no suggestion.
    if (d < best_distance) best = name, best_distance = d;
  };
  for (const auto& sub : kSubcommands) consider(sub.name);
  consider(kHelpName);
  return best;
}

// False for "help", which is not in the table, so validate deals with that word before asking.
bool is_subcommand(std::string_view word) {
  return std::any_of(kSubcommands.begin(), kSubcommands.end(), [&](const auto& s) { return s.name == word; });
}

// The argument may hold any bytes, so it goes through the lossy conversion before it enters a
// message.
std::string quoted(const Paint& paint, std::string_view arg) { return "'" + paint.invalid(display_path(arg)) + "'"; }

Stop unrecognized_subcommand(const Paint& paint, std::string_view word, const std::string& usage) {
  std::string tip;
  if (auto near = similar_subcommand(word)) tip = "a similar subcommand exists: '" + paint.valid(*near) + "'";
  return usage_error(paint, "unrecognized subcommand " + quoted(paint, word), usage, tip);
}

// Checks the arguments the way the parser's validation should, so that each
// problem is named as it is (CLI11 would report some of them under other
// names, or hide an unknown option behind a missing argument). Nothing means
// the arguments are sound and CLI11 can take them.
std::optional<Stop> validate(const Parser& parser, const std::vector<std::string>& args, std::string_view program,
                             const ParseStyle& style) {
  // Help goes to standard output and errors to standard error, and either may be redirected alone,
  // so each text is painted for the stream it will reach.
  const Paint out{style.colour_stdout};
  const Paint err{style.colour_stderr};
  auto help = [](std::string text) { return Stop{std::move(text), false, 0}; };
  const std::string top = top_usage(program);

  // A bare call shows the help but counts as an error, hence standard error, its paint and status
  // 2.
  if (args.size() < 2) return Stop{top_help(parser, program, err), true, 2};
  const std::string_view first = args[1];

  if (first == "--") {
    if (args.size() > 2) return usage_error(err, "unexpected argument " + quoted(err, args[2]) + " found", top);
    return usage_error(err,
                       fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: log, "
                                   "verify, migrate, help]",
                                   program),
                       top);
  }
  if (first.starts_with("--")) {
    if (first == "--help") return help(top_help(parser, program, out));
    if (first.starts_with("--help=")) {
      return usage_error(
          err,
          fmt::format("unexpected value {} for '--help' found; no more were expected", quoted(err, first.substr(7))),
          top);
    }
    return usage_error(err, "unexpected argument " + quoted(err, first) + " found", top);
  }
  // The second byte alone decides: "-hx" is a request for help, and "-vq" is reported as '-v'. A
  // lone "-" is too short to be an option and goes on to be refused as a subcommand.
  if (first.size() > 1 && first[0] == '-') {
    if (first[1] == 'h') return help(top_help(parser, program, out));
    return usage_error(err, "unexpected argument " + quoted(err, first.substr(0, 2)) + " found", top);
  }

  // Each branch in this block returns, so "help" does not reach CLI11 from here. It has to be
  // settled at this point because parse looks only for the subcommands of the table afterwards.
  if (first == kHelpName) {
    if (args.size() == 2) return help(top_help(parser, program, out));
    const std::string_view topic = args[2];
    if (topic == "-h" || topic == "--help" || topic == kHelpName) {
      if (args.size() > 3) {
        return unrecognized_subcommand(err, args[3], sub_usage(program, kHelpName));
      }
      return help(sub_help(parser, program, kHelpName, out));
    }
    if (!topic.empty() && topic[0] == '-') {
      return usage_error(err, "unexpected argument " + quoted(err, topic) + " found", sub_usage(program, kHelpName));
    }
    if (!is_subcommand(topic)) return unrecognized_subcommand(err, topic, top);
    // A word after the topic is read as a subcommand beneath it, and none has any, so it is
    // refused whatever it says.
    if (args.size() > 3) return unrecognized_subcommand(err, args[3], sub_usage(program, topic));
    return help(sub_help(parser, program, topic, out));
  }

  if (!is_subcommand(first)) return unrecognized_subcommand(err, first, top);

  const std::string usage = sub_usage(program, first);
  bool positional_only = false;
  bool have_container = false;
  // Arguments are judged from left to right and the first help request or problem returns: "log a
  // -h" shows help, while "log a b -h" reports 'b'. After "--" each argument is taken as a value,
  // even "-h" or a second "--".
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!positional_only) {
      if (arg == "--") {
        positional_only = true;
        continue;
      }
      const bool is_long = arg.starts_with("--");
      // A lone "-" is not an option here, so it is accepted as the container's path.
      const bool is_short = !is_long && arg.size() > 1 && arg[0] == '-';
      if (arg == "--help" || (is_short && arg[1] == 'h')) return help(sub_help(parser, program, first, out));
      if (arg.starts_with("--help=")) {
        return usage_error(
            err,
            fmt::format("unexpected value {} for '--help' found; no more were expected", quoted(err, arg.substr(7))),
            usage);
      }
      if (is_long || is_short) {
        // A long option is named whole, including any "=value"; a short one is named by its first
        // two bytes, so "-xyz" is reported as '-x'.
        const std::string_view named = is_long ? arg : arg.substr(0, 2);
        std::string tip;
        // The tip is given only while the container is still to come. Once there is one, the
        // argument would be one too many even after "--".
        if (!have_container) {
          tip = fmt::format("to pass '{}' as a value, use '{}'", err.valid(display_path(arg)),
                            err.valid("-- " + display_path(arg)));
        }
        return usage_error(err, "unexpected argument " + quoted(err, named) + " found", usage, tip);
      }
    }
    // Tested before emptiness, so an empty second argument is reported as unexpected and not as a
    // missing value.
    if (have_container) return usage_error(err, "unexpected argument " + quoted(err, arg) + " found", usage);
    if (arg.empty()) {
      return usage_error(err,
                         fmt::format("a value is required for '{}' but none was supplied",
                                     err.literal(fmt::format("<{}>", kValueName))),
                         usage);
    }
    have_container = true;
  }
  if (!have_container) {
    return usage_error(err,
                       fmt::format("the following required arguments were not provided:\n  {}",
                                   err.valid(fmt::format("<{}>", kValueName))),
                       usage);
  }
  return std::nullopt;
}

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "loomstave";
  const std::string& path = args[0];
  const std::size_t slash = path.rfind('/');
  // "/usr/bin/loomstave" gives "loomstave". A path ending in "/" leaves nothing after the slash
  // and takes the fixed name below.
  std::string name = display_path(slash == std::string::npos ? path : path.substr(slash + 1));
  return name.empty() ? std::string("loomstave") : name;
}

bool colour_for(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset; any other value turns colour off even on a terminal.
  return isatty(fd) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

// ---------------------------------------------------------------------------
// Logging.

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  std::string lower;
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  // Only the six words above are levels. "warning" or "err" gives nothing, which makes
  // LogFilter::parse refuse the whole text.
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  // Brackets, braces, quotes and inner blanks are refused and not read as syntax, so "a[b]=warn"
  // invalidates the whole filter.
  return target.find_first_of("=[]{}\" \t") == std::string_view::npos;
}

// With the null mutex the sink takes no lock of its own. Each record is built as one line, newline
// included, and written with a single fwrite, so its parts are not separate writes. The layout
// comes from format_log_line and not from the sink's spdlog formatter.
class LineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit LineSink(bool colour) : colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line =
        format_log_line(msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  bool colour_;
};

// ---------------------------------------------------------------------------
// Output.

void write(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// std::exit does not unwind the stack, so the callers' local objects are not destroyed; whatever
// their destructors would have to do must be done before this call.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void print_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    write(stdout, line);
    std::fputc('\n', stdout);
  }
}

// The report goes to standard error once standard output is complete.
void print_report(const loomstave_store::dump::Report& report) {
  // Standard output may be buffered while standard error is not, so without this flush the report
  // could appear ahead of the lines when both go to one place.
  std::fflush(stdout);
  write(stderr, render(report) + "\n");
}

}  // namespace

// ---------------------------------------------------------------------------

std::variant<Cli, Stop> parse(const std::vector<std::string>& args, const ParseStyle& style) {
  const auto parser = build_parser();
  const std::string program = program_name(args);
  if (auto stop = validate(*parser, args, program, style)) return *std::move(stop);

  // CLI11 takes its arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  // The reversed list leaves out args[0], so "loomstave log x" is passed as x, log. Stopping one
  // short of rend() needs at least one argument, and validate has already turned away lists
  // shorter than two.
  try {
    parser->app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so this handler must stay ahead of the general one, or a
    // request for help would end as a usage error.
    return Stop{top_help(*parser, program, Paint{style.colour_stdout}), false, 0};
  } catch (const CLI::ParseError& e) {
    const Paint err{style.colour_stderr};
    return usage_error(err, e.what(), top_usage(program));
  }
  for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
    if (!parser->app->got_subcommand(std::string(kSubcommands[i].name))) continue;
    std::string container = parser->containers[i];
    if (container.empty()) {
      return usage_error(Paint{style.colour_stderr}, "the following required argument was not provided: container",
                         sub_usage(program, kSubcommands[i].name));
    }
    // The cases follow the table's indexes, and the default takes migrate at index 2; a further
    // subcommand needs a case of its own before it.
    switch (i) {
      case 0:
        return Cli{Command(Log{std::move(container)})};
      case 1:
        return Cli{Command(Verify{std::move(container)})};
      default:
        return Cli{Command(Migrate{std::move(container)})};
    }
  }
  return usage_error(Paint{style.colour_stderr}, "a subcommand is required but one was not provided",
                     top_usage(program));
}

Cli parse_or_exit(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse(args, ParseStyle{colour_for(STDOUT_FILENO), colour_for(STDERR_FILENO)});
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const Stop& stop = std::get<Stop>(parsed);
  write(stop.to_stderr ? stderr : stdout, stop.text);
  // finish does not return, which is why this path needs no Cli to give back.
  finish(stop.status);
}

void Command::run() const {
  std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Log>) {
          print_log(c.container);
        } else if constexpr (std::is_same_v<T, Verify>) {
          print_verification(c.container);
        } else {
          // This branch takes every alternative that is neither Log nor Verify, so a new command
          // type must be tested for above it.
          migrate_container(c.container);
        }
      },
      v_);
  std::abort();  // every command function ends the process
}

// ---------------------------------------------------------------------------

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  // "warn, store=debug" becomes an untargeted warn and a debug for store. Empty pieces are
  // skipped, one malformed piece refuses the whole text, and a text without any directive gives
  // nothing, so a returned filter holds at least one.
  LogFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    // The minimum turns "no comma" into the end of the text. For "warn" the comma is at 4 and
    // start becomes 5, which is past the size and ends the loop.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trim_ascii(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(piece);
      if (!level) return std::nullopt;
      filter.directives_.push_back({std::nullopt, *level});
      continue;
    }
    const std::string_view target = trim_ascii(piece.substr(0, eq));
    const auto level = parse_level(trim_ascii(piece.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

LogFilter LogFilter::fallback() {
  LogFilter filter;
  // Only targets that begin with "loomstave" pass this filter, at warn and above; others match no
  // directive, and admits refuses them.
  filter.directives_.push_back({std::string("loomstave"), spdlog::level::warn});
  return filter;
}

LogFilter LogFilter::from_variable(const char* value) {
  // An unset variable, one that is not UTF-8 and one that does not parse all end in the fallback,
  // without a message.
  if (value == nullptr) return fallback();
  const std::string_view text(value);
  if (loomstave_store::utf8_error(text)) return fallback();
  if (auto filter = parse(text)) return *std::move(filter);
  return fallback();
}

// The most specific matching directive decides alone. With
// "warn,loomstave=debug,loomstave_store=error", the target "loomstave_store" scores 0, 10 and 16,
// so error wins and its info records are dropped although debug also matched.
bool LogFilter::admits(spdlog::level::level_enum level, std::string_view target) const {
  const Directive* best = nullptr;
  std::size_t best_specificity = 0;
  for (const Directive& d : directives_) {
    std::size_t specificity = 0;
    if (d.target) {
      // A match is a plain prefix of the text, not of whole name parts: "store" also covers
      // "storefront".
      if (!target.starts_with(*d.target)) continue;
      // The added one puts any targeted directive above the 0 of an untargeted one, whatever the
      // target's length.
      specificity = d.target->size() + 1;
    }
    // A later directive of the same specificity overrides an earlier one.
    if (best == nullptr || specificity >= best_specificity) best = &d, best_specificity = specificity;
  }
  // spdlog orders levels by severity with off as the largest, so a record carrying off would pass
  // the comparison below; it is turned away here.
  if (best == nullptr || best->level == spdlog::level::off || level == spdlog::level::off) return false;
  return level >= best->level;
}

// The lowest level named by any directive, for the logger's own threshold: "warn,store=trace"
// gives trace. The logger must let through whatever some target may want, and admits then decides
// by target.
spdlog::level::level_enum LogFilter::most_verbose() const {
  auto most = spdlog::level::off;
  for (const Directive& d : directives_) most = std::min(most, d.level);
  return most;
}

std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message, bool colour) {
  using namespace std::chrono;
  // floor rounds towards the past, so the microseconds stay between 0 and 999999 even for times
  // before 1970, where truncation would make them negative.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto micros = duration_cast<microseconds>(time - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0. The broken-down time is UTC, hence the Z: 1.5
  // seconds after the epoch prints as 1970-01-01T00:00:01.500000Z.
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string_view name;
  std::string_view code;
  switch (level) {
    case spdlog::level::trace:
      name = "TRACE", code = "35";
      break;
    case spdlog::level::debug:
      name = "DEBUG", code = "34";
      break;
    case spdlog::level::info:
      // Padded to five characters, like the longer names, so that messages start in one column.
      name = " INFO", code = "32";
      break;
    case spdlog::level::warn:
      name = " WARN", code = "33";
      break;
    default:
      // Takes err and critical alike.
      name = "ERROR", code = "31";
      break;
  }
  if (!colour) return fmt::format("{} {} {}", stamp, name, message);
  return fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{}\x1b[0m {}", stamp, code, name, message);
}

void init_tracing() {
  static bool installed = false;
  // Setup is allowed once per process; a second call ends it with status 1 and leaves the
  // installed logger untouched.
  if (installed) {
    write(stderr, "Unable to install global subscriber\n");
    finish(1);
  }
  installed = true;
  const LogFilter filter = LogFilter::from_variable(std::getenv("LOOMSTAVE_LOG"));
  auto sink = std::make_shared<LineSink>(isatty(STDERR_FILENO) == 1);
  auto logger = std::make_shared<spdlog::logger>("loomstave", std::move(sink));
  logger->set_level(filter.most_verbose());
  // trace is the lowest level, so each record is flushed as it is written and is not left in a
  // buffer if the process ends abruptly.
  logger->flush_on(spdlog::level::trace);
  // Records sent straight to spdlog's default logger land on the same lines.
  spdlog::set_default_logger(logger);
  // The filter is captured by copy because the callback is handed over for use after this function
  // returns. Records sent through spdlog's default logger do not pass this target test, only the
  // level set above.
  loomstave_store::logging::install(logger, [filter](spdlog::level::level_enum level, std::string_view target) {
    return filter.admits(level, target);
  });
}

// ---------------------------------------------------------------------------

std::string display_path(std::string_view path) { return loomstave_store::lossy_utf8(path); }

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  // A negative duration is shown as zero, as the unsigned conversion would otherwise make it huge.
  const std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  std::uint64_t unit = 1;
  std::string_view suffix = "ns";
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000, suffix = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000, suffix = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000, suffix = "\u00b5s";
  }
  // Half up on everything below the tenths; a carry stays in this unit.
  std::uint64_t whole = ns / unit;
  // For 1250000 ns the unit is 1000000, whole is 1, and (250000 * 10 + 500000) / 1000000 = 3 gives
  // "1.3ms".
  std::uint64_t tenths = ((ns % unit) * 10 + unit / 2) / unit;
  // 999960 ns has whole 999 and tenths (9600 + 500) / 1000 = 10, so it prints as 1000.0
  // microseconds and does not move up to milliseconds.
  if (tenths == 10) ++whole, tenths = 0;
  return fmt::format("{}.{}{}", whole, tenths, suffix);
}

void print_log(const std::string& container) {
  loomstave_store::Native storage(std::string{container});
  auto listing = loomstave_store::dump::dump(storage);
  if (!listing) {
    write(stderr, fmt::format("{}: {}\n", display_path(container), listing.error().display()));
    finish(1);
  }
  print_lines(listing->lines);
  // A listing can come with a report of where the log broke. The lines are printed first, then the
  // report, and the status is 1 just as when there is no listing.
  if (listing->report) {
    print_report(*listing->report);
    finish(1);
  }
  finish(0);
}

void print_verification(const std::string& container) {
  const auto start = std::chrono::steady_clock::now();
  auto listing = loomstave_store::dump::verify(loomstave_store::Native(std::string{container}));
  if (!listing) {
    write(stderr, fmt::format("{}: {}\n", display_path(container), listing.error().display()));
    finish(1);
  }
  print_lines(listing->lines);
  // The time includes printing the lines, and it is written to standard output even when a report
  // follows.
  write(stdout, fmt::format("in {}\n", format_elapsed(std::chrono::steady_clock::now() - start)));
  if (listing->report) {
    print_report(*listing->report);
    finish(1);
  }
  finish(0);
}

void migrate_container(const std::string& container) {
  const auto start = std::chrono::steady_clock::now();
  auto outcome = loomstave_store::migrate::to_gzip(loomstave_store::Native(std::string{container}));
  // Taken before the outcome is looked at, so that it covers the migration and none of the output.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!outcome) {
    write(stderr, fmt::format("{}: {}\n", display_path(container), outcome.error().display()));
    finish(1);
  }
  write(stdout, fmt::format("{}: {}, in {}\n", display_path(container), outcome->display(), format_elapsed(elapsed)));
  finish(0);
}

}  // namespace cli
