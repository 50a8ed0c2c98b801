/*
 * Builds the reports that point into the manifest text, choosing the span from how the walk ended,
 * and counts lines.
 */
#include "store/dump/listing.hpp"

#include <algorithm>
#include <utility>

namespace loomstave_store::dump {

Report report(std::string name, std::string text, std::size_t offset, std::size_t length, std::string message) {
  return Report{std::move(message), Span{offset, length, std::string(kHere)}, std::move(name), std::move(text)};
}

std::optional<Report> ended(std::string name, std::string text, const Scan::End& end) {
  if (const auto* torn = std::get_if<Scan::Torn>(&end)) {
    // Measured before the text is moved into the call below, since arguments have no fixed order
    // of evaluation. With 120 bytes and a torn row at 100, the span is 20 long.
    const std::size_t length = text.size() - torn->at.offset;
    return report(std::move(name), std::move(text), torn->at.offset, length, std::string(kUnfinishedRow));
  }
  if (const auto* broke = std::get_if<Scan::Break>(&end)) {
    const Located& at = broke->report.at;
    return report(std::move(name), std::move(text), at.offset, at.length, broke->report.fault.display());
  }
  return std::nullopt;
}

std::size_t line_count(std::string_view text) {
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // "a\nb" gives 1 + 1 = 2 and "a\n" gives 1. The empty test comes first because back() needs a
  // character.
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace loomstave_store::dump
