// What a long engine run tells an observer as it goes: each pass it makes
// over the revs, and each rev of the pass that is finished. The store says
// nothing about whether or how that is shown (the command line draws it on a
// terminal); an engine given no observer tells no_progress(), which ignores
// it all. An engine calls its observer only from the thread that called the
// engine (an engine that works on several threads reports as it commits), so
// an observer needs no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace loomstave_store {

class Progress {
 public:
  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  virtual ~Progress() = default;

  // A pass over `revs` revs begins; `name` says what it does to each (e.g.
  // "stamps", "reads", "revs"). A pass may stop short when the engine stops.
  virtual void begin_pass(std::string_view name, std::size_t revs) = 0;
  // One more rev of the pass is finished; `bytes` of its files were read.
  virtual void rev_done(std::uint64_t bytes) = 0;
};

// The observer that ignores everything.
Progress& no_progress();

}  // namespace loomstave_store
