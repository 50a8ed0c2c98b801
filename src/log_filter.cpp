// The log subscriber: the LOOMSTAVE_LOG directives, the line form, and its
// installation as the process-wide logger.
#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "cli.hpp"
#include "output.hpp"
#include "store/logging.hpp"
#include "store/text.hpp"

namespace cli {
namespace {

// Letter case is ignored, but only these six words count: "warning", "critical" or a number gives
// nullopt, which makes LogFilter::parse reject the whole text. The cast to unsigned char is needed
// because std::tolower is undefined for a negative char.
std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target is matched literally as a prefix, so syntax characters, quotes and inner blanks are
// refused instead of becoming a prefix that matches nothing.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return target.find_first_of("=[]{}\" \t") == std::string_view::npos;
}

// Going through write() keeps the output order: buffered standard output is sent and a status line
// erased before the record appears. A record that cannot be written ends the process.
class LineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit LineSink(bool colour) : colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line =
        format_log_line(msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    line.push_back('\n');
    write(Stream::err, line);
  }
  void flush_() override {}  // standard error is written at once

 private:
  bool colour_;
};

}  // namespace

// All or nothing: one bad piece discards the good ones too. Blank pieces are skipped, so
// "warn,,loomstave=debug" gives two directives, while "" or "," gives none and therefore nullopt.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trim_ascii(text.substr(start, comma - start));
    // After the last piece this becomes text.size() + 1, which ends the loop.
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
  filter.directives_.push_back({std::string("loomstave"), spdlog::level::warn});
  return filter;
}

// An unset variable, invalid UTF-8 and a text that does not parse all lead silently to the
// fallback, so a mistyped directive never stops the program.
LogFilter LogFilter::from_variable(const char* value) {
  if (value == nullptr) return fallback();
  const std::string_view text(value);
  if (loomstave_store::utf8_error(text)) return fallback();
  if (auto filter = parse(text)) return *std::move(filter);
  return fallback();
}

// The longest matching prefix decides alone, even when a shorter one is more permissive. With
// "debug,loomstave=warn", target "loomstave::x" scores 0 and then 10, so its info records are
// dropped, while "other" matches only the bare directive and gets them. A target that nothing
// matches is refused.
bool LogFilter::admits(spdlog::level::level_enum level, std::string_view target) const {
  const Directive* best = nullptr;
  std::size_t best_specificity = 0;
  for (const Directive& d : directives_) {
    std::size_t specificity = 0;
    if (d.target) {
      if (!target.starts_with(*d.target)) continue;
      specificity = d.target->size() + 1;
    }
    // A later directive of the same specificity overrides an earlier one.
    if (best == nullptr || specificity >= best_specificity) best = &d, best_specificity = specificity;
  }
  // Off is the highest level value, so the comparison below would let a record of level off
  // through; both sides are ruled out here first.
  if (best == nullptr || best->level == spdlog::level::off || level == spdlog::level::off) return false;
  return level >= best->level;
}

spdlog::level::level_enum LogFilter::most_verbose() const {
  auto most = spdlog::level::off;
  for (const Directive& d : directives_) most = std::min(most, d.level);
  return most;
}

std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message, bool colour) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the fraction non-negative before 1970: -0.25 s becomes
  // second -1 and 750000 microseconds.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto micros = duration_cast<microseconds>(time - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string_view name;
  std::string_view code;
  switch (level) {
    case spdlog::level::trace: name = "TRACE", code = "35"; break;
    case spdlog::level::debug: name = "DEBUG", code = "34"; break;
    case spdlog::level::info: name = " INFO", code = "32"; break;
    case spdlog::level::warn: name = " WARN", code = "33"; break;
    // Critical records are also shown as ERROR.
    default: name = "ERROR", code = "31"; break;
  }
  if (!colour) return fmt::format("{} {} {}", stamp, name, message);
  return fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{}\x1b[0m {}", stamp, code, name, message);
}

void init_tracing() {
  static bool installed = false;
  if (installed) {
    write(Stream::err, "Unable to install global subscriber\n");
    finish(1);
  }
  installed = true;
  const LogFilter filter = LogFilter::from_variable(std::getenv("LOOMSTAVE_LOG"));
  auto sink = std::make_shared<LineSink>(isatty(STDERR_FILENO) == 1);
  auto logger = std::make_shared<spdlog::logger>("loomstave", std::move(sink));
  // This is the coarse gate: it must be as low as the lowest directive, or records that admits()
  // would accept for some target would be dropped first.
  logger->set_level(filter.most_verbose());
  logger->flush_on(spdlog::level::trace);
  // Records sent straight to spdlog's default logger land on the same lines.
  spdlog::set_default_logger(logger);
  // The lambda keeps its own copy of the filter, because the local one ends with this function.
  loomstave_store::logging::install(logger, [filter](spdlog::level::level_enum level, std::string_view target) {
    return filter.admits(level, target);
  });
}

}  // namespace cli
