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
#include <chrono>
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
#include "store/dump/finding.hpp"
#include "store/dump/manifest_text.hpp"
#include "store/logging.hpp"
#include "store/parallel/budget.hpp"
#include "store/parallel/ordered.hpp"
#include "store/parallel/pool.hpp"
#include "store/revs/counted.hpp"
#include "store/revs/revs.hpp"
#include "store/storage/layout.hpp"

namespace loomstave_store::dump {

namespace {

using Opened = Container<AnyStorage>;

constexpr std::string_view kTarget = "loomstave_store::verify";

// A rev fault as a diagnostic: its text alone, with no source.
Report rev_report(const revs::RevFault& fault) { return Report{fault.display(), std::nullopt, {}, {}}; }

// How far past the next rev to be committed the threads may start revs. A
// result is a few words, so the window is wide: a thread held up on one rev
// (a large one, or a thread the system runs late) holds no one else up.
std::size_t window(std::size_t threads) { return 16 * threads; }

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

// The verdict on each piece of artwork, reached once per run: the first rev
// to place a piece hashes it as it streams, and every later one (on any
// thread) is given the same verdict. A verdict of starvation is not kept, so
// that a run on fewer threads asks again.
class ArtworkVerdicts {
 public:
  explicit ArtworkVerdicts(const AssetSource& source) : source_(&source) {}

