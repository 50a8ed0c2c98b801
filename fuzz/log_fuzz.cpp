// The engine of `log` on any manifest text, all the way to the written lines
// and the rendered report: the manifest read from an in-memory storage, the
// UTF-8 check, the scan with its chain and rev rules, the fold and the
// commit log lines. The walk's own promises are checked again from its
// output (links, numbering, spans), the two scanning entry points against
// each other, the walk of the text cut after its last accepted row, and the
// streaming engine on several threads and pieces of several sizes against
// one thread and one piece.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "parts.hpp"
#include "render.hpp"
#include "store/log/log.hpp"
#include "store/manifest/manifest.hpp"
#include "store/storage/layout.hpp"
#include "store/storage/memory.hpp"

namespace {

using loomstave_store::Scan;
using loomstave_store::Verified;

using loomstave_fuzz::check;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3fu);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool line_start(std::string_view text, std::size_t offset) { return offset == 0 || text[offset - 1] == '\n'; }

// What the scan promises of the rows it accepted.
void check_verified(std::string_view text, const std::vector<Verified>& verified) {
  auto before = loomstave_store::genesis();
  std::uint64_t reached = 0;
  for (const auto& v : verified) {
    check(v.at.column == 1 && line_start(text, v.at.offset));
    check(v.at.offset + v.at.length < text.size() && text[v.at.offset + v.at.length] == '\n');
    check(v.row.parent == before);
    const auto& kind = v.row.kind;
    if (kind.creates_rev()) {
      check(v.row.rev == reached + 1);
      if (const auto* undo = kind.get_if<loomstave_store::RowKind::Undo>()) check(undo->of <= reached);
      if (const auto* redo = kind.get_if<loomstave_store::RowKind::Redo>()) check(redo->of <= reached);
      reached = v.row.rev;
    } else {
      check(v.row.rev >= 1 && v.row.rev <= reached);
    }
    before = v.digest;
  }
}

void check_report(std::string_view text, const Scan::End& end, const loomstave_store::dump::Report& report,
                  const std::string& name) {
  check(report.span.has_value() && report.source == text && report.source_name == name);
  check(report.span->label == loomstave_store::dump::kHere);
  check(report.span->offset <= text.size() && report.span->length <= text.size() - report.span->offset);
  check(line_start(text, report.span->offset));
  if (std::holds_alternative<Scan::Torn>(end)) {
    check(report.message == loomstave_store::dump::kUnfinishedRow);
    check(report.span->offset + report.span->length == text.size());
    check(text.find('\n', report.span->offset) == std::string_view::npos);
  } else {
    const auto& at = std::get<Scan::Break>(end).report.at;
    check(report.span->offset == at.offset && report.span->length == at.length);
    check(report.span->offset + report.span->length < text.size() && text[at.offset + at.length] == '\n');
    check(report.message == std::get<Scan::Break>(end).report.fault.display());
  }
  // Graphical in colour at the usual width, narrated at a width too narrow
  // for any line.
  (void)cli::render(report, cli::RenderOptions{false, true, 80});
  (void)cli::render(report, cli::RenderOptions{true, false, 7});
}

// The log as written, with control characters escaped as a terminal shows
// them, so that each row is one line.
struct Written {
  std::string out;
  std::optional<loomstave_store::dump::Report> report;
};

loomstave_store::dump::LogSink sink_into(Written& w) {
  loomstave_store::dump::LogSink sink;
  sink.write = [&](std::string_view block) { w.out += block; };
  sink.shown = [](std::string_view s) {
    std::string shown;
    for (const char c : s) {
      if (c == '\n' || c == '\r') {
        shown += c == '\n' ? "\\n" : "\\r";
      } else {
        shown += c;
      }
    }
    return shown;
  };
  return sink;
}

loomstave_store::dump::LogOptions options(std::size_t threads, std::size_t chunk) {
  return {threads, loomstave_store::history::Zone::utc(), chunk};
}

Written written(const std::string& name, std::string_view text, std::size_t threads, std::size_t chunk) {
  Written w;
  auto report = loomstave_store::dump::write_log(
      name, text, [&] { return std::string(text); }, sink_into(w), options(threads, chunk));
  check(report.has_value());
  w.report = std::move(*report);
  return w;
}

