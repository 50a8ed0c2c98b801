#include "store/migrate/pass.hpp"

#include <zstd.h>

#include <algorithm>
#include <cassert>
#include <limits>

namespace loomstave_store::migrate::detail {

namespace {

// A first bound for a stream that does not declare its content: JSON rarely
// shrinks more than sixteenfold, and a trial of at most an eighth of the
// slack leaves room for others in what the revs after the earliest share.
constexpr std::size_t kTrialRatio = 16;
constexpr std::size_t kLeastTrial = std::size_t{256} << 10;

std::size_t trial_for(std::size_t stream, std::size_t slack) {
  const std::size_t guess = stream > kLeastTrial / kTrialRatio ? stream * kTrialRatio : kLeastTrial;
  return std::min(guess, slack / 8);
}

}  // namespace

Frames frames_of(loomstave_doc::ByteView stream) noexcept {
  Frames frames;
  std::size_t total = 0;
  bool known = true;
  const std::uint8_t* at = stream.data();
  std::size_t left = stream.size();
  while (left > 0) {
    const unsigned long long content = ZSTD_getFrameContentSize(at, left);  // 0 for a skippable frame
    const std::size_t length = ZSTD_findFrameCompressedSize(at, left);
    if (content == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(length) != 0U || length == 0 || length > left) {
      return Frames{frames.count, std::nullopt};
    }
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content > std::numeric_limits<std::size_t>::max() - total) {
      known = false;
    } else {
      total += static_cast<std::size_t>(content);
    }
    ++frames.count;
    at += length;
    left -= length;
  }
  if (known) {
    frames.content = total;
  }
  return frames;
}

Worker::Worker(parallel::Budget& budget, std::size_t limit)
    : holder_(budget), limit_(limit), slack_(budget.slack()), decoder_(limit) {}

Worker::~Worker() = default;

void Worker::begin(std::size_t item) { holder_.begin(item); }

void Worker::end() {
  settle();
  holder_.end();
}

void Worker::settle() {
  trial_.reset();
  if (kept_ > holder_.keep()) {
    decoder_ = zstd::Decoder(limit_);
    kept_ = 0;
  }
  if (packer_.capacity() > holder_.keep()) {
    packer_.trim();
  }
  (void)holder_.hold(kept_);  // less than is held: never refused
}

std::optional<IoResult<loomstave_doc::ByteView>> Worker::decode(loomstave_doc::ByteView stream) {
  using Content = IoResult<loomstave_doc::ByteView>;
  trial_.reset();
  (void)holder_.hold(kept_);
  const Frames frames = frames_of(stream);

  // One frame that declares its content: the kept decoder's buffer becomes
  // that and one byte more, once (a frame that declares more than the limit
  // is refused before anything is taken).
  if (frames.count == 1 && frames.content) {
    if (*frames.content <= limit_) {
      const std::size_t need = std::max(kept_, *frames.content + 1);
      if (!holder_.hold(need)) {
        return std::nullopt;
      }
      kept_ = need;
    }
    return Content(decoder_.decode(stream));
  }

  // Otherwise a decoder of its own with a smaller bound is tried first: the
  // declared total of several frames, or a guess from the stream's size.
  // Its buffer never passes that bound and one byte.
  const std::size_t bound = limit_ + 1;
  const std::size_t trial = frames.content ? *frames.content : trial_for(stream.size(), slack_);
  if (trial < limit_ && kept_ + trial + 1 <= bound) {
    if (!holder_.hold(kept_ + trial + 1)) {
      return std::nullopt;
    }
    trial_.emplace(trial);
    Content content = trial_->decode(stream);
    if (content) {
      return content;
    }
    trial_.reset();
    (void)holder_.hold(kept_);
  }

  // The content passes the trial's bound, or the stream is not sound: the
  // kept decoder takes it with the whole bound, which only the earliest rev
  // in flight may hold, and gives its own verdict.
  if (!holder_.hold(bound)) {
    return std::nullopt;
  }
  kept_ = bound;
  return Content(decoder_.decode(stream));
}

Crew::Crew(std::size_t threads, std::size_t limit, std::size_t slack)
    : threads_(std::max<std::size_t>(threads, 1)), limit_(limit), budget_(limit + 1, slack, threads_) {
  workers_.reserve(threads_);
  idle_.reserve(threads_);
}

Crew::~Crew() = default;

Crew::Loan Crew::lend() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) {
    assert(workers_.size() < threads_);
    workers_.push_back(std::make_unique<Worker>(budget_, limit_));
    return Loan(*this, *workers_.back());
  }
  Worker* worker = idle_.back();
  idle_.pop_back();
  return Loan(*this, *worker);
}

void Crew::give_back(Worker& worker) {
  std::lock_guard lock(mutex_);
  idle_.push_back(&worker);
}

}  // namespace loomstave_store::migrate::detail
