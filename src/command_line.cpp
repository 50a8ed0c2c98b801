// The command line: its definition, the help screens and usage errors drawn
// from it, parsing into a Command, and the dispatch to the command functions.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "cli.hpp"
#include "output.hpp"
#include "store/text.hpp"
#include "suggest.hpp"

namespace cli {
namespace {

// ---------------------------------------------------------------------------
// The command line's definition.

struct SubcommandText {
  // Matched byte for byte against the typed word, so case counts and abbreviations are not
  // accepted.
  std::string_view name;
  // Shown beside `<CONTAINER>` in the subcommand's own help screen.
  std::string_view argument_help;
  // Printed twice: beside the name in the top-level command table and as the opening paragraph of
  // the subcommand's own help.
  std::string_view about;
};

// A row's index is its identity: `Parser::containers[i]` receives the value for row i, and the
// switch in parse() turns index 0 into Log, 1 into Verify and 2 into Migrate. Reordering the rows
// without changing that switch would run the wrong command. The row order is also the order of the
// command table in the help.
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

// `help` stays out of kSubcommands because it takes no container and yields no Command.
// build_parser() and similar_subcommand() therefore add it by hand, and validate() handles it
// before it consults is_subcommand().
constexpr std::string_view kHelpName = "help";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpTopicsHelp = "Print help for the subcommand(s)";
constexpr std::string_view kHelpFlagHelp = "Print help";
// Shared by the usage lines, the arguments table and the missing-value errors, so that they name
// the argument alike.
constexpr std::string_view kValueName = "CONTAINER";

// The parser: CLI11 carries the structure (subcommands, their positional
// argument, help flags, about texts) and extracts the values; the help
// screens are drawn from that structure.
struct Parser {
  // CLI11 options keep references to the strings and the vector below, so a Parser must stay at
  // one address once it is built. That is why build_parser() hands it out behind a unique_ptr.
  std::unique_ptr<CLI::App> app;
  std::array<std::string, kSubcommands.size()> containers;
  std::vector<std::string> topics;
};

// Registers the structure that the help screens read back, so the texts have one source. The help
// flag has to be set before the subcommands are added: a CLI11 subcommand copies its parent's help
// flag when it is created, and with it the description shown under its own "Options:".
std::unique_ptr<Parser> build_parser() {
  auto p = std::make_unique<Parser>();
  p->app = std::make_unique<CLI::App>("", "loomstave");
  CLI::App& app = *p->app;
  app.set_help_flag("-h,--help", std::string(kHelpFlagHelp));
  app.require_subcommand(1);
  // A CLI11 validator reports success by returning an empty string, and other text is the error
  // message. CLI11 also appends a validator's description to the option's type name, so text set
  // there would appear inside `<CONTAINER>` on the help screen.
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
  // Added last, so it closes the command table. Its registration serves the help screens:
  // validate() answers each command line that begins with `help`, and CLI11 does not get to parse
  // one.
  CLI::App* help = app.add_subcommand(std::string(kHelpName), std::string(kHelpAbout));
  help->add_option("command", p->topics, std::string(kHelpTopicsHelp))->type_name("COMMAND");
  return p;
}

// ---------------------------------------------------------------------------
// Styled text of the parser.

struct Paint {
  // Decided per output stream, so a text must be built with the Paint of the stream it will be
  // written to.
  bool on;
  // Wraps the text in an SGR sequence and a reset: `1;31` around `error:` gives ESC[1;31m, the
  // text, ESC[0m. The reset clears all attributes, so styled pieces are joined side by side and
  // not nested.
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
// The result begins with the program name, one space and the subcommand name. sub_help() relies on
// that prefix when it cuts it off to style it separately.
std::string sub_usage(std::string_view program, std::string_view sub) {
  if (sub == kHelpName) return fmt::format("{} help [COMMAND]...", program);
  return fmt::format("{} {} <{}>", program, sub, kValueName);
}

// Two columns: names padded to the widest, then the help text.
std::string table(const Paint& paint, const std::vector<std::pair<std::string, std::string>>& rows) {
  // Widths are taken from the unstyled names, since the escape bytes that Paint adds occupy no
  // columns. In the command table `migrate` is widest with 7, so `log` is followed by 7 - 3 + 2 =
  // 6 spaces and `migrate` by 2.
  std::size_t widest = 0;
  for (const auto& row : rows) widest = std::max(widest, loomstave_store::scalar_count(row.first));
  std::string out;
  for (const auto& [name, help] : rows) {
    const std::size_t pad = widest - loomstave_store::scalar_count(name) + 2;
    out += "  " + paint.literal(name) + std::string(pad, ' ') + help + "\n";
  }
  return out;
}

// Joins the short names before the long ones, giving `-h, --help`. The leading line feed in the
// result is the blank line after the preceding table, and with no options the section vanishes
// together with that line.
std::string options_section(const Paint& paint, const CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional()) continue;
    std::string names;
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
  // The filter is needed even though it accepts everything: without one, CLI11 returns the
  // subcommands that were parsed, and help is drawn before any parsing has happened.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    rows.emplace_back(sub->get_name(), sub->get_description());
  }
  return paint.heading("Usage:") + " " + paint.literal(program) + " <COMMAND>\n\n" + paint.heading("Commands:") + "\n" +
         table(paint, rows) + options_section(paint, app);
}

std::string sub_help(const Parser& parser, std::string_view program, std::string_view name, const Paint& paint) {
  // CLI11 throws for an unknown name, so callers pass either `help` or a word that is_subcommand()
  // has accepted.
  const CLI::App* sub = parser.app->get_subcommand(std::string(name));
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::Option* opt : sub->get_options()) {
    if (!opt->get_positional()) continue;
    // The brackets and dots mark an optional, repeatable argument, and the angle brackets a
    // required one, in line with sub_usage().
    if (name == kHelpName) {
      rows.emplace_back("[" + opt->get_type_name() + "]...", opt->get_description());
    } else {
      rows.emplace_back("<" + opt->get_type_name() + ">", opt->get_description());
    }
  }
  // The substr drops the program and subcommand names, already printed in bold, from the usage
  // line. For `loomstave log <CONTAINER>` it skips 9 + 1 + 3 = 13 bytes and keeps ` <CONTAINER>`.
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
  // Message, usage and tip are inserted as they come, so callers style and quote their parts
  // beforehand, with the standard error Paint.
  std::string text = paint.error("error:") + " " + message + "\n\n";
  if (!tip.empty()) text += "  " + paint.valid("tip:") + " " + tip + "\n\n";
  text += paint.heading("Usage:") + " " + usage + "\n\nFor more information, try '" + paint.literal("--help") + "'.\n";
  return Stop{std::move(text), true, 2};
}