// The log of the text as a container's manifest, streamed through chunk
// buffers of `chunk` bytes on one thread, the backend handing it over in
// pieces of `piece` bytes.
loomstave_store::IoResult<Written> streamed(std::string_view text, std::size_t chunk, std::size_t piece) {
  auto state = std::make_shared<loomstave_store::MemoryStorage::State>();
  state->put(std::string(loomstave_store::layout::kManifest), text);
  state->piece = piece;
  loomstave_store::AnyStorage storage{loomstave_store::MemoryStorage(state)};
  Written w;
  auto report = loomstave_store::dump::write_log(storage, sink_into(w), options(1, chunk));
  if (!report) return std::unexpected(std::move(report.error()));
  w.report = std::move(*report);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = loomstave_fuzz::as_text(data, size);
  auto state = std::make_shared<loomstave_store::MemoryStorage::State>();
  state->put(std::string(loomstave_store::layout::kManifest), text);
  loomstave_store::AnyStorage storage{loomstave_store::MemoryStorage(state)};
  const std::string name = storage.names(std::string(loomstave_store::layout::kManifest));

  auto listing = loomstave_store::dump::dump(storage);
  // The log streamed, which takes a walk that ends clean as the proof that
  // the text is UTF-8: the same lines, report or refusal.
  const auto from_file = streamed(text, 97, 1 + size % 61);
  check(from_file.has_value() == listing.has_value());
  if (!listing) {
    check(from_file.error().display() == listing.error().display());
    check(!valid_utf8(text));
    const std::string& message = listing.error().display();
    check(message.starts_with("invalid utf-8 sequence of ") ||
          message.starts_with("incomplete utf-8 byte sequence from index "));
    return 0;
  }
  check(valid_utf8(text));

  // The text form of the same engine, and the engine over pieces of a few
  // lines.
  const auto by_text = loomstave_store::dump::log_listing(name, std::string(text));
  check(by_text && by_text->lines == listing->lines && by_text->report == listing->report);
  const auto spread = loomstave_store::dump::log_listing(name, std::string(text), options(1, 300));
  check(spread && spread->lines == listing->lines && spread->report == listing->report);

  // Written as a terminal shows it: the same whatever the threads and
  // pieces, one line per row. (One run on threads: starting threads for
  // every input is most of the target's time.)
  const Written whole = written(name, text, 1, loomstave_store::dump::kLogChunk);
  for (const auto& [threads, chunk] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 97}}) {
    const Written other = written(name, text, threads, chunk);
    check(other.out == whole.out && other.report == whole.report);
  }
  check(whole.report == listing->report);
  check(whole.out.empty() || whole.out.back() == '\n');
  check(from_file->out == whole.out && from_file->report == whole.report);

  Scan scanned = loomstave_store::scan(text);
  check_verified(text, scanned.verified);
  std::size_t accepted = 0;
  const Scan::End each_end = loomstave_store::scan_each(text, [&](Verified&& v) {
    check(accepted < scanned.verified.size() && v.row == scanned.verified[accepted].row &&
          v.at == scanned.verified[accepted].at && v.digest == scanned.verified[accepted].digest);
    ++accepted;
  });
  check(accepted == scanned.verified.size() && each_end == scanned.end);
  if (const auto* torn = std::get_if<Scan::Torn>(&scanned.end)) {
    check(torn->at.offset + torn->at.length == text.size() && line_start(text, torn->at.offset));
  }

  // The walk over the text cut after the last accepted row accepts the same
  // rows and ends clean.
  if (!scanned.verified.empty()) {
    const auto& last = scanned.verified.back().at;
    const Scan cut = loomstave_store::scan(text.substr(0, last.offset + last.length + 1));
    check(std::holds_alternative<Scan::Clean>(cut.end) && cut.verified.size() == scanned.verified.size());
    check(cut.verified.back().digest == scanned.verified.back().digest);
  }

  const auto digests_head = scanned.verified.empty() ? loomstave_store::genesis() : scanned.verified.back().digest;
  const auto end = scanned.end;
  const auto folded = loomstave_store::manifest::history(std::move(scanned.verified));
  check(folded.head == digests_head);
  check(static_cast<std::size_t>(std::count(whole.out.begin(), whole.out.end(), '\n')) == folded.rows.size());

  check(listing->report.has_value() == !std::holds_alternative<Scan::Clean>(end));
  if (listing->report) check_report(text, end, *listing->report, name);
  return 0;
}
