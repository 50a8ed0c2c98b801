// The container walk of `verify` over an in-memory storage whose whole
// content comes from the input: the first part is manifest.jsonl, each later
// part a file, named by its first line ("revs/000001.json.gz",
// "assets/HASH.svg", ...). A name under revs/ ending in ".json" is stored
// gzip-packed under the ".json.gz" name, so the document reader is reached
// past the CRC; a name starting with "!" makes reading that entry fail; the
// name "~not-ready" makes every storage operation not complete at once.
//
// The walk runs the steps of dump::verify, which is written for the
// directory backend only, over the held backend and over a direct one; both
// must give the same listing, and a broken walk the same report as the log.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "parts.hpp"
#include "store/dump/dump.hpp"
#include "store/manifest/manifest.hpp"
#include "store/revs/container.hpp"
#include "store/revs/revs.hpp"
#include "support/memory_storage.hpp"

namespace {

using loomstave_store::Bytes;
using loomstave_store::Container;
using loomstave_store::Entry;
using loomstave_store::IoError;
using loomstave_store::IoResult;
using loomstave_store::Scan;
using loomstave_store::dump::Listing;
using loomstave_store::dump::Report;
using loomstave_test::MemoryStorage;

void check(bool ok) {
  if (!ok) std::abort();
}

// The same files reached without holding them: every read goes to the map.
class Direct {
 public:
  explicit Direct(MemoryStorage inner) : inner_(std::move(inner)) {}
  [[nodiscard]] loomstave_store::Name name() const { return inner_.name(); }
  [[nodiscard]] std::string names(const Entry& entry) const { return inner_.names(entry); }
  // Every operation as the held backend's, whatever its arguments.
  template <class... A>
  auto read(A&&... a) {
    return inner_.read(std::forward<A>(a)...);
  }
  template <class... A>
  auto stream(A&&... a) {
    return inner_.stream(std::forward<A>(a)...);
  }
  template <class... A>
  auto exists(A&&... a) {
    return inner_.exists(std::forward<A>(a)...);
  }
  template <class... A>
  auto write(A&&... a) {
    return inner_.write(std::forward<A>(a)...);
  }
  template <class... A>
  auto list(A&&... a) {
    return inner_.list(std::forward<A>(a)...);
  }
  template <class... A>
  auto remove(A&&... a) {
    return inner_.remove(std::forward<A>(a)...);
  }

