#include "store/dump/dump.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "store/manifest/history.hpp"
#include "store/text.hpp"

namespace loomstave_store::dump {

namespace {

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The display rows of the rows before the walk's end, and that end.
struct Shown {
  std::vector<history::Row> rows;
  Scan::End end;
};

Shown shown_rows(std::string_view text) {
  // The log shows a few fields of each edit, undo and redo row, so the walk
  // keeps display rows only, not whole rows; the tag set is folded alongside
  // and attached once it is final. Nothing shown depends on the trail.
  std::vector<history::Row> rows;
  // Rows are rarely shorter than 128 bytes; pages reserved but never
  // filled cost no memory.
  rows.reserve(text.size() / 128 + 16);
  Tags tags;
  const Tags none;
  Scan::End end = scan_each(text, [&](Verified&& v) {
    Row& row = v.row;
    if (row.kind.is<RowKind::Tag>()) {
      tags.add(row.rev, row.label);
    } else if (row.kind.is<RowKind::Untag>()) {
      tags.remove(row.rev, row.label);
    } else {
      rows.push_back(history::row(std::move(row), none));
    }
  });
  for (const auto& [rev, labels] : tags) {
    // Edit-class rows carry revs 1, 2, 3, ... in order, and a tag names one
    // of them.
    if (rev >= 1 && rev <= rows.size() && rows[rev - 1].rev == rev) {
      rows[rev - 1].tags = labels;
    }
  }
  return Shown{std::move(rows), std::move(end)};
}

// The log over a text that stays alive for the call; `source` hands over the
// whole text as a string when a report needs it.
template <class Source>
Listing log_over(std::string name, std::string_view text, Source&& source) {
  Shown shown = shown_rows(text);
  std::vector<std::string> lines = history::lines(shown.rows);
  // The rows go before the report copies the text.
  std::vector<history::Row>().swap(shown.rows);
  if (std::holds_alternative<Scan::Clean>(shown.end)) {
    return Listing{std::move(lines), std::nullopt};
  }
  return Listing{std::move(lines), ended(std::move(name), source(), shown.end)};
}

}  // namespace

namespace {

// manifest_bytes_from for bytes whose first `valid` bytes are known to be
// UTF-8 (ending on a character boundary).
IoResult<Bytes> manifest_bytes_checked(IoResult<std::optional<Bytes>>&& read, std::size_t valid) {
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  if (!*read) {
    return std::unexpected(IoError::not_found());
  }
  Bytes bytes = std::move(**read);
  const std::string_view text = as_text(bytes);
  if (valid > text.size() || valid + valid_utf8_prefix(text.substr(valid)) != text.size()) {
    // The message is worded from the whole text.
    if (auto message = utf8_error(text)) {
      return std::unexpected(IoError::invalid_data(std::move(*message)));
    }
  }
  return bytes;
}

}  // namespace

IoResult<Bytes> manifest_bytes_from(IoResult<std::optional<Bytes>>&& read) {
  return manifest_bytes_checked(std::move(read), 0);
}

IoResult<std::string> manifest_text_from(IoResult<std::optional<Bytes>>&& read) {
  auto bytes = manifest_bytes_from(std::move(read));
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  std::string text(as_text(*bytes));
  Bytes().swap(*bytes);  // released before the caller goes on
  return text;
}

Report report(std::string name, std::string text, std::size_t offset, std::size_t length, std::string message) {
  return Report{std::move(message), Span{offset, length, std::string(kHere)}, std::move(name), std::move(text)};
}

std::optional<Report> ended(std::string name, std::string text, const Scan::End& end) {
  if (const auto* torn = std::get_if<Scan::Torn>(&end)) {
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
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

Walk walk_text(std::string name, std::string text) {
  Scan scanned = scan(text);
  return Walk{std::move(name), std::move(text), std::move(scanned)};
}

Listing log_listing(std::string name, std::string text) {
  const std::string_view view = text;
  return log_over(std::move(name), view, [&] { return std::move(text); });
}

Listing log_listing(std::string name, Bytes text) {
  return log_over(std::move(name), as_text(text), [&] {
    std::string source(as_text(text));
    Bytes().swap(text);
    return source;
  });
}

namespace {

// The manifest's bytes through the storage, with the UTF-8 check run on each
// piece of the file as it is read, while it is still in the cache.
IoResult<Bytes> manifest_bytes(Native& storage) {
  const Entry entry{std::string(kManifestEntry)};
  std::size_t valid = 0;
  auto read = ready_now(storage.read(entry, [&](ByteView so_far) {
    if (valid <= so_far.size()) {
      const std::string_view text(reinterpret_cast<const char*>(so_far.data()), so_far.size());
      valid += valid_utf8_prefix(text.substr(valid));
    }
  }));
  return manifest_bytes_checked(std::move(read), valid);
}

}  // namespace

IoResult<Listing> dump(Native& storage) {
  std::string name = storage.names(Entry(std::string(kManifestEntry)));
  auto text = manifest_bytes(storage);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return log_listing(std::move(name), std::move(*text));
}

IoResult<LogRows> log_rows(Native& storage) {
  std::string name = storage.names(Entry(std::string(kManifestEntry)));
  auto text = manifest_bytes(storage);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  Shown shown = shown_rows(as_text(*text));
  if (std::holds_alternative<Scan::Clean>(shown.end)) {
    return LogRows{std::move(shown.rows), std::nullopt};
  }
  return LogRows{std::move(shown.rows), ended(std::move(name), std::string(as_text(*text)), shown.end)};
}

}  // namespace loomstave_store::dump