  // The pieces looked at so far.
  [[nodiscard]] std::size_t size() {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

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
// against its address (an embedded piece is taken as it is): the first
// fault, or with `all` every one.
std::vector<revs::RevFault> placed(const loomstave_doc::Document& document, ArtworkVerdicts& verdicts, bool all) {
  std::vector<revs::RevFault> faults;
  for (const auto& hash : document.referenced_assets()) {
    if (document.assets().contains(hash)) continue;
    auto verdict = verdicts.check(hash);
    if (!verdict) {
      faults.push_back(revs::RevFault{revs::Placement{std::move(verdict.error())}});
      if (!all) break;
    }
  }
  return faults;
}

// What one thread keeps from rev to rev in the read pass: its seat in the
// budget and a decoder whose buffer is counted there (declared after the
// seat, so it lets its buffer go first).
struct Reader {
  explicit Reader(parallel::Budget& budget) : holder(budget) { inflater.share(&holder); }

  parallel::Budget::Holder holder;
  revs::Inflater inflater;
};

// One rev's outcome in a pass: its faults (at most one unless the pass goes
// on past faults), and the bytes its files gave, for the progress.
struct Checked {
  std::vector<revs::RevFault> faults;
  std::uint64_t bytes = 0;
};

// A fault that says the process ran out of something, among a rev's.
const IoError* exhaustion(const std::vector<revs::RevFault>& faults) {
  for (const auto& fault : faults) {
    if (const IoError* cause = exhaustion(fault)) return cause;
  }
  return nullptr;
}

// Which results of a pass mean starvation, and the last cause seen.
class Starvation {
 public:
  bool operator()(const Checked& checked) {
    const IoError* cause = exhaustion(checked.faults);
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

// Reads rev `rev` back as a document and checks its artwork, on `reader`,
// as the budget's item `i`. A fault (when the pass ends at its first) is
// made known before the item ends, so that no rev after it starts decoding
// into the room it leaves.
Checked read_one(revs::Backing& revs, ArtworkVerdicts& verdicts, revs::Rev rev, std::size_t i, Reader& reader,
                 FirstFault& first, parallel::Budget& budget, bool all) {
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
      checked.faults.push_back(std::move(document.error()));
    } else if (all || !first.past(i)) {
      checked.faults = placed(*document, verdicts, all);
    }
    if (!all && !checked.faults.empty() && exhaustion(checked.faults) == nullptr) {
      first.met(i);
      budget.cancel_after(i);
    }
  }
  checked.bytes = counted.take();
  return checked;
}

// A rev's faults in a pass, by its index in the rows.
using Found = std::vector<std::pair<std::size_t, revs::RevFault>>;

// The stamp pass: each rev file's BLAKE3 against its row's `hash`. Its
// first fault, or with `all` every one; an error when it starved on one
// thread.
// How a pass commits a rev's outcome, in rev order: its progress, its bytes,
// its faults; whether the pass goes on (past a fault only with `all`).
struct Commit {
  Progress& progress;
  std::uint64_t& bytes;
  Found& found;
  const std::size_t& from;  // where the current run of the pass started
  bool all;

  bool operator()(std::size_t k, Checked&& checked) const {
    progress.rev_done(checked.bytes);
    bytes += checked.bytes;
    for (auto& fault : checked.faults) found.emplace_back(from + k, std::move(fault));
    return all || checked.faults.empty();
  }
};

// `threads` run the revs; a large rev file is hashed on up to `wide` threads
// of its own (all the engine may use, whatever the number of revs).
IoResult<Found> stamp_pass(revs::Backing& revs, const std::vector<Row>& rows, std::size_t threads, std::size_t wide,
                           bool all, Progress& progress) {
  Found found;
  Starvation starvation;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  progress.begin_pass("stamps", rows.size());
  for (std::size_t from = 0;;) {
    FirstFault first;
    const parallel::Ran ran = parallel::ordered(
        rows.size() - from, threads, window(threads),
        [&](std::size_t k) {
          const std::size_t i = from + k;
          Checked checked;
          if (!all && first.past(i)) return checked;
          // Once a rev before this one has failed, this one's bytes no
          // longer matter: a huge file stops being read.
          const std::function<bool()> stop = [&first, i, all] { return !all && first.past(i); };
          auto stamp = revs::stamp_wide(revs, rows[i].rev, wide, stop);
          std::optional<revs::RevFault> fault;
          if (!stamp) {
            fault = std::move(stamp.error());
          } else {
            checked.bytes = stamp->bytes;
            if (stamp->digest != rows[i].hash)
              fault = revs::RevFault{revs::Mismatched{rows[i].rev, stamp->digest, rows[i].hash}};
          }
          if (fault) {
            if (!all && exhaustion(*fault) == nullptr) first.met(i);
            checked.faults.push_back(std::move(*fault));
          }
          return checked;
        },
        Commit{progress, bytes, found, from, all}, starvation);
    if (!ran.starved) {
      logging::debug(kTarget, "stamp pass: {} revs on {} threads, {} bytes hashed, {} faults, in {:.1f} ms",
                     rows.size(), threads, bytes, found.size(), logging::millis_since(start));
      return found;
    }
    logging::debug(kTarget, "stamp pass: rev {} could not have its memory or descriptors; on one thread from there",
                   rows[from + *ran.starved].rev);
    if (threads <= 1) return std::unexpected(starvation.error());
    from += *ran.starved;
    threads = 1;
    wide = 1;
  }
}

// The read pass: each rev read back as a document, its artwork checked (with
// `all`, the revs whose stamp failed are not read again). Its first fault,
// or with `all` every one; an error when it starved on one thread.
IoResult<Found> read_pass(revs::Backing& revs, const AssetSource& artwork, const std::vector<Row>& rows,
                          const std::vector<bool>& skip, std::size_t threads, bool all, Progress& progress) {
  Found found;
  Starvation starvation;
  ArtworkVerdicts verdicts(artwork);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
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
          if ((!all && first.past(k)) || skip[from + k]) return Checked{};
          auto reader = readers.lend();
          return read_one(revs, verdicts, rows[from + k].rev, k, *reader, first, budget, all);
        },
        Commit{progress, bytes, found, from, all}, starvation);
    if (!ran.starved) {
      logging::debug(kTarget,
                     "read pass: {} revs on {} threads, {} bytes of rev files read, {} pieces of artwork checked, {} "
                     "faults, in {:.1f} ms",
                     rows.size(), threads, bytes, verdicts.size(), found.size(), logging::millis_since(start));
      return found;
    }
    logging::debug(kTarget, "read pass: rev {} could not have its memory or descriptors; on one thread from there",
                   rows[from + *ran.starved].rev);
    if (threads <= 1) return std::unexpected(starvation.error());
    from += *ran.starved;
    threads = 1;
  }
}

// A rev's fault as a finding; `rev` is the rev it was met at (an artwork
// fault names only the artwork).
std::string tally(std::size_t faults, std::size_t revs) {
  return fmt::format("{} fault{} in {} rev{}", faults, faults == 1 ? "" : "s", revs, revs == 1 ? "" : "s");
}

IoResult<Verification> verify_container(AnyStorage storage, Progress& progress, const VerifyOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto walked = walk(storage);
  if (!walked) {
    IoError error = std::move(walked.error());
    return std::unexpected(error.exhausted() ? IoError::run_exhausted(error) : std::move(error));
  }
  logging::debug(kTarget, "manifest: {} bytes, {} lines, {} rows verified, in {:.1f} ms", walked->text.size(),
                 line_count(walked->text), walked->scan.verified.size(), logging::millis_since(start));
  Verification result;
  result.name = std::move(walked->name);
  const std::string& name = result.name;
  result.lines = line_count(walked->text);
  result.rows_verified = walked->scan.verified.size();
  const Scan::End end = std::move(walked->scan.end);
  result.end = std::holds_alternative<Scan::Clean>(end)  ? Verification::End::Clean
               : std::holds_alternative<Scan::Torn>(end) ? Verification::End::Unfinished
                                                         : Verification::End::Break;
  // The digests of the rows, for a prefix to be looked for among.
  bool prefix_met = !options.expect_prefix || *options.expect_prefix == genesis();
  if (!prefix_met) {
    for (const Verified& row : walked->scan.verified) {
      if (row.digest == *options.expect_prefix) prefix_met = true;
    }
  }
  const History folded = manifest::history(std::move(walked->scan.verified));
  // The walk's report takes the text over: it is the report's source, and
  // nothing below needs it.
  std::optional<Report> walk_report = ended(name, std::move(walked->text), end);
  const bool broke = result.end == Verification::End::Break;

  Listing& listing = result.listing;
  std::optional<Finding> walk_fault;
  if (result.end != Verification::End::Clean) walk_fault = manifest_finding(name, end);
  if (broke) {
    listing.lines.push_back(
        fmt::format("{}: {} of {} rows verified before the break", name, result.rows_verified, result.lines));
    if (!options.all) {
      result.faults.push_back(std::move(*walk_fault));
      listing.report = std::move(walk_report);
      return result;
    }
  } else {
    listing.lines.push_back(
        fmt::format("{}: {} of {} rows verified \u2014 every chain link", name, result.rows_verified, result.lines));
    listing.lines.push_back(fmt::format("head {}", folded.head.display()));
    result.head = folded.head;
    result.revs = folded.rows.size();
  }

  // The anchors: only a history that verifies has a head to meet them.
  std::vector<Finding> anchor_faults;
  if (!broke) {
    if (options.expect_head && folded.head != *options.expect_head) {
      anchor_faults.push_back(
          Finding{"head_mismatch", head_mismatch(folded.head, *options.expect_head), std::nullopt, name, {}, {}});
    }
    if (!prefix_met) {
      anchor_faults.push_back(
          Finding{"prefix_missing", prefix_missing(*options.expect_prefix), std::nullopt, name, {}, {}});
    }
  }

  auto opened = ready_now(Opened::opening_to_read(std::move(storage)));
  if (!opened) {
    return std::unexpected(IoError::not_a_container(opened.error().display()));
  }
  Opened& container = *opened;
  Revs<AnyStorage> revs = container.revs();
  const Artwork<AnyStorage> artwork = container.artwork();
  const std::vector<Row>& rows = folded.rows;
  // No more threads than revs: the count sizes the budget's seats and the
  // window, whatever was asked for.
  const std::size_t threads = std::clamp<std::size_t>(options.threads, 1, std::max<std::size_t>(rows.size(), 1));

  auto stamped = stamp_pass(revs, rows, threads, std::max<std::size_t>(options.threads, 1), options.all, progress);
  if (!stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  std::vector<bool> skip(rows.size(), false);
  if (options.all) {
    for (const auto& [index, fault] : *stamped) skip[index] = true;
  }
  auto read = read_pass(revs, artwork, rows, skip, threads, options.all, progress);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  const std::string rev_files = fmt::format("{} rev files hold the bytes their rows name", rows.size());

  if (!options.all) {
    if (!stamped->empty()) {
      listing.lines.push_back(stamped->front().second.display());
    } else {
      listing.lines.push_back(rev_files);
    }
    for (const Finding& anchor : anchor_faults) listing.lines.push_back(anchor.message);
    // The one fault reported: the stamp's, else the read's, else an anchor's,
    // else the walk's own.
    if (!stamped->empty()) {
      result.faults.push_back(rev_finding(stamped->front().second, revs, rows[stamped->front().first].rev));
      listing.report = rev_report(stamped->front().second);
    } else if (!read->empty()) {
      result.faults.push_back(rev_finding(read->front().second, revs, rows[read->front().first].rev));
      listing.report = rev_report(read->front().second);
    } else if (!anchor_faults.empty()) {
      result.faults.push_back(anchor_faults.front());
      listing.report = Report{anchor_faults.front().message, std::nullopt, {}, {}};
    } else {
      if (walk_fault) result.faults.push_back(std::move(*walk_fault));
      listing.report = std::move(walk_report);
    }
    result.revs_at_fault = result.faults.empty() || !result.faults.front().rev ? 0 : 1;
    return result;
  }

  // Every fault: the manifest's, the anchors', then each rev's in rev order
  // (its stamp's, or the faults of its document and artwork).
  Found by_rev = std::move(*stamped);
  for (auto& entry : *read) by_rev.push_back(std::move(entry));
  std::stable_sort(by_rev.begin(), by_rev.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const Finding& anchor : anchor_faults) listing.lines.push_back(anchor.message);
  for (const auto& [index, fault] : by_rev) {
    listing.lines.push_back(fmt::format("rev {}: {}", rows[index].rev, fault.display()));
  }
  if (std::none_of(skip.begin(), skip.end(), [](bool s) { return s; })) listing.lines.push_back(rev_files);
  if (walk_fault) result.faults.push_back(*walk_fault);
  for (const Finding& anchor : anchor_faults) result.faults.push_back(anchor);
  std::size_t last_index = static_cast<std::size_t>(-1);
  for (const auto& [index, fault] : by_rev) {
    result.faults.push_back(rev_finding(fault, revs, rows[index].rev));
    if (index != last_index) ++result.revs_at_fault;
    last_index = index;
  }
  listing.lines.push_back(tally(result.faults.size(), result.revs_at_fault));
  // The report is the first fault's, as without `all`.
  const revs::RevFault* stamp_fault = nullptr;
  for (const auto& [index, fault] : by_rev) {
    if (skip[index]) {
      stamp_fault = &fault;
      break;
    }
  }
  const revs::RevFault* read_fault = nullptr;
  for (const auto& [index, fault] : by_rev) {
    if (!skip[index]) {
      read_fault = &fault;
      break;
    }
  }
  if (stamp_fault != nullptr) {
    listing.report = rev_report(*stamp_fault);
  } else if (read_fault != nullptr) {
    listing.report = rev_report(*read_fault);
  } else if (!anchor_faults.empty()) {
    listing.report = Report{anchor_faults.front().message, std::nullopt, {}, {}};
  } else {
    listing.report = std::move(walk_report);
  }
  return result;
}

}  // namespace

std::string head_mismatch(const Digest& head, const Digest& expected) {
  return fmt::format("head {} is not the expected {}", head.display(), expected.display());
}

std::string prefix_missing(const Digest& expected) {
  return fmt::format("no row of the history has the digest {}", expected.display());
}

IoResult<Verification> check(AnyStorage storage, Progress& progress, const VerifyOptions& options) {
  try {
    return verify_container(std::move(storage), progress, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::out_of_memory());
  }
}

IoResult<Listing> verify(AnyStorage storage, Progress& progress, const VerifyOptions& options) {
  auto checked = check(std::move(storage), progress, options);
  if (!checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(checked->listing);
}

}  // namespace loomstave_store::dump
