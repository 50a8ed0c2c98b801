// The manifest is walked as it is read; then one pass over the revs runs on
// the engine's threads, each rev file read once for both of its checks (its
// stamp, then the document its bytes hold), and commits its results on the
// calling thread in rev order, so the fault it reports is the one a single
// thread going rev by rev meets first, whichever thread met it: a stamp fault
// before any document's, as if every stamp were checked before any document
// is read. The revs after a fault are left off as soon as any thread meets
// it. The documents share one budget for decompressed content: every thread
// together holds no more than one rev may, plus a little. Artwork is hashed
// as it streams, never held, and each piece once per run however many revs
// place it.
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
#include <cstring>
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

// A row that creates a rev, as the passes over the revs need it: the rev and
// the stamp its row names.
struct RevRow {
  revs::Rev rev = 0;
  Digest hash;
};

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
    Slot* slot = nullptr;
    {
      std::lock_guard lock(mutex_);
      // A map's entries stay where they are as others are added.
      slot = &slots_.try_emplace(hash).first->second;
    }
    std::lock_guard lock(slot->mutex);
    if (!slot->checked) {
      auto verdict = assets::witness(*source_, hash);
      const auto* unreadable = verdict ? nullptr : std::get_if<assets::Unreadable>(&verdict.error().problem);
      if (unreadable != nullptr && unreadable->error.exhausted()) return verdict;
      slot->checked = true;
      if (!verdict) slot->fault = std::make_unique<ArtworkFault>(std::move(verdict.error()));
    }
    if (slot->fault) return std::unexpected(*slot->fault);
    return {};
  }

 private:
  // A piece's verdict: a sound piece costs its address and a lock, a faulty
  // one its fault too (a history may place tens of thousands of pieces).
  struct Slot {
    std::mutex mutex;
    bool checked = false;
    std::unique_ptr<ArtworkFault> fault;
  };
  const AssetSource* source_;
  std::mutex mutex_;
  std::map<assets::AssetHash, Slot> slots_;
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

// What one thread keeps from rev to rev: its seat in the budget, a decoder
// whose buffer is counted there (declared after the seat, so it lets its
// buffer go first), and the buffer rev files are read into.
struct Reader {
  explicit Reader(parallel::Budget& budget) : holder(budget) { inflater.share(&holder); }

  parallel::Budget::Holder holder;
  revs::Inflater inflater;
  loomstave_doc::Bytes stored;
};

// A rev file buffer larger than this is let go of after its rev: kept, one
// per thread, it would hold memory the budget does not count.
constexpr std::size_t kKeptStored = std::size_t{8} << 20;

// One rev's outcome: its faults (at most one unless the pass goes on past
// faults), whether they are its stamp's (then there is one, and the file was
// not decoded), and the bytes its files gave, for the progress.
struct Checked {
  std::vector<revs::RevFault> faults;
  bool stamp = false;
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

// A rev's faults, by its index in the rows: the stamps' and the documents'.
using Found = std::vector<std::pair<std::size_t, revs::RevFault>>;
struct Faults {
  Found stamps;
  Found reads;
};

// Where the pass stands on faults, across threads: the first stamp fault met
// so far ends the pass (without `all`), so no rev after it is looked at;
// after the first read fault the revs that follow are only stamped, since a
// stamp fault among them is still the one reported.
struct Firsts {
  FirstFault stamp;
  FirstFault read;
};

// The checks of rev `rows[i]` from one read of its file, on `reader`, as the
// budget's item `k`: its stamp against the row and, unless a rev before it
// has already failed, its document and artwork. Every item is begun and
// ended in the budget, checked or not, so that the budget's first item moves
// on past it. A fault that ends what follows (when the pass ends at its
// first) is made known before the item ends, so that no rev after it starts
// decoding into the room it leaves.
Checked check_one(revs::Backing& revs, ArtworkVerdicts& verdicts, const RevRow& row, std::size_t i, std::size_t k,
                  std::size_t wide, Reader& reader, Firsts& firsts, parallel::Budget& budget, bool all) {
  Checked checked;
  reader.holder.begin(k);
  struct End {
    Reader& reader;
    ~End() {
      // The decoded content is no longer needed once the document is read.
      reader.inflater.trim();
      if (reader.stored.size() > kKeptStored) loomstave_doc::Bytes{}.swap(reader.stored);
      reader.holder.end();
    }
  } end{reader};
  if (!all && firsts.stamp.past(i)) return checked;
  const auto ends = [&](FirstFault& first) {
    if (all || exhaustion(checked.faults) != nullptr) return;
    first.met(i);
    budget.cancel_after(k);
  };
  const bool decode = all || !firsts.read.past(i);
  // Once a rev before this one has failed its stamp, this one's bytes no
  // longer matter: a huge file stops being read.
  const std::function<bool()> stop = [&firsts, i, all] { return !all && firsts.stamp.past(i); };
  const std::uint64_t most = decode ? revs::max_stored(reader.inflater.limit()) : 0;
  auto examined = revs::examine(revs, row.rev, wide, most, reader.stored, stop);
  if (examined) checked.bytes = examined->stamp.bytes;
  if (!examined || examined->stamp.digest != row.hash) {
    checked.faults.push_back(examined ? revs::RevFault{revs::Mismatched{row.rev, examined->stamp.digest, row.hash}}
                                      : std::move(examined.error()));
    checked.stamp = true;
    ends(firsts.stamp);
    return checked;
  }
  if (!decode) return checked;
  // A file too large to be held whole, or hashed on several threads, is
  // read again here (or refused unread, past the bound).
  revs::Counted counted(revs);
  auto document = examined->stored ? revs::decode(row.rev, *examined->stored, reader.inflater)
                                   : revs::read(counted, row.rev, reader.inflater);
  checked.bytes += counted.take();
  reader.inflater.trim();
  if (!document) {
    checked.faults.push_back(std::move(document.error()));
  } else if (all || !firsts.read.past(i)) {
    checked.faults = placed(*document, verdicts, all);
  }
  if (!checked.faults.empty()) ends(firsts.read);
  return checked;
}

// How the pass commits a rev's outcome, in rev order: its progress, its
// bytes, its faults; whether the pass goes on (past a stamp fault only with
// `all`).
struct Commit {
  Progress& progress;
  std::uint64_t& bytes;
  Faults& found;
  const std::size_t& from;  // where the current run of the pass started
  bool all;