 private:
  MemoryStorage inner_;
};
static_assert(loomstave_store::Storage<Direct>);
static_assert(!loomstave_store::is_held_in_memory<Direct>);

// dump::verify's steps, over any backend.
template <loomstave_store::Storage S>
IoResult<Listing> verify(S storage) {
  namespace dump = loomstave_store::dump;
  auto walked = dump::walk(storage);
  if (!walked) return std::unexpected(std::move(walked.error()));
  const std::string name = std::move(walked->name);
  const std::size_t total = dump::line_count(walked->text);
  const std::size_t verified = walked->scan.verified.size();
  const Scan::End end = std::move(walked->scan.end);
  const auto folded = loomstave_store::manifest::history(std::move(walked->scan.verified));
  std::optional<Report> walk_report = dump::ended(name, std::move(walked->text), end);

  Listing listing;
  if (std::holds_alternative<Scan::Break>(end)) {
    listing.lines.push_back(fmt::format("{}: {} of {} rows verified before the break", name, verified, total));
    listing.report = std::move(walk_report);
    return listing;
  }
  listing.lines.push_back(fmt::format("{}: {} of {} rows verified \u2014 every chain link", name, verified, total));
  listing.lines.push_back(fmt::format("head {}", folded.head.display()));

  auto opened = loomstave_store::ready_now(Container<S>::opening_to_read(std::move(storage)));
  if (!opened) return std::unexpected(IoError::other(opened.error().display()));
  Container<S>& container = *opened;
  auto revs = container.revs();
  auto artwork = container.artwork();

  std::optional<loomstave_store::revs::RevFault> witness_fault;
  for (const auto& row : folded.rows) {
    auto witnessed = loomstave_store::revs::witnessed(revs, row.rev, row.hash);
    if (!witnessed) {
      listing.lines.push_back(witnessed.error().display());
      witness_fault = std::move(witnessed.error());
      break;
    }
  }
  if (!witness_fault) {
    listing.lines.push_back(fmt::format("{} rev files hold the bytes their rows name", folded.rows.size()));
  }
  std::optional<loomstave_store::revs::RevFault> read_fault;
  loomstave_store::revs::Inflater inflater(std::size_t{1} << 20);
  for (const auto& row : folded.rows) {
    auto document = loomstave_store::revs::read(revs, row.rev, inflater);
    if (!document) {
      read_fault = std::move(document.error());
      break;
    }
    auto whole = loomstave_store::revs::attached(std::move(*document), artwork);
    if (!whole) {
      read_fault = std::move(whole.error());
      break;
    }
  }
  const auto rev_report = [](const loomstave_store::revs::RevFault& f) {
    return Report{f.display(), std::nullopt, {}, {}};
  };
  if (witness_fault) {
    listing.report = rev_report(*witness_fault);
  } else if (read_fault) {
    listing.report = rev_report(*read_fault);
  } else {
    listing.report = std::move(walk_report);
  }
  return listing;
}

struct Setup {
  std::shared_ptr<MemoryStorage::State> state = std::make_shared<MemoryStorage::State>();
  bool plain = true;  // no read errors, every operation ready
};

Setup build(std::string_view input) {
  Setup setup;
  auto& s = *setup.state;
  const auto parts = loomstave_fuzz::split(input);
  const auto manifest = loomstave_fuzz::as_bytes(parts.front());
  s.files["manifest.jsonl"] = Bytes(manifest.begin(), manifest.end());
  bool not_ready = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto [name, content] = loomstave_fuzz::named(parts[i]);
    const auto bytes = loomstave_fuzz::as_bytes(content);
    if (name == "~not-ready") {
      not_ready = true;
      setup.plain = false;
    } else if (name.starts_with("!")) {
      s.read_errors.insert_or_assign(std::string(name.substr(1)), IoError::from_errno(EIO));
      setup.plain = false;
    } else if (name.starts_with("revs/") && name.ends_with(".json")) {
      auto packed = loomstave_store::revs::pack(bytes);
      check(packed.has_value());
      s.files[std::string(name) + ".gz"] = std::move(*packed);
    } else {
      s.files[std::string(name)] = Bytes(bytes.begin(), bytes.end());
    }
  }
  s.not_ready = not_ready;
  return setup;
}

void check_shape(const Listing& listing) {
  check(!listing.lines.empty());
  if (listing.lines.size() == 1) {
    check(listing.lines[0].ends_with("rows verified before the break"));
    check(listing.report.has_value() && listing.report->span.has_value());
    return;
  }
  check(listing.lines.size() == 3);
  check(listing.lines[0].ends_with("rows verified \u2014 every chain link"));
  check(listing.lines[1].starts_with("head ") && listing.lines[1].size() == 5 + 64);
  if (!listing.lines[2].ends_with("rev files hold the bytes their rows name")) {
    // A witness fault is both the third line and the report.
    check(listing.report.has_value() && listing.report->message == listing.lines[2]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = loomstave_fuzz::as_text(data, size);
  Setup held = build(input);
  auto by_held = verify(MemoryStorage(held.state));
  if (by_held) check_shape(*by_held);

  if (!held.plain) return 0;
  Setup direct = build(input);
  auto by_direct = verify(Direct(MemoryStorage(direct.state)));
  check(by_held.has_value() == by_direct.has_value());
  if (by_held) {
    check(by_held->lines == by_direct->lines && by_held->report == by_direct->report);
    if (by_held->lines.size() == 1) {
      // A broken walk: the log reports the same break.
      MemoryStorage again(direct.state);
      auto log = loomstave_store::dump::dump(again);
      check(log.has_value() && log->report == by_held->report);
    }
  } else {
    check(by_held.error() == by_direct.error());
  }
  return 0;
}
