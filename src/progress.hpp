// The progress line: what a long `verify` or `migrate` is doing, on one line
// of standard error redrawn in place, while standard error is a terminal.
//
// Nothing shows for the first half second (most runs are over by then), and
// the line is redrawn at most ten times a second. It reads, for example,
//   stamps 310/1200 revs, 41.5 MiB at 20.7 MiB/s, about 6 s left
// The rate and the estimate are those of the pass so far. The output module
// erases the line before anything else is written to either stream, so the
// screen a run leaves is the one it would leave without it.
//
// Debian packages no C++ progress-bar library; this is small enough to be
// our own, and its clock is injected so that its tests need no sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/progress.hpp"

namespace cli {

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// The monotonic clock.
ProgressClock steady_clock();

class ProgressLine final : public loomstave_store::Progress {
 public:
  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kInterval{100};

  // `draw` shows a new text of the line (at most `columns` - 1 characters,
  // so that it never wraps). The run is taken to start now.
  ProgressLine(ProgressClock clock, std::function<void(std::string_view)> draw, std::size_t columns);

  void begin_pass(std::string_view name, std::size_t revs) override;
  void rev_done(std::uint64_t bytes) override;

 private:
  // The clock is read once per event.
  void maybe_draw(std::chrono::steady_clock::time_point now);

  ProgressClock clock_;
  std::function<void(std::string_view)> draw_;
  std::size_t columns_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  bool drawn_ = false;
  std::string pass_;
  std::chrono::steady_clock::time_point pass_start_;
  std::size_t revs_ = 0;
  std::size_t done_ = 0;
  std::uint64_t bytes_ = 0;
};

// The line's text for a pass `elapsed` into it, `done` of `revs` revs and
// `bytes` read.
std::string progress_text(std::string_view pass, std::size_t done, std::size_t revs, std::uint64_t bytes,
                          std::chrono::nanoseconds elapsed);

// A byte count in binary units, with one decimal above bytes: "512 B",
// "1.5 KiB", "41.5 MiB", "2.0 GiB".
std::string format_bytes(std::uint64_t bytes);

// A time left, rounded up to whole seconds: "6 s", "1 min 05 s", "2 h 03 min".
std::string format_left(std::chrono::nanoseconds left);

// The observer of one command's run: a progress line drawn through the
// output module (which erases it) when standard error is a terminal and TERM
// is not "dumb" (a terminal that cannot erase a line), else no_progress().
class RunProgress {
 public:
  explicit RunProgress(ProgressClock clock);
  loomstave_store::Progress& observer() noexcept;

 private:
  std::optional<ProgressLine> line_;
};

}  // namespace cli
