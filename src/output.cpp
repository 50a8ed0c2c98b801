#include "output.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "cli.hpp"
#include "render.hpp"
#include "store/text.hpp"

namespace cli {

void write(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

void finish(int status) {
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

void print_report(const loomstave_store::dump::Report& report) {
  std::fflush(stdout);
  write(stderr, render(report) + "\n");
}

void print_failure(std::string_view container, std::string_view text) {
  write(stderr, fmt::format("{}: {}\n", display_path(container), text));
}

std::string display_path(std::string_view path) { return loomstave_store::lossy_utf8(path); }

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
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
  std::uint64_t tenths = ((ns % unit) * 10 + unit / 2) / unit;
  if (tenths == 10) ++whole, tenths = 0;
  return fmt::format("{}.{}{}", whole, tenths, suffix);
}

}  // namespace cli
