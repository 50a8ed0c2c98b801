/*
 * Turns the store's per-rev events into one status line. begin_pass resets the counters and
 * rev_done adds to them; both end in maybe_draw, which decides by the clock whether to format the
 * text and pass it to the draw callback. RunProgress builds the line only when standard error
 * suits it, and otherwise hands out no_progress().
 */
#include "progress.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "output.hpp"

namespace cli {

ProgressClock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

ProgressLine::ProgressLine(ProgressClock clock, std::function<void(std::string_view)> draw, std::size_t columns)
    : clock_(std::move(clock)), draw_(std::move(draw)), columns_(columns) {
  start_ = clock_();
  pass_start_ = start_;
}

void ProgressLine::begin_pass(std::string_view name, std::size_t revs) {
  pass_ = std::string(name);
  revs_ = revs;
  done_ = 0;
  bytes_ = 0;
  pass_start_ = clock_();
  maybe_draw(pass_start_);
}

void ProgressLine::rev_done(std::uint64_t bytes) {
  ++done_;
  bytes_ += bytes;
  maybe_draw(clock_());
}

void ProgressLine::maybe_draw(std::chrono::steady_clock::time_point now) {
  // The delay counts from construction, not from the pass, so a later pass can draw at once.
  if (now - start_ < kDelay) return;
  // Until the first draw last_draw_ holds no real time, so drawn_ keeps it out of the comparison.
  if (drawn_ && now - last_draw_ < kInterval) return;
  std::string text = progress_text(pass_, done_, revs_, bytes_, now - pass_start_);
  // One column stays free: a line that filled the width would wrap on some
  // terminals, and the next redraw would start a line too low.
  if (columns_ > 0 && text.size() > columns_ - 1) text.resize(columns_ - 1);
  draw_(text);
  last_draw_ = now;
  drawn_ = true;
}

std::string progress_text(std::string_view pass, std::size_t done, std::size_t revs, std::uint64_t bytes,
                          std::chrono::nanoseconds elapsed) {
  std::string text = fmt::format("{} {}/{} revs", pass, done, revs);
  // With nothing done there is no pace to project, and the estimate below would divide by zero.
  if (done == 0) return text;
  using std::chrono::duration;
  // The floor of one millisecond keeps the rate finite when the clock has not moved.
  const double seconds = std::max(duration<double>(elapsed).count(), 1e-3);
  const auto rate = static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds);
  // Time per finished rev times the revs left: 310 of 1200 after 2 s gives 2 * 890 / 310, about
  // 5.7 s. The min keeps the unsigned subtraction from wrapping if done passes revs.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      duration<double>(seconds * static_cast<double>(revs - std::min(done, revs)) / static_cast<double>(done)));
  return fmt::format("{}, {} at {}/s, about {} left", text, format_bytes(bytes), format_bytes(rate), format_left(left));
}

std::string format_bytes(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.95 KiB and above would print as 1024.0 KiB: the next unit instead.
  while (value >= 1023.95 && unit + 1 < kUnits.size()) value /= 1024, ++unit;
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string format_left(std::chrono::nanoseconds left) {
  using namespace std::chrono;
  // Rounding comes before the unit is chosen, so 59.2 s reads "1 min 00 s", not "60 s".
  const auto s = ceil<seconds>(std::max(left, nanoseconds::zero())).count();
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
  return fmt::format("{} h {:02} min", s / 3600, s % 3600 / 60);
}

namespace {

bool progress_wanted() {
  if (isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

std::size_t terminal_columns() {
  winsize size{};
  // A reported width of 0 must not get through: maybe_draw would then cut nothing.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

RunProgress::RunProgress(ProgressClock clock) {
  if (progress_wanted()) line_.emplace(std::move(clock), show_status, terminal_columns());
}

loomstave_store::Progress& RunProgress::observer() noexcept {
  if (line_) return *line_;
  return loomstave_store::no_progress();
}

}  // namespace cli
