// Each pass over the revs runs on the engine's threads and commits its
// results on the calling thread in rev order, so the fault it reports is the
// one a single thread going rev by rev meets first, whichever thread met it;
// the revs after a fault are left off as soon as any thread meets it, since
// the pass ends there or earlier. The reads share one budget for
// decompressed content: every thread together holds no more than one rev
// may, plus a little. Artwork is hashed as it streams, never held, and each
// piece once per run however many revs place it.
//
// A rev that cannot have the memory or descriptors it needs (the system's
// verdict, not the rev's) makes the pass go on from it on one thread; on one
// thread it is an error of the run.
#include "store/verify/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/container/container.hpp"
#include "store/dump/manifest_text.hpp"
#include "store/parallel/budget.hpp"
#include "store/parallel/ordered.hpp"
#include "store/parallel/pool.hpp"
#include "store/revs/counted.hpp"
#include "store/revs/revs.hpp"
#include "store/storage/layout.hpp"

namespace loomstave_store::dump {

namespace {

using Opened = Container<AnyStorage>;

// A rev fault as a diagnostic: its text alone, with no source.
Report rev_report(const revs::RevFault& fault) { return Report{fault.display(), std::nullopt, {}, {}}; }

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

// The error in a fault that says the process ran out of something, if any.
const IoError* exhaustion(const revs::RevFault& fault) {
  if (const auto* unread = std::get_if<revs::Unread>(&fault.v)) {
    return unread->error.exhausted() ? &unread->error : nullptr;
  }
  if (const auto* placement = std::get_if<revs::Placement>(&fault.v)) {
    if (const auto* unreadable = std::get_if<assets::Unreadable>(&placement->fault.problem)) {
      return unreadable->error.exhausted() ? &unreadable->error : nullptr;
    }
  }
  return nullptr;
}

// Which results of a pass mean starvation, and the last cause seen.
class Starvation {
 public:
  bool operator()(const Checked& checked) {
    if (!checked.fault) return false;
    const IoError* cause = exhaustion(*checked.fault);
    if (cause == nullptr) return false;
    std::lock_guard lock(mutex_);
    cause_ = *cause;
    return true;
  }
  // The error of a run that starved on one thread.
  [[nodiscard]] IoError error() {
    std::lock_guard lock(mutex_);
    return cause_ ? IoError::run_exhausted(*cause_) : IoError::out_of_memory();
  }

 private:
  std::mutex mutex_;
  std::optional<IoError> cause_;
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

// The verdict on each piece of artwork, reached once per run: the first rev
// to place a piece hashes it as it streams, and every later one (on any
// thread) is given the same verdict. A verdict of starvation is not kept, so
// that a run on fewer threads asks again.
class ArtworkVerdicts {
 public:
  explicit ArtworkVerdicts(const AssetSource& source) : source_(&source) {}

  std::expected<void, ArtworkFault> check(const assets::AssetHash& hash) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mutex_);
      std::shared_ptr<Slot>& found = slots_[hash];
      if (!found) found = std::make_shared<Slot>();
      slot = found;
    }
    std::lock_guard lock(slot->mutex);
    if (!slot->verdict) {
      auto verdict = assets::witness(*source_, hash);
      const auto* unreadable = verdict ? nullptr : std::get_if<assets::Unreadable>(&verdict.error().problem);
      if (unreadable != nullptr && unreadable->error.exhausted()) return verdict;
      slot->verdict = std::move(verdict);
    }
    return *slot->verdict;
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<std::expected<void, ArtworkFault>> verdict;
  };
  const AssetSource* source_;
  std::mutex mutex_;
  std::map<assets::AssetHash, std::shared_ptr<Slot>> slots_;
};

// Every piece of artwork the document places that it does not embed, checked
// against its address (an embedded piece is taken as it is).
std::expected<void, revs::RevFault> placed(const loomstave_doc::Document& document, ArtworkVerdicts& verdicts) {
  for (const auto& hash : document.referenced_assets()) {
    if (document.assets().contains(hash)) continue;
    auto verdict = verdicts.check(hash);
    if (!verdict) return std::unexpected(revs::RevFault{revs::Placement{std::move(verdict.error())}});
  }
  return {};
}

// What one thread keeps from rev to rev in the read pass: its seat in the
// budget and a decoder whose buffer is counted there (declared after the
// seat, so it lets its buffer go first).
struct Reader {
  explicit Reader(parallel::Budget& budget) : holder(budget) { inflater.share(&holder); }

  parallel::Budget::Holder holder;
  revs::Inflater inflater;
};

// Reads rev `rev` back as a document and checks its artwork, on `reader`,
// as the budget's item `i`. A fault is made known before the item ends, so
// that no rev after it starts decoding into the room it leaves.
Checked read_one(revs::Backing& revs, ArtworkVerdicts& verdicts, revs::Rev rev, std::size_t i, Reader& reader,
                 FirstFault& first, parallel::Budget& budget) {
  revs::Counted counted(revs);
  Checked checked;
  reader.holder.begin(i);
  struct End {
    Reader& reader;
    ~End() {
      // The decoded content is no longer needed once the document is read.
      reader.inflater.trim();
      reader.holder.end();
    }
  };
  {
    End end{reader};
    auto document = revs::read(counted, rev, reader.inflater);
    reader.inflater.trim();
    if (!document) {
      checked.fault = std::move(document.error());
    } else if (!first.past(i)) {
      auto whole = placed(*document, verdicts);
      if (!whole) {
        checked.fault = std::move(whole.error());
      }
    }
    if (checked.fault && exhaustion(*checked.fault) == nullptr) {
      first.met(i);
      budget.cancel_after(i);
    }
  }
  checked.bytes = counted.take();
  return checked;
}

