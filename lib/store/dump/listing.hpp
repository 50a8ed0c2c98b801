// What the read-only engines return and the diagnostics that point into the
// manifest text: a Listing of lines with at most one Report, and the reports
// for how a walk of the manifest ended.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/manifest/manifest.hpp"

namespace loomstave_store::dump {

// One labelled byte span of a report's source text.
struct Span {
  std::size_t offset;
  std::size_t length;
  std::string label;
  friend bool operator==(const Span&, const Span&) = default;
};

// A diagnostic report for the renderer. Without a span the source fields are
// empty and the report is the message alone.
struct Report {
  std::string message;
  std::optional<Span> span;
  std::string source_name;
  std::string source;
  friend bool operator==(const Report&, const Report&) = default;
};

// What a read-only command prints: lines for standard output (no
// terminators) and at most one report, the first problem found.
struct Listing {
  std::vector<std::string> lines;
  std::optional<Report> report;
};

inline constexpr std::string_view kHere = "here";
inline constexpr std::string_view kUnfinishedRow =
    "the manifest ends in a row that was never finished; the editor drops it on the next open";

// A manifest diagnostic: `message`, one label "here" over
// [offset, offset + length) of `text`, the whole text as source under `name`.
// Pass the text by move when it is no longer needed: a manifest can be large.
Report report(std::string name, std::string text, std::size_t offset, std::size_t length, std::string message);

// The report for how a walk ended: none when clean; the unfinished-row
// diagnostic over the torn row to the end of the text; for a break, the
// fault's text alone over the offending line (line feed excluded).
std::optional<Report> ended(std::string name, std::string text, const Scan::End& end);

// The number of lines of a text: its line feeds, plus one when it is not
// empty and does not end in a line feed.
std::size_t line_count(std::string_view text);

}  // namespace loomstave_store::dump