  bool operator()(std::size_t k, Checked&& checked) const {
    progress.rev_done(checked.bytes);
    bytes += checked.bytes;
    Found& into = checked.stamp ? found.stamps : found.reads;
    for (auto& fault : checked.faults) into.emplace_back(from + k, std::move(fault));
    return all || !checked.stamp;
  }
};

// The pass over the revs: each rev file read once, its BLAKE3 checked
// against its row's `hash`, then (while its bytes are at hand) decoded as a
// document whose artwork is checked. The first fault of each kind, or with
// `all` every one; an error when it starved on one thread. `threads` run
// the revs; a large rev file is hashed on up to `wide` threads of its own
// (all the engine may use, whatever the number of revs).
IoResult<Faults> rev_pass(revs::Backing& revs, const AssetSource& artwork, const std::vector<RevRow>& rows,
                          std::size_t threads, std::size_t wide, bool all, Progress& progress) {
  Faults found;
  Firsts firsts;
  Starvation starvation;
  ArtworkVerdicts verdicts(artwork);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  progress.begin_pass("revs", rows.size());
  for (std::size_t from = 0;;) {
    // Each thread's decoder keeps its buffer for the next rev as far as the
    // budget lets it; each document is dropped before the thread takes its
    // next rev. A run on fewer threads starts with a budget of its own,
    // whose items count from where the run starts.
    parallel::Budget budget(layout::kMaxContent, layout::kSlack, threads);
    parallel::Pool<Reader> readers([&] { return std::make_unique<Reader>(budget); });
    const parallel::Ran ran = parallel::ordered(
        rows.size() - from, threads, window(threads),
        [&](std::size_t k) {
          auto reader = readers.lend();
          return check_one(revs, verdicts, rows[from + k], from + k, k, wide, *reader, firsts, budget, all);
        },
        Commit{progress, bytes, found, from, all}, starvation);
    if (!ran.starved) {
      logging::debug(kTarget,
                     "rev pass: {} revs on {} threads, {} bytes of rev files read, {} pieces of artwork checked, {} "
                     "stamp faults, {} read faults, in {:.1f} ms",
                     rows.size(), threads, bytes, verdicts.size(), found.stamps.size(), found.reads.size(),
                     logging::millis_since(start));
      return found;
    }
    logging::debug(kTarget, "rev pass: rev {} could not have its memory or descriptors; on one thread from there",
                   rows[from + *ran.starved].rev);
    if (threads <= 1) return std::unexpected(starvation.error());
    from += *ran.starved;
    threads = 1;
    wide = 1;
  }
}

// A rev's fault as a finding; `rev` is the rev it was met at (an artwork
// fault names only the artwork).
std::string tally(std::size_t faults, std::size_t revs) {
  return fmt::format("{} fault{} in {} rev{}", faults, faults == 1 ? "" : "s", revs, revs == 1 ? "" : "s");
}

// What the walk keeps of the manifest: for each row that creates a rev, the
// rev and the stamp its row names; the head; and whether the prefix to look
// for was among the rows. The rows themselves are dropped as they are
// checked, so a long history costs a few words a row.
struct Walked {
  std::vector<RevRow> rows;
  std::size_t verified = 0;
  std::size_t lines = 0;
  std::uint64_t bytes = 0;
  Digest head = genesis();
  bool prefix_met = false;
  Scan::End end;
};

// The rows a walk accepts, kept as Walked keeps them.
std::function<void(Verified&&)> keeping(Walked& walked, const std::optional<Digest>& expect_prefix) {
  walked.prefix_met = !expect_prefix || *expect_prefix == genesis();
  return [&walked, &expect_prefix](Verified&& v) {
    ++walked.verified;
    walked.head = v.digest;
    if (!walked.prefix_met && v.digest == *expect_prefix) walked.prefix_met = true;
    if (v.row.kind.creates_rev()) walked.rows.push_back(RevRow{v.row.rev, v.row.hash});
  };
}

// The walk over the text read whole.
Walked walk_rows(std::string_view text, const std::optional<Digest>& expect_prefix) {
  Walked walked;
  walked.end = scan_each(text, keeping(walked, expect_prefix));
  walked.lines = line_count(text);
  walked.bytes = text.size();
  return walked;
}

// The walk as the manifest is read, through a buffer that holds the lines
// not yet walked: the text is never held whole. A walk that ends clean has
// read every byte of every line through the row reader, which accepts only
// UTF-8, so the text is UTF-8. Nothing when the walk did not end clean or the
// manifest could not be read: then the walk is done again over the text read
// whole, whose report shows that text and whose read says what went wrong.
std::optional<Walked> walk_streamed(AnyStorage& storage, const std::optional<Digest>& expect_prefix) {
  Walked walked;
  Walker walker(keeping(walked, expect_prefix));
  std::size_t capacity = std::size_t{1} << 20;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::size_t filled = 0;
  const auto text = [&](std::size_t n) { return std::string_view(reinterpret_cast<const char*>(buffer.get()), n); };
  bool going = true;
  auto streamed = ready_now(storage.stream_into(
      Entry(std::string(layout::kManifest)),
      Into{[&] {
             // A line longer than the buffer: a larger one.
             if (filled == capacity) {
               auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity * 2);
               std::memcpy(larger.get(), buffer.get(), filled);
               buffer = std::move(larger);
               capacity *= 2;
             }
             return std::span<std::uint8_t>(buffer.get() + filled, capacity - filled);
           },
           [&](std::size_t n) {
             const std::size_t from = filled;
             filled += n;
             walked.bytes += n;
             const void* feed = ::memrchr(buffer.get() + from, '\n', n);
             if (feed == nullptr) return true;
             const auto whole = static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - buffer.get()) + 1;
             going = walker.feed(text(whole));
             std::memmove(buffer.get(), buffer.get() + whole, filled - whole);
             filled -= whole;
             return going;
           }}));
  if (!going || !streamed || !*streamed) return std::nullopt;
  walker.feed(text(filled));
  walked.end = walker.finish();
  if (!std::holds_alternative<Scan::Clean>(walked.end)) return std::nullopt;
  walked.lines = walker.lines();
  return walked;
}

