// The engine of `verify`: the manifest walk of the log, then every rev the log
// created checked twice over, first its stamp, then its document and the
// artwork the document places.
//
// Each pass over the revs runs on the engine's threads and commits its
// results on the calling thread in rev order, so the fault it reports is the
// one a single thread going rev by rev meets first, whichever thread met it;
// the revs after a fault are left off as soon as any thread meets it, since
// the pass ends there or earlier. The reads share one budget for
// decompressed content: every thread together holds no more than one rev
// may, plus a little.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "store/dump/dump.hpp"
#include "store/parallel/budget.hpp"
#include "store/parallel/parallel.hpp"
#include "store/revs/container.hpp"
#include "store/revs/counted.hpp"
#include "store/revs/revs.hpp"

namespace loomstave_store::dump {

namespace {

// A rev fault as a diagnostic: its text alone, with no source.
Report rev_report(const revs::RevFault& fault) { return Report{fault.display(), std::nullopt, {}, {}}; }

// What the decompressed content of every thread together may pass the one
// rev's bound by.
constexpr std::size_t kSlack = std::size_t{64} << 20;

// How far past the next rev to be committed the threads may start revs. A
// result is a few words, so the window is wide: a thread held up on one rev
// (a large one, or a thread the system runs late) holds no one else up.
std::size_t window(std::size_t threads) { return 16 * threads; }

// One rev's outcome in a pass: its fault, if any, and the bytes its files
// gave, for the progress.
struct Checked {
  std::optional<revs::RevFault> fault;
  std::uint64_t bytes = 0;
};

// The lowest rev index at which a pass has met a fault so far, on any
// thread. The pass ends at its first fault in rev order, which is at this
// index or before it, so the revs after it need not be looked at at all.
class FirstFault {
 public:
  void met(std::size_t i) noexcept {
    std::size_t at = at_.load(std::memory_order_relaxed);
    while (i < at && !at_.compare_exchange_weak(at, i, std::memory_order_relaxed)) {
    }
  }
  [[nodiscard]] bool past(std::size_t i) const noexcept { return i > at_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> at_{static_cast<std::size_t>(-1)};
};

// A rev view through which the stamp of rev index `i` stops being fed the
// file once the pass has met a fault before it: a huge file's stamp then
// costs its reads, not its hashing too. The stamp it gives is wrong, and
// dropped with every result past the fault.
class Stopping final : public revs::Backing {
 public:
  Stopping(revs::Backing& backing, const FirstFault& fault, std::size_t i) noexcept
      : backing_(&backing), fault_(&fault), i_(i) {}

  IoResult<void> put(revs::Rev rev, ByteView bytes) override { return backing_->put(rev, bytes); }
  IoResult<std::optional<Bytes>> get(revs::Rev rev) override { return backing_->get(rev); }
  IoResult<std::optional<Bytes>> get(revs::Rev rev, const ReadLimit& limit) override {
    return backing_->get(rev, limit);
  }
  IoResult<bool> stream(revs::Rev rev, const Sink& sink) override {
    return backing_->stream(rev, [this, &sink](ByteView block) {
      if (!fault_->past(i_)) sink(block);
    });
  }
  [[nodiscard]] std::string names(revs::Rev rev) const override { return backing_->names(rev); }

 private:
  revs::Backing* backing_;
  const FirstFault* fault_;
  std::size_t i_;
};

// What one thread keeps from rev to rev in the read pass: its seat in the
// budget and a decoder whose buffer is counted there (declared after the
// seat, so it lets its buffer go first).
struct Reader {
  explicit Reader(parallel::Budget& budget) : holder(budget) { inflater.share(&holder); }

  parallel::Budget::Holder holder;
  revs::Inflater inflater;
};

// The readers not in use; at most one per thread is ever made, as no more
// revs run at once than there are threads.
class Readers {
 public:
  explicit Readers(parallel::Budget& budget) : budget_(&budget) {}

  std::unique_ptr<Reader> take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        std::unique_ptr<Reader> reader = std::move(spare_.back());
        spare_.pop_back();
        return reader;
      }
    }
    return std::make_unique<Reader>(*budget_);
  }
  void give(std::unique_ptr<Reader> reader) {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(reader));
  }

 private:
  parallel::Budget* budget_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Reader>> spare_;
};

