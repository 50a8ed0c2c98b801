// The command line: its definition, the help screens and usage errors drawn
// from it, parsing into a Command, and the dispatch to the command functions.
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>

#include "cli.hpp"
#include "colour.hpp"
#include "output.hpp"
#include "store/manifest/civil_time.hpp"
#include "store/text.hpp"
#include "suggest.hpp"

namespace cli {
namespace {

// ---------------------------------------------------------------------------
// The command line's definition.

// An option of a subcommand: a flag, or one that takes a value.
struct OptionText {
  std::string_view name;        // the long name, without "--"
  char letter;                  // the short name, or 0
  std::string_view value_name;  // empty for a flag
  std::string_view help;
};

// A positional argument of a subcommand, in order.
struct ArgumentText {
  std::string_view id;
  std::string_view value_name;
  std::string_view help;
  bool required;
};

struct SubcommandText {
  std::string_view name;
  std::string_view about;  // the line of the command list
  std::span<const ArgumentText> arguments;
  std::span<const OptionText> options;
  std::string_view long_about = {};  // the command's own help, when longer than `about`

  [[nodiscard]] std::string_view help() const noexcept { return long_about.empty() ? about : long_about; }
};

constexpr std::string_view kValueName = "CONTAINER";

constexpr std::array<ArgumentText, 1> kLogArguments{{{"container", kValueName, "The `.lsv` container to read", true}}};
constexpr std::array<ArgumentText, 1> kVerifyArguments{
    {{"container", kValueName, "The `.lsv` container to check", true}}};
constexpr std::array<ArgumentText, 1> kMigrateArguments{
    {{"container", kValueName, "The `.lsv` container to carry over", true}}};

constexpr std::array<ArgumentText, 2> kShowArguments{{
    {"container", kValueName, "The `.lsv` container to read", true},
    {"rev", "REV", "The rev to show: a number (14 or r14), latest, current or a tag [default: current]", false},
}};
constexpr std::array<ArgumentText, 3> kDiffArguments{{
    {"container", kValueName, "The `.lsv` container to read", true},
    {"from", "A", "The rev to compare from [default: the rev visible before B was committed]", false},
    {"to", "B", "The rev to compare to: a number (14 or r14), latest, current or a tag", true},
}};

constexpr std::array<ArgumentText, 2> kRenderArguments{{
    {"container", kValueName, "The `.lsv` container to read", true},
    {"rev", "REV", "The rev to draw: a number (14 or r14), latest, current or a tag [default: current]", false},
}};

constexpr std::array<OptionText, 7> kLogOptions{{
    {"json", 0, "", "One JSON object a line on standard output, for scripts"},
    {"first", 0, "N", "Only the first N lines of those the other options leave"},
    {"last", 0, "N", "Only the last N lines of those the other options leave"},
    {"since", 0, "WHEN",
     "Only commits at or after WHEN: an ISO 8601 date or date and time (2024-03-05, 2024-03-05T09:30), in local "
     "time unless it ends in Z or an offset such as +01:00"},
    {"until", 0, "WHEN", "Only commits at or before WHEN (a date alone runs to the end of that day)"},
    {"author", 0, "TEXT", "Only commits whose author's name contains TEXT (case counts)"},
    {"tag", 0, "NAME", "Only the revs that carry the tag NAME"},
}};
constexpr std::array<OptionText, 5> kVerifyOptions{{
    {"json", 0, "", "One JSON object on standard output, for scripts"},
    {"all", 0, "", "Go on past the first fault and name every one"},
    {"expect-head", 0, "DIGEST",
     "Sound only if the history's head is DIGEST (64 hexadecimal digits), as recorded when the container was "
     "published"},
    {"expect-prefix", 0, "DIGEST",
     "Sound only if DIGEST is the digest of a row of the history (or the genesis link): the history up to it is "
     "unchanged, and anything after it was appended"},
    {"quiet", 'q', "", "Nothing on standard output when the container is sound"},
}};
constexpr std::array<OptionText, 1> kMigrateOptions{{
    {"json", 0, "", "One JSON object on standard output, for scripts"},
}};
constexpr std::array<OptionText, 2> kShowOptions{{
    {"raw", 0, "", "Write the rev file's bytes as stored (gzip or zstd) instead of its document"},
    {"artwork", 0, "HASH", "Write the bytes of a piece of artwork the rev places (its 64 hexadecimal digits)"},
}};
constexpr std::array<OptionText, 5> kRenderOptions{{
    {"output", 'o', "FILE", "Write the picture to FILE (replaced atomically) instead of standard output"},
    {"format", 0, "FORMAT", "svg or png [default: png for a FILE named *.png, else svg]"},
    {"scale", 0, "PX", "Pixels per grid cell, from 1 to 4096 [default: 16]"},
    {"diff", 0, "", "Mark what changed since the rev visible before REV was committed (or since --from)"},
    {"from", 0, "A", "With --diff: mark what changed since rev A"},
}};
constexpr std::array<OptionText, 2> kDiffOptions{{
    {"json", 0, "", "One JSON object a change on standard output, for scripts"},
    {"stat", 0, "", "The number of changes of each kind instead of a line each"},
}};

constexpr std::array<SubcommandText, 6> kSubcommands{{
    {"log",
     "Print a container's commit log \u2014 rev, time, author, kind, op count, label \u2014 oldest first, the order "
     "the file holds. Read-only: it takes no lock and repairs nothing, so it is safe to run against a container the "
     "editor has open. A log that stops verifying prints the trail up to the break, then the break",
     kLogArguments, kLogOptions},
    {"verify",
     "Verify a container's log end to end: every chain link and every folded-state stamp. Opening the editor "
     "samples the stamps \u2014 recomputing one costs a pass over the whole document \u2014 so this is the fsck that "
     "proves a log whole, and the only check that names a drifted record exactly. Read-only, and exits non-zero on "
     "any fault",
     kVerifyArguments, kVerifyOptions},
    {"migrate",
     "Carry a container written when revs were zstd over to gzip, which is what every build since writes and what a "
     "browser can read. Each rev lands under its new name before the old one goes, the rows are re-stamped against "
     "the bytes that are now there, and the projection is refreshed; running it twice is running it once. Takes the "
     "container's lock, so close the editor on it first",
     kMigrateArguments, kMigrateOptions},
    {"show", "Print the document of a rev, once its stamp, document and artwork are proven", kShowArguments,
     kShowOptions,
     "Print the document of a rev exactly as stored (its JSON, decompressed), once it is proven: the manifest's "
     "chain checked to its end, the rev file's stamp against its row, the document read with every check verify "
     "makes, and every piece of artwork it places present and intact. REV is a number (14, or r14 as the log "
     "prints it), latest (the newest rev), current (the visible state, the default) or a tag's name (tag:NAME for a "
     "tag named like one of those). Reads gzip revs, and the zstd revs of a container not yet migrated. Read-only: "
     "it takes no lock and reads no other rev"},
    {"diff", "Show what changed between two revs, entity by entity", kDiffArguments, kDiffOptions,
     "Show what changed between the documents of revs A and B, entity by entity: + for an entity added, - for one "
     "removed, M for one modified with the fields that changed, then the title block and the artwork. Entities are "
     "compared as read, not as spelled. Without A, B is compared with the rev visible before B was committed, so "
     "`diff CONTAINER 14` says what commit 14 did. Both revs are proven as show proves one. Exits 0 whether or not "
     "they differ, 1 only for a fault or an error"},
    {"render", "Draw a rev of the diagram as SVG or PNG, or what a change did to it", kRenderArguments, kRenderOptions,
     "Draw the document of a rev, proven as show proves one, as one standalone SVG 1.1 file, or as PNG through "
     "librsvg: areas, blocks nested by parent with their titles and icons, pins with their direction, routes "
     "through their waypoints, route labels, texts and placed images, each element named by its entity (block-b2, "
     "pin-p3). Artwork is embedded as static images, texts are escaped, and nothing refers outside the file. With "
     "--diff, what changed is marked as diff lists it: added, modified, and removed entities drawn dashed from the "
     "earlier rev, with a legend. References that do not resolve are drawn where they can be and listed as "
     "warnings. Read-only"},
}};

constexpr std::string_view kHelpName = "help";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpTopicsHelp = "Print help for the subcommand(s)";
constexpr std::string_view kHelpFlagHelp = "Print help";

const SubcommandText* find_subcommand(std::string_view name) {
  for (const SubcommandText& s : kSubcommands) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const OptionText* find_long(const SubcommandText& sub, std::string_view name) {
  for (const OptionText& o : sub.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const OptionText* find_short(const SubcommandText& sub, char letter) {
  for (const OptionText& o : sub.options) {
    if (o.letter != 0 && o.letter == letter) return &o;
  }
  return nullptr;
}

// The values the parser fills: one slot per argument and option of the
// subcommand parsed (by id or long name), at stable addresses.
struct Values {
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, bool, std::less<>> flags;
};

// The parser: CLI11 carries the structure (subcommands, their arguments and
// options, help flags, about texts) and extracts the values; the help
// screens are drawn from the table above, which defines both.
struct Parser {
  std::unique_ptr<CLI::App> app;
  std::array<Values, kSubcommands.size()> values;
  std::vector<std::string> topics;
};

std::unique_ptr<Parser> build_parser() {
  auto p = std::make_unique<Parser>();
  p->app = std::make_unique<CLI::App>("", "loomstave");
  CLI::App& app = *p->app;
  app.set_help_flag("-h,--help", std::string(kHelpFlagHelp));
  app.require_subcommand(1);
  const CLI::Validator non_empty(
      [](std::string& value) { return value.empty() ? std::string("an empty value is not a path") : std::string(); },
      "", "non-empty");
  for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
    const SubcommandText& text = kSubcommands[i];
    CLI::App* sub = app.add_subcommand(std::string(text.name), std::string(text.about));
    Values& values = p->values[i];
    // A required argument after an optional one ([A] B) is left to the
    // validation above: CLI11 fills positions in order, so it would see B
    // missing when only one is given.
    bool all_required = true;
    for (const ArgumentText& argument : text.arguments) {
      CLI::Option* added = sub->add_option(std::string(argument.id), values.strings[std::string(argument.id)],
                                           std::string(argument.help))
                               ->type_name(std::string(argument.value_name));
      all_required = all_required && argument.required;
      if (all_required) added->required()->check(non_empty);
    }
    for (const OptionText& option : text.options) {
      std::string names = "--" + std::string(option.name);
      if (option.letter != 0) names = fmt::format("-{},{}", option.letter, names);
      if (option.value_name.empty()) {
        sub->add_flag(names, values.flags[std::string(option.name)], std::string(option.help));
      } else {
        sub->add_option(names, values.strings[std::string(option.name)], std::string(option.help))
            ->type_name(std::string(option.value_name));
      }
    }
  }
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
std::string sub_usage(std::string_view program, std::string_view sub) {
  if (sub == kHelpName) return fmt::format("{} help [COMMAND]...", program);
  std::string usage = fmt::format("{} {}", program, sub);
  if (const SubcommandText* text = find_subcommand(sub)) {
    for (const ArgumentText& argument : text->arguments) {
      usage +=
          argument.required ? fmt::format(" <{}>", argument.value_name) : fmt::format(" [{}]", argument.value_name);
    }
  }
  return usage;
}

// The text's words in lines of at most `width` columns (a word longer than a
// line stands alone), the first line after `first` columns of its own, the
// others indented by `indent` columns.
std::vector<std::string> wrapped(std::string_view text, std::size_t width, std::size_t first, std::size_t indent) {
  std::vector<std::string> lines(1);
  std::size_t used = first;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    const std::size_t chars = loomstave_store::scalar_count(word);
    if (!lines.back().empty() && used + 1 + chars > width) {
      lines.emplace_back();
      used = indent;
    }
    if (!lines.back().empty()) {
      lines.back() += ' ';
      ++used;
    }
    lines.back() += word;
    used += chars;
    at = end;
  }
  return lines;
}

// Two columns: names padded to the widest, then the help text wrapped to the
// width, its later lines under its first.
std::string table(const Paint& paint, const std::vector<std::pair<std::string, std::string>>& rows, std::size_t width) {
  std::size_t widest = 0;
  for (const auto& row : rows) widest = std::max(widest, loomstave_store::scalar_count(row.first));
  const std::size_t column = 2 + widest + 2;
  std::string out;
  for (const auto& [name, help] : rows) {
    const std::size_t pad = widest - loomstave_store::scalar_count(name) + 2;
    out += "  " + paint.literal(name) + std::string(pad, ' ');
    const auto lines = wrapped(help, std::max<std::size_t>(width, column + 20), column, column);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        out += '\n';
        out.append(column, ' ');
      }
      out += lines[i];
    }
    out += "\n";
  }
  return out;
}

std::string paragraph(std::string_view text, std::size_t width) {
  std::string out;
  for (const std::string& line : wrapped(text, width, 0, 0)) out += line + "\n";
  return out;
}

std::string help_option_row_name() { return "-h, --help"; }

std::string options_section(const Paint& paint, const SubcommandText* sub, std::size_t width) {
  std::vector<std::pair<std::string, std::string>> rows;
  if (sub != nullptr) {
    for (const OptionText& o : sub->options) {
      std::string names = o.letter != 0 ? fmt::format("-{}, --{}", o.letter, o.name) : fmt::format("    --{}", o.name);
      if (!o.value_name.empty()) names += fmt::format(" <{}>", o.value_name);
      rows.emplace_back(std::move(names), std::string(o.help));
    }
  }
  rows.emplace_back(help_option_row_name(), std::string(kHelpFlagHelp));
  return "\n" + paint.heading("Options:") + "\n" + table(paint, rows, width);
}

std::string top_help(std::string_view program, const Paint& paint, std::size_t width) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const SubcommandText& sub : kSubcommands) rows.emplace_back(std::string(sub.name), std::string(sub.about));
  rows.emplace_back(std::string(kHelpName), std::string(kHelpAbout));
  return paint.heading("Usage:") + " " + paint.literal(program) + " <COMMAND>\n\n" + paint.heading("Commands:") + "\n" +
         table(paint, rows, width) + options_section(paint, nullptr, width);
}