// The nearest subcommand name within two edits, if any.
std::optional<std::string_view> similar_subcommand(std::string_view word) {
  // One slot more than the table, for `help`, so that a mistyped `hlp` can get a tip too. The
  // views refer to static text, not to this local array's own storage.
  std::array<std::string_view, kSubcommands.size() + 1> names;
  for (std::size_t i = 0; i < kSubcommands.size(); ++i) names[i] = kSubcommands[i].name;
  names.back() = kHelpName;
  return nearest(word, names);
}

// False for `help` and for an empty word; callers that accept `help` test for it first.
bool is_subcommand(std::string_view word) {
  return std::any_of(kSubcommands.begin(), kSubcommands.end(), [&](const auto& s) { return s.name == word; });
}

// Arguments may hold arbitrary bytes, so they go through display_path() before they enter a
// message.
std::string quoted(const Paint& paint, std::string_view arg) { return "'" + paint.invalid(display_path(arg)) + "'"; }

// The caller picks the usage line, because the same error arises at the top level and after
// `help`.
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
  // Help that was asked for goes to standard output and errors go to standard error, so each gets
  // its own colour setting.
  const Paint out{style.colour_stdout};
  const Paint err{style.colour_stderr};
  auto help = [](std::string text) { return Stop{std::move(text), false, 0}; };
  const std::string top = top_usage(program);

  // A bare call shows the help as an error: standard error, status 2. This return also guarantees
  // that args[1] exists below, and that parse() has an args[0] to drop.
  if (args.size() < 2) return Stop{top_help(parser, program, err), true, 2};
  const std::string_view first = args[1];

  // What follows `--` is a plain value, and the top level takes none, so `loomstave -- log`
  // rejects `log` instead of running it.
  if (first == "--") {
    if (args.size() > 2) return usage_error(err, "unexpected argument " + quoted(err, args[2]) + " found", top);
    // The names are spelled out in this message, so a change to kSubcommands has to be repeated
    // here.
    return usage_error(err,
                       fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: log, "
                                   "verify, migrate, help]",
                                   program),
                       top);
  }
  if (first.starts_with("--")) {
    if (first == "--help") return help(top_help(parser, program, out));
    // The flag takes no value. The first 7 bytes are `--help=`, and the rest is quoted as the
    // unexpected value, even when it is empty.
    if (first.starts_with("--help=")) {
      return usage_error(
          err,
          fmt::format("unexpected value {} for '--help' found; no more were expected", quoted(err, first.substr(7))),
          top);
    }
    return usage_error(err, "unexpected argument " + quoted(err, first) + " found", top);
  }
  // A lone `-` is too short to be an option and falls through to the unrecognized subcommand
  // error. Short options are judged by their first letter: `-hx` shows the help, and `-xyz` is
  // reported as `-x`.
  if (first.size() > 1 && first[0] == '-') {
    if (first[1] == 'h') return help(top_help(parser, program, out));
    return usage_error(err, "unexpected argument " + quoted(err, first.substr(0, 2)) + " found", top);
  }

  if (first == kHelpName) {
    if (args.size() == 2) return help(top_help(parser, program, out));
    const std::string_view topic = args[2];
    // `help help`, `help -h` and `help --help` all describe `help` itself. Subcommands have no
    // subcommands of their own, so a further word is unrecognized.
    if (topic == "-h" || topic == "--help" || topic == kHelpName) {
      if (args.size() > 3) {
        return unrecognized_subcommand(err, args[3], sub_usage(program, kHelpName));
      }
      return help(sub_help(parser, program, kHelpName, out));
    }
    if (!topic.empty() && topic[0] == '-') {
      return usage_error(err, "unexpected argument " + quoted(err, topic) + " found", sub_usage(program, kHelpName));
    }
    // An unknown topic is shown with the top-level usage. Once the topic is known, a surplus word
    // is shown with that topic's usage, as in `help log extra`.
    if (!is_subcommand(topic)) return unrecognized_subcommand(err, topic, top);
    if (args.size() > 3) return unrecognized_subcommand(err, args[3], sub_usage(program, topic));
    return help(sub_help(parser, program, topic, out));
  }

  if (!is_subcommand(first)) return unrecognized_subcommand(err, first, top);

  const std::string usage = sub_usage(program, first);
  // Set by the first `--`. From then on a dash has no special meaning, so `log -- -x.lsv` names a
  // container, and a second `--` would itself be a value.
  bool positional_only = false;
  bool have_container = false;
  // Scans left to right and stops at the first thing that decides the outcome: `log a b --help`
  // complains about `b`, while `log a --help b` shows the help.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!positional_only) {
      if (arg == "--") {
        positional_only = true;
        continue;
      }
      const bool is_long = arg.starts_with("--");
      // A lone `-` does not count as an option here and is taken as the container's path.
      const bool is_short = !is_long && arg.size() > 1 && arg[0] == '-';
      if (arg == "--help" || (is_short && arg[1] == 'h')) return help(sub_help(parser, program, first, out));
      if (arg.starts_with("--help=")) {
        return usage_error(
            err,
            fmt::format("unexpected value {} for '--help' found; no more were expected", quoted(err, arg.substr(7))),
            usage);
      }
      if (is_long || is_short) {
        // A long option is named whole, including any `=value`, and a short one by its first two
        // bytes. The tip repeats the full argument: `log -x.lsv` reports `-x` and suggests `--
        // -x.lsv`.
        const std::string_view named = is_long ? arg : arg.substr(0, 2);
        std::string tip;
        // Once a container has been given, a second value would be refused as well, so the tip
        // would lead nowhere.
        if (!have_container) {
          tip = fmt::format("to pass '{}' as a value, use '{}'", err.valid(display_path(arg)),
                            err.valid("-- " + display_path(arg)));
        }
        return usage_error(err, "unexpected argument " + quoted(err, named) + " found", usage, tip);
      }
    }
    // Tested before the empty check, so an empty second argument is reported as unexpected, not as
    // a missing value.
    if (have_container) return usage_error(err, "unexpected argument " + quoted(err, arg) + " found", usage);
    if (arg.empty()) {
      return usage_error(err,
                         fmt::format("a value is required for '{}' but none was supplied",
                                     err.literal(fmt::format("<{}>", kValueName))),
                         usage);
    }
    have_container = true;
  }
  // Reached with nothing after the subcommand, or with just `--`.
  if (!have_container) {
    return usage_error(err,
                       fmt::format("the following required arguments were not provided:\n  {}",
                                   err.valid(fmt::format("<{}>", kValueName))),
                       usage);
  }
  // From here the arguments are a known subcommand and exactly one non-empty container, with at
  // most one separating `--` before or after it.
  return std::nullopt;
}