// Reads rev `rev` back as a document with its artwork, on `reader`, as the
// budget's item `i`. A fault is made known before the item ends, so that
// no rev after it starts decoding into the room it leaves.
Checked read_one(revs::Backing& revs, const AssetSource& artwork, revs::Rev rev, std::size_t i, Reader& reader,
                 FirstFault& first, parallel::Budget& budget) {
  revs::Counted counted(revs);
  Checked checked;
  reader.holder.begin(i);
  auto document = revs::read(counted, rev, reader.inflater);
  // The decoded content is no longer needed once the document is read.
  reader.inflater.trim();
  if (!document) {
    checked.fault = std::move(document.error());
  } else if (!first.past(i)) {
    auto whole = revs::attached(std::move(*document), artwork);
    if (!whole) {
      checked.fault = std::move(whole.error());
    }
  }
  if (checked.fault) {
    first.met(i);
    budget.cancel_after(i);
  }
  reader.holder.end();
  checked.bytes = counted.take();
  return checked;
}

}  // namespace

IoResult<Listing> verify(Native storage, Progress& progress) {
  return verify(std::move(storage), progress, parallel::default_threads());
}

IoResult<Listing> verify(Native storage, Progress& progress, std::size_t threads) {
  auto walked = walk(storage);
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  const std::string name = std::move(walked->name);
  const std::size_t total = line_count(walked->text);
  const std::size_t verified = walked->scan.verified.size();
  const Scan::End end = std::move(walked->scan.end);
  const History folded = manifest::history(std::move(walked->scan.verified));
  // The walk's report takes the text over: it is the report's source, and
  // nothing below needs it.
  std::optional<Report> walk_report = ended(name, std::move(walked->text), end);

  Listing listing;
  if (std::holds_alternative<Scan::Break>(end)) {
    listing.lines.push_back(fmt::format("{}: {} of {} rows verified before the break", name, verified, total));
    listing.report = std::move(walk_report);
    return listing;
  }
  listing.lines.push_back(fmt::format("{}: {} of {} rows verified \u2014 every chain link", name, verified, total));
  listing.lines.push_back(fmt::format("head {}", folded.head.display()));

  auto opened = ready_now(Container<Native>::opening_to_read(std::move(storage)));
  if (!opened) {
    return std::unexpected(IoError::other(opened.error().display()));
  }
  Container<Native>& container = *opened;
  Revs<Native> revs = container.revs();
  const Artwork<Native> artwork = container.artwork();
  const std::vector<Row>& rows = folded.rows;
  // No more threads than revs: the count sizes the budget's seats and the
  // window, whatever LOOMSTAVE_THREADS asked for.
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(rows.size(), 1));

  // The stamps. The directory backend is read through plain system calls,
  // so its views are safe to share between threads.
  std::optional<revs::RevFault> witness_fault;
  {
    FirstFault first;
    progress.begin_pass("stamps", rows.size());
    parallel::ordered(
        rows.size(), threads, window(threads),
        [&](std::size_t i) {
          Checked checked;
          if (first.past(i)) return checked;
          Stopping stopping(revs, first, i);
          revs::Counted counted(stopping);
          auto witnessed = revs::witnessed(counted, rows[i].rev, rows[i].hash);
          if (!witnessed) {
            first.met(i);
            checked.fault = std::move(witnessed.error());
          }
          checked.bytes = counted.take();
          return checked;
        },
        [&](std::size_t, Checked&& checked) {
          if (checked.fault) {
            listing.lines.push_back(checked.fault->display());
            witness_fault = std::move(checked.fault);
            return false;
          }
          progress.rev_done(checked.bytes);
          return true;
        });
  }
  if (!witness_fault) {
    listing.lines.push_back(fmt::format("{} rev files hold the bytes their rows name", rows.size()));
  }

  // The documents. Each thread's decoder keeps its buffer for the next rev
  // as far as the budget lets it; each document is dropped before the
  // thread takes its next rev.
  std::optional<revs::RevFault> read_fault;
  {
    FirstFault first;
    parallel::Budget budget(revs::kMaxContent, kSlack, threads);
    Readers readers(budget);
    progress.begin_pass("reads", rows.size());
    parallel::ordered(
        rows.size(), threads, window(threads),
        [&](std::size_t i) {
          if (first.past(i)) return Checked{};
          std::unique_ptr<Reader> reader = readers.take();
          Checked checked = read_one(revs, artwork, rows[i].rev, i, *reader, first, budget);
          readers.give(std::move(reader));
          return checked;
        },
        [&](std::size_t, Checked&& checked) {
          if (checked.fault) {
            read_fault = std::move(checked.fault);
            return false;
          }
          progress.rev_done(checked.bytes);
          return true;
        });
  }

  if (witness_fault) {
    listing.report = rev_report(*witness_fault);
  } else if (read_fault) {
    listing.report = rev_report(*read_fault);
  } else {
    listing.report = std::move(walk_report);
  }
  return listing;
}

}  // namespace loomstave_store::dump
