/*
 * Checks a manifest line by line as a hash chain and folds the accepted rows into a history.
 * Walker::feed cuts a piece of text into lines, hashes them in batches, reads each row and tests
 * it with link_fault against the digest and rev carried over from earlier rows, then hands it to
 * the callback. That state lives on between feeds, so pieces must come in text order, with finish
 * called after the last. scan_each and scan run the same walk over one whole text, and
 * manifest::history consumes what scan collected.
 */
#include "store/manifest/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <span>
#include <utility>

namespace loomstave_store {

std::string Located::display() const { return fmt::format("line {}, column {}", line, column); }

std::string Fault::display() const {
  struct Show {
    std::string operator()(const Unparsed& f) const { return "the row does not parse: " + f.error.display(); }
    std::string operator()(const Rewritten& f) const {
      return fmt::format(
          "the row links to {}, but the row before it hashes to {} \u2014 the manifest has been rewritten here",
          f.parent.display(), f.before.display());
    }
    std::string operator()(const Misnumbered& f) const {
      return fmt::format("the row claims rev {}, but the manifest reaches {}", f.claims, f.reaches);
    }
    std::string operator()(const Unheld& f) const {
      return fmt::format("the row steps rev {}, which no row before it holds", f.rev);
    }
  };
  return std::visit(Show{}, problem);
}

std::string_view Fault::kind() const noexcept {
  // The words stand in the order of the variant's alternatives, since index() picks one. An
  // alternative added to `problem` needs its word at the same position, or the lookup gives a
  // wrong word or runs past the array.
  static constexpr std::array<std::string_view, 4> kWords{"unparsed", "rewritten", "misnumbered", "unheld"};
  return kWords[problem.index()];
}

std::string BreakReport::display() const { return fmt::format("{}: {}", at.display(), fault.display()); }

TrailStep trail_step(const RowKind& kind) noexcept {
  if (const auto* undo = kind.get_if<RowKind::Undo>()) {
    return {loomstave_doc::Step::Undo, undo->of};
  }
  if (const auto* redo = kind.get_if<RowKind::Redo>()) {
    return {loomstave_doc::Step::Redo, redo->of};
  }
  // A tag or untag row would come out as an edit here, so manifest::history sorts those out before
  // it calls.
  return {loomstave_doc::Step::Edit, 0};
}

namespace {

Scan::End broken(Fault::Unparsed fault, Located at) { return Scan::Break{BreakReport{Fault{std::move(fault)}, at}}; }

// The rev an undo or redo names, if the row is one.
const std::uint64_t* stepped(const RowKind& kind) noexcept {
  if (const auto* undo = kind.get_if<RowKind::Undo>()) {
    return &undo->of;
  }
  if (const auto* redo = kind.get_if<RowKind::Redo>()) {
    return &redo->of;
  }
  return nullptr;
}

}  // namespace

std::optional<Fault> link_fault(const Digest& parent, const RowKind& kind, Rev rev, const Digest& before, Rev reached) {
  // The link is tested first, so a row that breaks several rules is reported as rewritten.
  if (parent != before) {
    return Fault{Fault::Rewritten{parent, before}};
  }
  if (const auto* of = stepped(kind); of != nullptr && *of > reached) {
    return Fault{Fault::Unheld{*of}};
  }
  if (kind.creates_rev()) {
    // With `reached` at 4, an edit, undo or redo must carry rev 5.
    if (rev != reached + 1) {
      return Fault{Fault::Misnumbered{rev, reached + 1}};
    }
  } else if (rev < 1 || rev > reached) {
    // With `reached` at 4, a tag or untag may name 1 to 4; at 0 none passes.
    return Fault{Fault::Misnumbered{rev, reached}};
  }
  return std::nullopt;
}

std::size_t cut_lines(std::string_view text, std::size_t from, std::size_t to, std::span<std::string_view> lines) {
  const char* const data = text.data();
  std::size_t cut = 0;
  // For "ab\ncd\nx" this cuts "ab" and "cd", returns 2 and leaves "x" uncut. The views point into
  // `text` and last only as long as its bytes do.
  while (cut < lines.size() && from < to) {
    const void* found = std::memchr(data + from, '\n', to - from);
    if (found == nullptr) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    lines[cut++] = std::string_view(data + from, end - from);
    from = end + 1;
  }
  return cut;
}

Walker::Walker(std::function<void(Verified&&)> accept) : accept_(std::move(accept)) {}

bool Walker::feed(std::string_view text) {
  if (end_) return false;
  const std::size_t size = text.size();
  // Where this piece starts in the whole text.
  const std::size_t base = offset_;
  std::size_t at_piece = 0;

  // The digest of a canonical line is the BLAKE3 digest of the line itself,
  // and nearly every line is canonical; so the lines are cut a batch ahead
  // and hashed side by side before they are read. A line that turns out not
  // to be canonical gets its digest as written instead, and the work past a
  // break is simply dropped: the walk itself is the same line by line.
  constexpr std::size_t kAhead = 256;
  std::array<std::string_view, kAhead> lines;
  std::array<loomstave_doc::HashBytes, kAhead> hashed;
  while (at_piece < size) {
    const std::size_t cut = cut_lines(text, at_piece, size, lines);
    // No line feed is left, so the remaining bytes are an unfinished row, counted in rest_ below.
    if (cut == 0) break;
    loomstave_doc::blake3_many(std::span(lines.data(), cut), std::span(hashed.data(), cut));

    for (std::size_t k = 0; k < cut; ++k) {
      ++line_number_;
      const std::string_view line = lines[k];
      Located at{line_number_, 1, base + at_piece, line.size()};

      auto spelling = reader_.read(line, row_);
      if (!spelling) {
        at.column = spelling.error().column == 0 ? 1 : spelling.error().column;
        end_ = broken(Fault::Unparsed{std::move(spelling.error())}, at);
        return false;
      }
      if (auto fault = link_fault(row_.parent, row_.kind, row_.rev, before_, reached_)) {
        end_ = Scan::Break{BreakReport{std::move(*fault), at}};
        return false;
      }

      const Digest digest =
          *spelling == Spelling::Canonical ? Digest{hashed[k]} : reader_.digest_as_written(row_, *spelling, line);
      before_ = digest;
      // A tag or untag row moves before_ on but not reached_. The rev has to be taken here, before
      // row_ is moved out to the callback.
      if (row_.kind.creates_rev()) {
        reached_ = row_.rev;
      }
      accept_(Verified{std::move(row_), at, digest});
      // The 1 is the line feed: a 20-byte line at offset 100 puts the next line at 121.
      at_piece += line.size() + 1;
      offset_ = base + at_piece;
    }
  }
  // Each feed overwrites this, and offset_ stays at the start of the leftover bytes, so only the
  // last piece may end without a line feed.
  rest_ = size - at_piece;
  return true;
}

Scan::End Walker::finish() {
  // The stored end is moved out, so rely on a break's report only from the first call.
  if (end_) return std::move(*end_);
  if (rest_ > 0) return Scan::Torn{Located{line_number_ + 1, 1, offset_, rest_}};
  return Scan::Clean{};
}

Scan::End scan_each(std::string_view text, const std::function<void(Verified&&)>& accept) {
  Walker walker(accept);
  // The result can be ignored because finish returns the break that feed stored.
  walker.feed(text);
  return walker.finish();
}

Scan scan(std::string_view text) {
  Scan result;
  result.end = scan_each(text, [&](Verified&& v) { result.verified.push_back(std::move(v)); });
  return result;
}

History manifest::history(std::vector<Verified>&& verified) {
  History out;
  out.head = genesis();
  std::size_t creating = 0;
  for (const auto& v : verified) {
    if (v.row.kind.creates_rev()) {
      ++creating;
    }
  }
  out.rows.reserve(creating);
  for (auto& v : verified) {
    // Tag rows count too, since the next row links to whichever row came before it.
    out.head = v.digest;
    Row& row = v.row;
    if (row.kind.is<RowKind::Tag>()) {
      out.tags.add(row.rev, row.label);
    } else if (row.kind.is<RowKind::Untag>()) {
      out.tags.remove(row.rev, row.label);
    } else {
      const TrailStep step = trail_step(row.kind);
      // The trail takes its values before the row is moved into out.rows.
      out.trail.record(row.rev, step.step, step.of);
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace loomstave_store