// The stamp pass: each rev file's BLAKE3 against its row's `hash`. Its first
// fault, if any; an error when it starved on one thread.
IoResult<std::optional<revs::RevFault>> stamp_pass(revs::Backing& revs, const std::vector<Row>& rows,
                                                   std::size_t threads, Progress& progress, Listing& listing) {
  std::optional<revs::RevFault> fault;
  Starvation starvation;
  progress.begin_pass("stamps", rows.size());
  for (std::size_t from = 0;;) {
    FirstFault first;
    const parallel::Ran ran = parallel::ordered(
        rows.size() - from, threads, window(threads),
        [&](std::size_t k) {
          const std::size_t i = from + k;
          Checked checked;
          if (first.past(i)) return checked;
          Stopping stopping(revs, first, i);
          revs::Counted counted(stopping);
          auto witnessed = revs::witnessed(counted, rows[i].rev, rows[i].hash);
          if (!witnessed) {
            if (exhaustion(witnessed.error()) == nullptr) first.met(i);
            checked.fault = std::move(witnessed.error());
          }
          checked.bytes = counted.take();
          return checked;
        },
        [&](std::size_t, Checked&& checked) {
          if (checked.fault) {
            listing.lines.push_back(checked.fault->display());
            fault = std::move(checked.fault);
            return false;
          }
          progress.rev_done(checked.bytes);
          return true;
        },
        starvation);
    if (!ran.starved) return fault;
    if (threads <= 1) return std::unexpected(starvation.error());
    from += *ran.starved;
    threads = 1;
  }
}

// The read pass: each rev read back as a document, its artwork checked. Its
// first fault, if any; an error when it starved on one thread.
IoResult<std::optional<revs::RevFault>> read_pass(revs::Backing& revs, const AssetSource& artwork,
                                                  const std::vector<Row>& rows, std::size_t threads,
                                                  Progress& progress) {
  std::optional<revs::RevFault> fault;
  Starvation starvation;
  ArtworkVerdicts verdicts(artwork);
  progress.begin_pass("reads", rows.size());
  for (std::size_t from = 0;;) {
    // Each thread's decoder keeps its buffer for the next rev as far as the
    // budget lets it; each document is dropped before the thread takes its
    // next rev. A run on fewer threads starts with a budget of its own.
    FirstFault first;
    parallel::Budget budget(layout::kMaxContent, layout::kSlack, threads);
    parallel::Pool<Reader> readers([&] { return std::make_unique<Reader>(budget); });
    const parallel::Ran ran = parallel::ordered(
        rows.size() - from, threads, window(threads),
        [&](std::size_t k) {
          // Within one run the budget's items, and the first fault, count
          // from where the run starts.
          if (first.past(k)) return Checked{};
          auto reader = readers.lend();
          return read_one(revs, verdicts, rows[from + k].rev, k, *reader, first, budget);
        },
        [&](std::size_t, Checked&& checked) {
          if (checked.fault) {
            fault = std::move(checked.fault);
            return false;
          }
          progress.rev_done(checked.bytes);
          return true;
        },
        starvation);
    if (!ran.starved) return fault;
    if (threads <= 1) return std::unexpected(starvation.error());
    from += *ran.starved;
    threads = 1;
  }
}

IoResult<Listing> verify_container(AnyStorage storage, Progress& progress, const VerifyOptions& options) {
  auto walked = walk(storage);
  if (!walked) {
    IoError error = std::move(walked.error());
    return std::unexpected(error.exhausted() ? IoError::run_exhausted(error) : std::move(error));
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

  auto opened = ready_now(Opened::opening_to_read(std::move(storage)));
  if (!opened) {
    return std::unexpected(IoError::other(opened.error().display()));
  }
  Opened& container = *opened;
  Revs<AnyStorage> revs = container.revs();
  const Artwork<AnyStorage> artwork = container.artwork();
  const std::vector<Row>& rows = folded.rows;
  // No more threads than revs: the count sizes the budget's seats and the
  // window, whatever was asked for.
  const std::size_t threads = std::clamp<std::size_t>(options.threads, 1, std::max<std::size_t>(rows.size(), 1));

  auto witness_fault = stamp_pass(revs, rows, threads, progress, listing);
  if (!witness_fault) {
    return std::unexpected(std::move(witness_fault.error()));
  }
  if (!*witness_fault) {
    listing.lines.push_back(fmt::format("{} rev files hold the bytes their rows name", rows.size()));
  }
  auto read_fault = read_pass(revs, artwork, rows, threads, progress);
  if (!read_fault) {
    return std::unexpected(std::move(read_fault.error()));
  }

  if (*witness_fault) {
    listing.report = rev_report(**witness_fault);
  } else if (*read_fault) {
    listing.report = rev_report(**read_fault);
  } else {
    listing.report = std::move(walk_report);
  }
  return listing;
}

}  // namespace

IoResult<Listing> verify(AnyStorage storage, Progress& progress, const VerifyOptions& options) {
  try {
    return verify_container(std::move(storage), progress, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::out_of_memory());
  }
}

}  // namespace loomstave_store::dump