std::string sub_help(std::string_view program, std::string_view name, const Paint& paint, std::size_t width) {
  std::vector<std::pair<std::string, std::string>> rows;
  const SubcommandText* sub = find_subcommand(name);
  std::string about;
  if (sub == nullptr) {
    about = std::string(kHelpAbout);
    rows.emplace_back("[COMMAND]...", std::string(kHelpTopicsHelp));
  } else {
    about = std::string(sub->help());
    for (const ArgumentText& argument : sub->arguments) {
      rows.emplace_back(
          argument.required ? fmt::format("<{}>", argument.value_name) : fmt::format("[{}]", argument.value_name),
          std::string(argument.help));
    }
  }
  std::string out = paragraph(about, width) + "\n" + paint.heading("Usage:") + " " +
                    paint.literal(fmt::format("{} {}", program, name)) +
                    sub_usage(program, name).substr(program.size() + 1 + name.size()) + "\n\n" +
                    paint.heading("Arguments:") + "\n" + table(paint, rows, width);
  if (sub != nullptr) out += options_section(paint, sub, width);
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

// The nearest subcommand name, when the word is a near miss of it.
std::optional<std::string_view> similar_subcommand(std::string_view word) {
  // One slot more than the table, for `help`, so that a mistyped `hlp` can get a tip too. The
  // views refer to static text, not to this local array's own storage.
  std::array<std::string_view, kSubcommands.size() + 1> names;
  for (std::size_t i = 0; i < kSubcommands.size(); ++i) names[i] = kSubcommands[i].name;
  names.back() = kHelpName;
  return nearest(word, names);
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

std::string option_shown(const OptionText& o) {
  std::string name = fmt::format("--{}", o.name);
  if (!o.value_name.empty()) name += fmt::format(" <{}>", o.value_name);
  return name;
}

// Checks the arguments of one subcommand the way the parser's validation
// should, so that each problem is named as it is (CLI11 would report some of
// them under other names, or hide an unknown option behind a missing
// argument). Nothing means the arguments are sound and CLI11 can take them.
std::optional<Stop> validate_subcommand(const SubcommandText& sub, const std::vector<std::string>& args,
                                        std::string_view program, const Paint& out, const Paint& err,
                                        std::size_t width) {
  auto help = [](std::string text) { return Stop{std::move(text), false, 0}; };
  const std::string usage = sub_usage(program, sub.name);
  bool positional_only = false;
  std::size_t positionals = 0;
  std::vector<const OptionText*> seen;
  // Help wins wherever it stands, as the parser's own flag does.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg == "--help" || (arg.size() > 1 && arg[0] == '-' && arg[1] == 'h')) {
      return help(sub_help(program, sub.name, out, width));
    }
  }
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!positional_only) {
      if (arg == "--") {
        positional_only = true;
        continue;
      }
      if (arg.starts_with("--help=")) {
        return usage_error(
            err,
            fmt::format("unexpected value {} for '--help' found; no more were expected", quoted(err, arg.substr(7))),
            usage);
      }
      const bool is_long = arg.starts_with("--");
      const bool is_short = !is_long && arg.size() > 1 && arg[0] == '-';
      if (is_long || is_short) {
        const OptionText* option = nullptr;
        std::optional<std::string_view> attached;
        if (is_long) {
          const std::string_view body = arg.substr(2);
          const std::size_t equals = body.find('=');
          option = find_long(sub, body.substr(0, equals));
          if (equals != std::string_view::npos) attached = body.substr(equals + 1);
        } else {
          option = find_short(sub, arg[1]);
          if (arg.size() > 2) attached = arg.substr(2);
        }
        if (option == nullptr || (is_short && option->value_name.empty() && attached)) {
          const std::string_view named = is_long ? arg : arg.substr(0, 2);
          std::string tip;
          if (positionals == 0) {
            tip = fmt::format("to pass '{}' as a value, use '{}'", err.valid(display_path(arg)),
                              err.valid("-- " + display_path(arg)));
          }
          return usage_error(err, "unexpected argument " + quoted(err, named) + " found", usage, tip);
        }
        if (std::find(seen.begin(), seen.end(), option) != seen.end()) {
          return usage_error(
              err, fmt::format("the argument '{}' cannot be used multiple times", err.valid(option_shown(*option))),
              usage);
        }
        seen.push_back(option);
        if (option->value_name.empty()) {
          if (attached) {
            return usage_error(err,
                               fmt::format("unexpected value {} for '{}' found; no more were expected",
                                           quoted(err, *attached), err.valid(option_shown(*option))),
                               usage);
          }
        } else if (!attached) {
          if (i + 1 >= args.size()) {
            return usage_error(
                err,
                fmt::format("a value is required for '{}' but none was supplied", err.literal(option_shown(*option))),
                usage);
          }
          ++i;  // the value, whatever it looks like
        }
        continue;
      }
    }
    if (positionals >= sub.arguments.size()) {
      return usage_error(err, "unexpected argument " + quoted(err, arg) + " found", usage);
    }
    if (arg.empty()) {
      return usage_error(err,
                         fmt::format("a value is required for '{}' but none was supplied",
                                     err.literal(fmt::format("<{}>", sub.arguments[positionals].value_name))),
                         usage);
    }
    ++positionals;
  }
  std::size_t required = 0;
  for (const ArgumentText& argument : sub.arguments) required += argument.required ? 1 : 0;
  if (positionals < required) {
    std::string missing;
    for (std::size_t k = positionals; k < sub.arguments.size(); ++k) {
      if (sub.arguments[k].required) missing += "\n  " + err.valid(fmt::format("<{}>", sub.arguments[k].value_name));
    }
    return usage_error(err, "the following required arguments were not provided:" + missing, usage);
  }
  return std::nullopt;
}