// Takes what follows the last slash, so `/usr/bin/loomstave` gives `loomstave`. No arguments, an
// empty args[0] or one ending in a slash gives the fixed name, so usage lines never start blank.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "loomstave";
  const std::string& path = args[0];
  const std::size_t slash = path.rfind('/');
  std::string name = display_path(slash == std::string::npos ? path : path.substr(slash + 1));
  return name.empty() ? std::string("loomstave") : name;
}

bool colour_for(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  return isatty(fd) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

}  // namespace

// ---------------------------------------------------------------------------

std::variant<Cli, Stop> parse(const std::vector<std::string>& args, const ParseStyle& style) {
  const auto parser = build_parser();
  const std::string program = program_name(args);
  if (auto stop = validate(*parser, args, program, style)) return *std::move(stop);

  // CLI11 takes its arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  // The reversed copy leaves out args[0], since this overload of CLI11's parse expects no program
  // name: `loomstave log a.lsv` arrives as `a.lsv`, `log`. CallForHelp derives from ParseError, so
  // its handler must come first or a help request would become a usage error.
  try {
    parser->app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Stop{top_help(*parser, program, Paint{style.colour_stdout}), false, 0};
  } catch (const CLI::ParseError& e) {
    const Paint err{style.colour_stderr};
    return usage_error(err, e.what(), top_usage(program));
  }
  for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
    // The table index found here selects both the bound string and the command type.
    if (!parser->app->got_subcommand(std::string(kSubcommands[i].name))) continue;
    // The Command needs its own string, because the parser and its bound values are destroyed when
    // parse() returns.
    std::string container = parser->containers[i];
    if (container.empty()) {
      return usage_error(Paint{style.colour_stderr}, "the following required argument was not provided: container",
                         sub_usage(program, kSubcommands[i].name));
    }
    // The default stands for index 2. A fourth table row would become a Migrate unless it gets a
    // case of its own.
    switch (i) {
      case 0: return Cli{Command(Log{std::move(container)})};
      case 1: return Cli{Command(Verify{std::move(container)})};
      default: return Cli{Command(Migrate{std::move(container)})};
    }
  }
  return usage_error(Paint{style.colour_stderr}, "a subcommand is required but one was not provided",
                     top_usage(program));
}

// An argc of 0 gives an empty vector, which parse() handles like a call without arguments.
Cli parse_or_exit(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse(args, ParseStyle{colour_for(STDOUT_FILENO), colour_for(STDERR_FILENO)});
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const Stop& stop = std::get<Stop>(parsed);
  write(stop.to_stderr ? Stream::err : Stream::out, stop.text);
  // Must not return, as there is no Cli to give back on this path.
  finish(stop.status);
}

// The alternative's type selects the function at compile time. The final else takes whatever is
// neither Log nor Verify, so a new alternative with a `container` member would compile and run the
// migration unless it gets its own branch.
void Command::run() const {
  std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Log>) {
          print_log(c.container);
        } else if constexpr (std::is_same_v<T, Verify>) {
          print_verification(c.container);
        } else {
          migrate_container(c.container);
        }
      },
      v_);
  // Keeps the `[[noreturn]]` promise if a command function did come back, since returning from
  // here would be undefined behaviour.
  std::abort();  // every command function ends the process
}

}  // namespace cli