IoResult<Verification> verify_container(AnyStorage storage, Progress& progress, const VerifyOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  Verification result;
  result.name = storage.names(Entry(std::string(layout::kManifest)));
  const std::string& name = result.name;
  std::optional<Walked> streamed = walk_streamed(storage, options.expect_prefix);
  // The walk's report takes the text over (it is the report's source).
  std::optional<Report> walk_report;
  if (!streamed) {
    auto bytes = manifest_bytes(storage);
    if (!bytes) {
      IoError error = std::move(bytes.error());
      return std::unexpected(error.exhausted() ? IoError::run_exhausted(error) : std::move(error));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    streamed = walk_rows(text, options.expect_prefix);
    walk_report = ended(name, std::holds_alternative<Scan::Clean>(streamed->end) ? std::string() : std::string(text),
                        streamed->end);
  }
  Walked& walked = *streamed;
  result.lines = walked.lines;
  result.rows_verified = walked.verified;
  logging::debug(kTarget, "manifest: {} bytes, {} lines, {} rows verified, in {:.1f} ms", walked.bytes, result.lines,
                 result.rows_verified, logging::millis_since(start));
  const Scan::End end = std::move(walked.end);
  result.end = std::holds_alternative<Scan::Clean>(end)  ? Verification::End::Clean
               : std::holds_alternative<Scan::Torn>(end) ? Verification::End::Unfinished
                                                         : Verification::End::Break;
  const bool prefix_met = walked.prefix_met;
  const bool broke = result.end == Verification::End::Break;
  struct Folded {
    Digest head;
    std::vector<RevRow> rows;
  } const folded{walked.head, std::move(walked.rows)};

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
  const std::vector<RevRow>& rows = folded.rows;
  // No more threads than revs: the count sizes the budget's seats and the
  // window, whatever was asked for.
  const std::size_t threads = std::clamp<std::size_t>(options.threads, 1, std::max<std::size_t>(rows.size(), 1));

  auto checked =
      rev_pass(revs, artwork, rows, threads, std::max<std::size_t>(options.threads, 1), options.all, progress);
  if (!checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Found* const stamped = &checked->stamps;
  Found* const read = &checked->reads;
  std::vector<bool> skip(rows.size(), false);
  for (const auto& [index, fault] : *stamped) skip[index] = true;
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