std::optional<Stop> validate(const std::vector<std::string>& args, std::string_view program, const ParseStyle& style,
                             std::size_t width) {
  const Paint out{style.colour_stdout};
  const Paint err{style.colour_stderr};
  auto help = [](std::string text) { return Stop{std::move(text), false, 0}; };
  const std::string top = top_usage(program);

  if (args.size() < 2) return Stop{top_help(program, err, width), true, 2};
  const std::string_view first = args[1];

  if (first == "--") {
    if (args.size() > 2) return usage_error(err, "unexpected argument " + quoted(err, args[2]) + " found", top);
    std::string names;
    for (const SubcommandText& sub : kSubcommands) names += std::string(sub.name) + ", ";
    return usage_error(
        err,
        fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}help]", program, names),
        top);
  }
  if (first.starts_with("--")) {
    if (first == "--help") return help(top_help(program, out, width));
    if (first.starts_with("--help=")) {
      return usage_error(
          err,
          fmt::format("unexpected value {} for '--help' found; no more were expected", quoted(err, first.substr(7))),
          top);
    }
    return usage_error(err, "unexpected argument " + quoted(err, first) + " found", top);
  }
  if (first.size() > 1 && first[0] == '-') {
    if (first[1] == 'h') return help(top_help(program, out, width));
    return usage_error(err, "unexpected argument " + quoted(err, first.substr(0, 2)) + " found", top);
  }

  if (first == kHelpName) {
    if (args.size() == 2) return help(top_help(program, out, width));
    const std::string_view topic = args[2];
    if (topic == "-h" || topic == "--help" || topic == kHelpName) {
      if (args.size() > 3) {
        return unrecognized_subcommand(err, args[3], sub_usage(program, kHelpName));
      }
      return help(sub_help(program, kHelpName, out, width));
    }
    if (!topic.empty() && topic[0] == '-') {
      return usage_error(err, "unexpected argument " + quoted(err, topic) + " found", sub_usage(program, kHelpName));
    }
    if (find_subcommand(topic) == nullptr) return unrecognized_subcommand(err, topic, top);
    if (args.size() > 3) return unrecognized_subcommand(err, args[3], sub_usage(program, topic));
    return help(sub_help(program, topic, out, width));
  }

  const SubcommandText* sub = find_subcommand(first);
  if (sub == nullptr) return unrecognized_subcommand(err, first, top);
  return validate_subcommand(*sub, args, program, out, err, width);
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

