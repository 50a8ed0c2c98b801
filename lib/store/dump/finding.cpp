/*
 * Turns a rev fault or an unclean end of the manifest walk into one flat Finding, taking the kind
 * word and message from the fault itself.
 */
#include "store/dump/finding.hpp"

#include <variant>

#include "store/dump/listing.hpp"

namespace loomstave_store::dump {

Finding rev_finding(const revs::RevFault& fault, const revs::Backing& revs, revs::Rev rev) {
  Finding finding{fault.kind(), fault.display(), rev, {}, {}, {}};
  if (const auto* placement = std::get_if<revs::Placement>(&fault.v)) {
    finding.path = placement->fault.location;
  } else {
    finding.path = revs.names(rev);
  }
  return finding;
}

Finding manifest_finding(const std::string& name, const Scan::End& end) {
  if (const auto* broken = std::get_if<Scan::Break>(&end)) {
    const BreakReport& report = broken->report;
    return Finding{report.fault.kind(), report.fault.display(), std::nullopt, name, report.at.line, report.at.column};
  }
  // A clean end must not reach this point: std::get throws std::bad_variant_access when the walk
  // ended neither broken nor torn.
  const auto& torn = std::get<Scan::Torn>(end);
  return Finding{"unfinished", std::string(kUnfinishedRow), std::nullopt, name, torn.at.line, torn.at.column};
}

}  // namespace loomstave_store::dump
