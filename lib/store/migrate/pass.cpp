#include "store/migrate/pass.hpp"

#include <zstd.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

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
    : limit_(limit),
      budget_(limit + 1, slack, std::max<std::size_t>(threads, 1)),
      workers_([this] { return std::make_unique<Worker>(budget_, limit_); }) {}

namespace {

MigrationFailure fail(auto alternative) { return MigrationFailure{std::move(alternative)}; }

// The error of a rev whose content was not decoded because the pass was
// stopped meanwhile. It is never reported: only a failure stops the pass,
// and that failure, at an earlier rev, is the one reported.
constexpr std::string_view kStopped = "the migration stopped before this rev was decoded";

}  // namespace

Prepared prepare(AnyStorage& storage, Crew& crew, std::size_t item, Rev rev) {
  using Failure = MigrationFailure;
  Crew::Loan worker = crew.lend();
  worker->begin(item);
  struct End {
    Worker& worker;
    ~End() { worker.end(); }
  } end{*worker};

  IoResult<std::optional<Bytes>> old = ready_now(storage.read(Entry(zstd_entry(rev))));
  if (!old) {
    return fail(Failure::Unwritten{rev, std::move(old.error())});
  }
  if (!*old) {
    // No zstd copy: the gzip copy stays, stamped as it streams.
    loomstave_doc::Blake3 hasher;
    std::uint64_t size = 0;
    IoResult<bool> streamed = ready_now(storage.stream(Entry(layout::gzip_rev(rev)), [&](ByteView block) {
      hasher.update(block);
      size += block.size();
    }));
    if (!streamed) {
      return fail(Failure::Unwritten{rev, std::move(streamed.error())});
    }
    if (!*streamed) {
      return fail(Failure::Missing{rev});
    }
    return Stamped{Digest{hasher.finalize()}, size};
  }
  const std::uint64_t size = (*old)->size();
  std::optional<IoResult<ByteView>> content = worker->decode(**old);
  if (!content) {
    return fail(Failure::Unwritten{rev, IoError::other(std::string(kStopped))});
  }
  if (!*content) {
    return fail(Failure::NotZstd{rev, std::move(content->error())});
  }
  Bytes{}.swap(**old);  // the zstd copy is no longer needed
  IoResult<Bytes> packed = worker->pack(**content);
  if (!packed) {
    return fail(Failure::Unwritten{rev, std::move(packed.error())});
  }
  const Digest stamp = Digest::of(*packed);
  return Packed{std::move(*packed), stamp, size};
}

const IoError* exhaustion(const MigrationFailure& failure) noexcept {
  const IoError* error = nullptr;
  if (const auto* unwritten = std::get_if<MigrationFailure::Unwritten>(&failure.reason)) {
    error = &unwritten->error;
  } else if (const auto* not_zstd = std::get_if<MigrationFailure::NotZstd>(&failure.reason)) {
    error = &not_zstd->error;
  }
  return error != nullptr && error->exhausted() ? error : nullptr;
}

}  // namespace loomstave_store::migrate::detail