// The columns of the terminal on `fd`, or 80 when it is not one.
std::size_t columns_of(int fd) {
  winsize size{};
  if (isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Whether a digest text is 64 hexadecimal digits (either case).
bool is_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A count given as decimal digits, within the size of a count.
std::optional<std::size_t> count_of(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  return count;
}

// The parsed values as a command, or the usage error of a value that is not
// of its kind.
std::variant<Cli, Stop> command_of(std::size_t index, const Values& values, std::string_view program,
                                   const Paint& err) {
  const SubcommandText& sub = kSubcommands[index];
  const auto flag = [&](std::string_view name) {
    const auto found = values.flags.find(name);
    return found != values.flags.end() && found->second;
  };
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = values.strings.find(name);
    if (found == values.strings.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
  std::string container = text("container").value_or("");
  if (container.empty()) {
    return usage_error(err, "the following required argument was not provided: container",
                       sub_usage(program, sub.name));
  }
  const auto invalid = [&](const OptionText& option, std::string_view value, std::string_view why) {
    return usage_error(
        err, fmt::format("invalid value {} for '{}': {}", quoted(err, value), err.literal(option_shown(option)), why),
        sub_usage(program, sub.name));
  };
  const auto excluded = [&](std::string_view a, std::string_view b) {
    return usage_error(err, fmt::format("the argument '{}' cannot be used with '{}'", err.valid(a), err.valid(b)),
                       sub_usage(program, sub.name));
  };
  // Options left out hold no value at all (parse() removed them).
  const auto given = [&](std::string_view name) -> const std::string* {
    const auto found = values.strings.find(name);
    return found == values.strings.end() ? nullptr : &found->second;
  };
  switch (index) {
    case 0: {
      Log log{std::move(container), flag("json")};
      auto& select = log.select;
      for (const std::string_view name : {std::string_view("first"), std::string_view("last")}) {
        const std::string* value = given(name);
        if (value == nullptr) continue;
        const auto count = count_of(*value);
        if (!count) return invalid(*find_long(sub, name), *value, "a count of lines is a decimal number");
        (name == "first" ? select.first : select.last) = *count;
      }
      if (select.first && select.last)
        return excluded(option_shown(*find_long(sub, "last")), option_shown(*find_long(sub, "first")));
      const auto zone = loomstave_store::history::Zone::local();
      for (const std::string_view name : {std::string_view("since"), std::string_view("until")}) {
        const std::string* value = given(name);
        if (value == nullptr) continue;
        auto when = loomstave_store::history::parse_when(*value, zone);
        if (!when) {
          return invalid(*find_long(sub, name), *value,
                         "a time is an ISO 8601 date or date and time, such as 2024-03-05 or 2024-03-05T09:30");
        }
        (name == "since" ? select.since : select.until) = *when;
      }
      if (const std::string* author = given("author")) select.author = *author;
      if (const std::string* tag = given("tag")) select.tag = std::string(loomstave_store::trim_unicode(*tag));
      return Cli{Command(std::move(log))};
    }
    case 1: {
      Verify verify{std::move(container)};
      verify.json = flag("json");
      verify.all = flag("all");
      verify.quiet = flag("quiet");
      // Options left out hold no value at all (parse() removed them); one
      // given holds its value, which must be a digest.
      for (const std::string_view name : {std::string_view("expect-head"), std::string_view("expect-prefix")}) {
        const std::string* value = given(name);
        if (value == nullptr) continue;
        if (!is_digest(*value)) return invalid(*find_long(sub, name), *value, "a digest is 64 hexadecimal digits");
        (name == "expect-head" ? verify.expect_head : verify.expect_prefix) = *value;
      }
      if (verify.quiet && verify.json) return excluded("--quiet", "--json");
      return Cli{Command(std::move(verify))};
    }
    case 2: return Cli{Command(Migrate{std::move(container), flag("json")})};
    case 3: {
      Show show{std::move(container)};
      if (auto rev = text("rev")) show.rev = std::move(*rev);
      show.raw = flag("raw");
      if (const std::string* hash = given("artwork")) {
        if (!is_digest(*hash)) {
          return invalid(*find_long(sub, "artwork"), *hash, "an artwork's hash is 64 hexadecimal digits");
        }
        show.artwork = *hash;
      }
      if (show.raw && show.artwork) return excluded("--raw", option_shown(*find_long(sub, "artwork")));
      return Cli{Command(std::move(show))};
    }
    case 5: {
      RenderPicture render{std::move(container)};
      if (auto rev = text("rev")) render.rev = std::move(*rev);
      if (const std::string* output = given("output")) {
        if (output->empty()) return invalid(*find_long(sub, "output"), *output, "an empty value is not a path");
        render.output = *output;
        const std::string_view name(*output);
        render.png =
            name.size() > 4 && (name.substr(name.size() - 4) == ".png" || name.substr(name.size() - 4) == ".PNG");
      }
      if (const std::string* format = given("format")) {
        if (*format != "svg" && *format != "png") {
          return invalid(*find_long(sub, "format"), *format, "a format is svg or png");
        }
        render.png = *format == "png";
      }
      if (const std::string* scale = given("scale")) {
        const auto count = count_of(*scale);
        if (!count || *count < 1 || *count > 4096) {
          return invalid(*find_long(sub, "scale"), *scale, "a scale is a whole number of pixels, from 1 to 4096");
        }
        render.scale = static_cast<std::uint32_t>(*count);
      }
      render.diff = flag("diff");
      if (const std::string* from = given("from")) {
        if (!render.diff) {
          return usage_error(err,
                             fmt::format("the argument '{}' cannot be used without '{}'",
                                         err.valid(option_shown(*find_long(sub, "from"))), err.valid("--diff")),
                             sub_usage(program, sub.name));
        }
        if (from->empty()) return invalid(*find_long(sub, "from"), *from, "an empty value is not a rev");
        render.from = *from;
      }
      return Cli{Command(std::move(render))};
    }
    default: {
      Diff diff{std::move(container)};
      // One rev given is B: the parser fills the positions in order.
      auto from = text("from");
      auto to = text("to");
      if (!to) std::swap(from, to);
      diff.from = std::move(from);
      diff.to = to.value_or("");
      diff.json = flag("json");
      diff.stat = flag("stat");
      if (diff.json && diff.stat) return excluded("--stat", "--json");
      return Cli{Command(std::move(diff))};
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::variant<Cli, Stop> parse(const std::vector<std::string>& args, const ParseStyle& style) {
  const auto parser = build_parser();
  const std::string program = program_name(args);
  if (auto stop = validate(args, program, style, style.width)) return *std::move(stop);

  // CLI11 takes its arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    parser->app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Stop{top_help(program, Paint{style.colour_stdout}, style.width), false, 0};
  } catch (const CLI::ParseError& e) {
    const Paint err{style.colour_stderr};
    return usage_error(err, e.what(), top_usage(program));
  }
  for (std::size_t i = 0; i < kSubcommands.size(); ++i) {
    if (!parser->app->got_subcommand(std::string(kSubcommands[i].name))) continue;
    // Options that were not given keep no value at all.
    Values values = parser->values[i];
    const CLI::App* sub = parser->app->get_subcommand(std::string(kSubcommands[i].name));
    for (const OptionText& option : kSubcommands[i].options) {
      if (!option.value_name.empty() && sub->count("--" + std::string(option.name)) == 0) {
        values.strings.erase(std::string(option.name));
      }
    }
    return command_of(i, values, program, Paint{style.colour_stderr});
  }
  return usage_error(Paint{style.colour_stderr}, "a subcommand is required but one was not provided",
                     top_usage(program));
}

Cli parse_or_exit(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Help is wrapped to the terminal it goes to, else to 80 columns; with no
  // arguments it goes to standard error.
  const int help_fd = argc < 2 ? STDERR_FILENO : STDOUT_FILENO;
  auto parsed = parse(args, ParseStyle{colour_for(STDOUT_FILENO), colour_for(STDERR_FILENO), columns_of(help_fd)});
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const Stop& stop = std::get<Stop>(parsed);
  write(stop.to_stderr ? Stream::err : Stream::out, stop.text);
  finish(stop.status);
}

void Command::run() const {
  std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Log>) {
          print_log(c);
        } else if constexpr (std::is_same_v<T, Verify>) {
          print_verification(c);
        } else if constexpr (std::is_same_v<T, Show>) {
          show_rev(c);
        } else if constexpr (std::is_same_v<T, Diff>) {
          print_diff(c);
        } else if constexpr (std::is_same_v<T, RenderPicture>) {
          print_picture(c);
        } else {
          migrate_container(c);
        }
      },
      v_);
  std::abort();  // every command function ends the process
}

}  // namespace cli
