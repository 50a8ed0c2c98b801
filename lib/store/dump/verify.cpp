// The engine of `verify`: the manifest walk of the log, then every rev the log
// created checked twice over, first its stamp, then its document and the
// artwork the document places.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "store/revs/container.hpp"
#include "store/revs/counted.hpp"
#include "store/dump/dump.hpp"
#include "store/revs/revs.hpp"

namespace loomstave_store::dump {

namespace {

// A rev fault as a diagnostic: its text alone, with no source.
Report rev_report(const revs::RevFault& fault) { return Report{fault.display(), std::nullopt, {}, {}}; }

}  // namespace

IoResult<Listing> verify(Native storage, Progress& progress) {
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
  Artwork<Native> artwork = container.artwork();
  revs::Counted counted(revs);  // the bytes each rev's file gave, for the progress

  std::optional<revs::RevFault> witness_fault;
  progress.begin_pass("stamps", folded.rows.size());
  for (const Row& row : folded.rows) {
    auto witnessed = revs::witnessed(counted, row.rev, row.hash);
    if (!witnessed) {
      listing.lines.push_back(witnessed.error().display());
      witness_fault = std::move(witnessed.error());
      break;
    }
    progress.rev_done(counted.take());
  }
  if (!witness_fault) {
    listing.lines.push_back(fmt::format("{} rev files hold the bytes their rows name", folded.rows.size()));
  }

  // One decoder for every rev: its buffer grows to the largest document and
  // is reused; each document is dropped before the next is read.
  std::optional<revs::RevFault> read_fault;
  revs::Inflater inflater;
  progress.begin_pass("reads", folded.rows.size());
  for (const Row& row : folded.rows) {
    auto document = revs::read(counted, row.rev, inflater);
    if (!document) {
      read_fault = std::move(document.error());
      break;
    }
    auto whole = revs::attached(std::move(*document), artwork);
    if (!whole) {
      read_fault = std::move(whole.error());
      break;
    }
    progress.rev_done(counted.take());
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
