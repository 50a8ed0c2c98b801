/*
 * Turns manifest text into log output in three stages. chunk_edges splits the text after line
 * feeds, and read_chunk parses and hashes one such run without needing any other chunk's result,
 * so several can be read at once. fold_chunk takes the results in file order, one at a time,
 * checks the chain and gathers rows, tags and column widths in Folded. write_folded comes last,
 * since tags and widths are final only then; it applies the selection, lays the pieces out in
 * parallel and writes them in order.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "internal/chunks.hpp"
#include "store/parallel/ordered.hpp"
#include "store/text.hpp"

namespace loomstave_store::dump::chunks {

namespace {

std::uint32_t narrow(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

// Appends a text as shown to the chunk's texts: where it starts, its length.
std::pair<std::uint32_t, std::uint32_t> keep(std::string& texts, std::string_view text, const LogSink& sink) {
  // The length is taken from the growth of `texts`, not from `text`, because sink.shown may return
  // a longer or shorter string.
  const std::size_t at = texts.size();
  if (sink.shown) {
    texts += sink.shown(text);
  } else {
    texts += text;
  }
  return {narrow(at), narrow(texts.size() - at)};
}

Scan::End broken(Fault fault, Located at) { return Scan::Break{BreakReport{std::move(fault), at}}; }

}  // namespace

std::vector<std::size_t> chunk_edges(std::string_view text, std::size_t chunk) {
  // With a chunk of 0, `from` below would be 0 - 1 and wrap round.
  chunk = std::max<std::size_t>(chunk, 1);
  std::vector<std::size_t> edges{0};
  std::size_t at = 0;
  while (at < text.size()) {
    // The search starts on the last byte of the wanted size, so a line feed exactly there ends the
    // chunk. For "ab\ncd\nef" and a chunk of 4 it starts at 3, finds the feed at 5 and sets the
    // edge 6; the next search starts at 7, finds none and ends at 8, giving {0, 6, 8}. Empty text
    // gives {0}, which is no chunk.
    const std::size_t from = std::min(at + chunk, text.size()) - 1;
    const void* found = std::memchr(text.data() + from, '\n', text.size() - from);
    at = found == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1;
    edges.push_back(at);
  }
  return edges;
}

ChunkRead read_chunk(std::string_view text, std::size_t from, std::size_t to, const LogSink& sink,
                     const LogOptions& options) {
  const bool json = options.json;
  const std::optional<std::string>& author = options.select.author;
  ChunkRead out;
  out.to = to;
  out.rows.reserve((to - from) / 128 + 8);
  // As in the walk: the lines are cut a batch ahead and hashed side by side;
  // a line that is not canonical gets its digest as written instead.
  constexpr std::size_t kAhead = 256;
  std::array<std::string_view, kAhead> lines;
  std::array<loomstave_doc::HashBytes, kAhead> hashed;
  RowReader reader;
  Row row;
  std::size_t offset = from;
  while (offset < to) {
    const std::size_t cut = cut_lines(text, offset, to, lines);
    if (cut == 0) {
      out.torn = true;
      break;
    }
    loomstave_doc::blake3_many(std::span(lines.data(), cut), std::span(hashed.data(), cut));
    for (std::size_t k = 0; k < cut; ++k) {
      const std::string_view line = lines[k];
      auto spelling = reader.read(line, row);
      if (!spelling) {
        // The rows read so far stay in `out`, so that fold_chunk checks their links first and a
        // fault in an earlier line is the one reported.
        out.failed = std::move(spelling.error());
        out.failed_length = line.size();
        out.end = offset;
        return out;
      }
      Read& r = out.rows.emplace_back();
      r.parent = row.parent;
      r.length = line.size();
      r.digest = *spelling == Spelling::Canonical ? Digest{hashed[k]} : reader.digest_as_written(row, *spelling, line);
      Shown& shown = r.shown;
      shown.rev = row.rev;
      shown.kind = row.kind;
      if (row.kind.creates_rev()) {
        shown.wall_time = static_cast<std::int64_t>(row.wall_time);
        shown.touched = row.touched.size();
        // The filter is a substring match on the name as parsed, before sink.shown is applied to
        // it.
        shown.by_author = !author || row.author.name.find(*author) != std::string::npos;
        std::tie(shown.author_at, shown.author_len) = keep(out.texts, row.author.name, sink);
        // Counts to the end of `texts`, which is right only while the author is the last text
        // appended; the label must be kept after this.
        shown.author_chars = narrow(scalar_count(std::string_view(out.texts).substr(shown.author_at)));
        std::tie(shown.label_at, shown.label_len) = keep(out.texts, row.label, sink);
        if (json) {
          JsonPart& part = out.json.emplace_back();
          part.digest = r.digest;
          if (row.author.id) {
            part.has_id = true;
            std::tie(part.id_at, part.id_len) = keep(out.texts, *row.author.id, LogSink{});
          }
          part.touched_at = narrow(out.texts.size());
          out.texts.push_back('[');
          for (std::size_t t = 0; t < row.touched.size(); ++t) {
            if (t > 0) out.texts.push_back(',');
            out.texts.push_back('"');
            row.touched[t].append_to(out.texts);
            out.texts.push_back('"');
          }
          out.texts.push_back(']');
          part.touched_len = narrow(out.texts.size() - part.touched_at);
        }
      } else {
        // A tag's name is shown only once the tag set is final.
        shown.label_at = narrow(out.texts.size());
        // Kept as parsed, because fold_chunk adds and removes tags by this text and the tag
        // selection compares against it; write_folded applies sink.shown later.
        out.texts += row.label;
        shown.label_len = narrow(row.label.size());
      }
      offset += line.size() + 1;
    }
  }
  out.end = offset;
  return out;
}

// Needs the chunks in file order, and no further call after it returns false. When a chunk ends
// the walk, its rows before that point are still kept as a piece.
bool fold_chunk(Folded& folded, ChunkRead&& chunk) {
  Folded::Piece piece;
  piece.rows.reserve(chunk.rows.size());
  // chunk.json has no entry for tag and untag rows, so it needs an index of its own: for the rows
  // rev, tag, rev, the third row takes entry 1.
  std::size_t json_at = 0;
  const auto finish = [&](Scan::End end) {
    folded.end = std::move(end);
    if (!piece.rows.empty()) {
      // Moved only once the row loop is done, as tag names are viewed in chunk.texts; the rows'
      // offsets still hold because the string moves whole.
      piece.texts = std::move(chunk.texts);
      folded.pieces.push_back(std::move(piece));
    }
    return false;
  };
  for (Read& r : chunk.rows) {
    ++folded.line_number;
    const std::size_t length = r.length;
    const Located at{folded.line_number, 1, folded.offset, length};
    Shown& row = r.shown;
    // Checked against the state the previous rows left. `before` and `offset` move on only after
    // the row passes, so a report points to the start of the faulty line.
    if (auto fault = link_fault(r.parent, row.kind, row.rev, folded.before, folded.reached)) {
      return finish(broken(std::move(*fault), at));
    }
    folded.before = r.digest;
    folded.offset += length + 1;
    if (row.kind.is<RowKind::Tag>()) {
      folded.tags.add(row.rev, std::string_view(chunk.texts).substr(row.label_at, row.label_len));
    } else if (row.kind.is<RowKind::Untag>()) {
      folded.tags.remove(row.rev, std::string_view(chunk.texts).substr(row.label_at, row.label_len));
    } else {
      folded.reached = row.rev;
      folded.widths.widen(row.rev, row.author_chars, row.kind, row.touched);
      piece.rows.push_back(row);
      if (json_at < chunk.json.size()) piece.json.push_back(chunk.json[json_at++]);
    }
  }
  if (chunk.failed) {
    ++folded.line_number;
    const std::size_t column = chunk.failed->column == 0 ? 1 : chunk.failed->column;
    return finish(broken(Fault{Fault::Unparsed{std::move(*chunk.failed)}},
                         Located{folded.line_number, column, folded.offset, chunk.failed_length}));
  }
  if (chunk.torn) {
    // The torn row is not counted in line_number, hence the + 1; its length is the bytes from
    // `end` to the chunk's edge.
    return finish(Scan::Torn{Located{folded.line_number + 1, 1, folded.offset, chunk.to - chunk.end}});
  }
  // A chunk of nothing but tag and untag rows leaves no piece; its effect is already in
  // folded.tags.
  if (!piece.rows.empty()) {
    piece.texts = std::move(chunk.texts);
    folded.pieces.push_back(std::move(piece));
  }
  return true;
}

namespace {

// Which rows of each piece a selection shows, by index, and the widths of
// their columns; the tags of the revs shown are widened by the caller.
struct Chosen {
  std::vector<std::vector<std::uint32_t>> rows;  // per piece
  history::Widths widths;
};

// Works in two passes: the filters pick row indices in each piece, then the first and last limits
// trim them as one sequence over all pieces. Widths are taken after the trim, so a dropped row
// cannot widen a column.
Chosen choose(const Folded& folded, const Tags::Map& tags, const LogSelection& select) {
  const auto in_time = [&](std::int64_t wall_time) {
    // Without a time bound every row passes, even one whose time lies outside kEarliest to
    // kLatest; with either bound such a row is left out. Both bounds are inclusive.
    if (!select.since && !select.until) return true;
    if (wall_time < history::kEarliest || wall_time > history::kLatest) return false;
    return (!select.since || wall_time >= select.since->from) && (!select.until || wall_time <= select.until->to);
  };
  const auto tagged = [&](Rev rev) {
    if (!select.tag) return true;
    const auto found = tags.find(rev);
    return found != tags.end() && std::binary_search(found->second.begin(), found->second.end(), *select.tag);
  };
  Chosen chosen;
  chosen.rows.resize(folded.pieces.size());
  std::size_t total = 0;
  for (std::size_t p = 0; p < folded.pieces.size(); ++p) {
    const auto& rows = folded.pieces[p].rows;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const Shown& row = rows[k];
      if (row.by_author && in_time(row.wall_time) && tagged(row.rev)) {
        chosen.rows[p].push_back(static_cast<std::uint32_t>(k));
        ++total;
      }
    }
  }
  // The first or last lines of those: [keep_from, keep_to) in selection order.
  std::size_t keep_from = 0;
  std::size_t keep_to = total;
  if (select.first) keep_to = std::min(keep_to, *select.first);
  // `last` counts within what `first` left: with 10 rows, first 6 and last 2, keep_to is 6 and
  // keep_from 4, which shows rows 4 and 5.
  if (select.last) keep_from = keep_to - std::min(keep_to - keep_from, *select.last);
  std::size_t seen = 0;
  for (std::size_t p = 0; p < folded.pieces.size(); ++p) {
    auto& indices = chosen.rows[p];
    const std::size_t before = seen;
    seen += indices.size();
    // Clamping makes the global range local to the piece. For [4, 6) and a piece that holds rows 3
    // and 4, lo is 4 - 3 = 1 and hi is 5 - 3 = 2, so its second index stays; a piece wholly
    // outside gets lo equal to hi and is emptied.
    const std::size_t lo = std::clamp(keep_from, before, seen) - before;
    const std::size_t hi = std::clamp(keep_to, before, seen) - before;
    indices.erase(indices.begin() + static_cast<std::ptrdiff_t>(hi), indices.end());
    indices.erase(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(lo));
    for (const std::uint32_t k : indices) {
      const Shown& row = folded.pieces[p].rows[k];
      chosen.widths.widen(row.rev, row.author_chars, row.kind, row.touched);
    }
  }
  return chosen;
}

}  // namespace

IoResult<std::optional<Report>> write_folded(Folded& folded, std::string name,
                                             const std::function<std::string()>& source, const LogSink& sink,
                                             const LogOptions& options) {
  // The tags each rev carries at the end of the history, as shown.
  Tags::Map tags = folded.tags.map();
  // With a selection, only the rows it shows, and columns as wide as they
  // need (the tag column counts the tags of the revs shown).
  std::optional<Chosen> chosen;
  if (options.select.any()) {
    // Must run before the loop below rewrites the labels through sink.shown, since the selected
    // tag is compared with the name as parsed.
    chosen = choose(folded, tags, options.select);
    folded.widths = chosen->widths;
  }
  std::vector<Rev> shown_revs;
  if (chosen) {
    for (std::size_t p = 0; p < folded.pieces.size(); ++p) {
      // Gathered in piece and row order, in which revs rise, so the binary search below needs no
      // sort.
      for (const std::uint32_t k : chosen->rows[p]) shown_revs.push_back(folded.pieces[p].rows[k].rev);
    }
  }
  for (auto& [rev, labels] : tags) {
    if (sink.shown) {
      for (std::string& label : labels) label = sink.shown(label);
    }
    if (!chosen || std::binary_search(shown_revs.begin(), shown_revs.end(), rev)) folded.widths.widen_tags(labels);
  }
  static const std::vector<std::string> kNone;
  // May run on several threads at once, so it only reads the shared state and keeps its writer and
  // block local.
  const auto lay_out = [&](std::size_t i) {
    const Folded::Piece& piece = folded.pieces[i];
    const std::string_view texts = piece.texts;
    history::LineWriter writer(folded.widths, options.zone);
    std::string block;
    // About a text line's worth a row, or a JSON line's, which carries the
    // digest, the id and the references too.
    block.reserve(piece.rows.size() * (options.json ? 400 : 128));
    // The revs of a piece rise, so its tags are met in order: one search
    // for the first, then a step per tagged rev.
    auto next_tag = piece.rows.empty() ? tags.end() : tags.lower_bound(piece.rows.front().rev);
    const std::size_t count = chosen ? chosen->rows[i].size() : piece.rows.size();
    for (std::size_t n = 0; n < count; ++n) {
      const std::size_t k = chosen ? chosen->rows[i][n] : n;
      const Shown& row = piece.rows[k];
      while (next_tag != tags.end() && next_tag->first < row.rev) ++next_tag;
      const bool tagged = next_tag != tags.end() && next_tag->first == row.rev;
      const std::vector<std::string>& row_tags = tagged ? next_tag->second : kNone;
      if (options.json) {
        const JsonPart& part = piece.json[k];
        const std::optional<std::string_view> id =
            part.has_id ? std::optional<std::string_view>(texts.substr(part.id_at, part.id_len)) : std::nullopt;
        history::append_json_line(block, row.rev, row.kind, row.wall_time, texts.substr(row.author_at, row.author_len),
                                  id, texts.substr(row.label_at, row.label_len),
                                  texts.substr(part.touched_at, part.touched_len), row_tags, part.digest);
      } else {
        writer.append(block, row.rev, row.wall_time, texts.substr(row.author_at, row.author_len), row.author_chars,
                      row.kind, row.touched, row_tags, texts.substr(row.label_at, row.label_len));
      }
    }
    return block;
  };
  const auto write = [&](std::size_t i, std::string&& block) {
    // What is written is let go at once.
    Folded::Piece().rows.swap(folded.pieces[i].rows);
    std::vector<JsonPart>().swap(folded.pieces[i].json);
    std::string().swap(folded.pieces[i].texts);
    sink.write(block);
    return true;
  };
  // A piece that cannot have its memory on several threads is laid out
  // again, with the rest, on one.
  std::size_t from = 0;
  std::size_t threads = options.threads;
  for (;;) {
    const parallel::Ran ran = parallel::ordered(
        folded.pieces.size() - from, threads, threads * 2, [&](std::size_t i) { return lay_out(from + i); },
        [&](std::size_t i, std::string&& block) { return write(from + i, std::move(block)); });
    if (!ran.starved) break;
    if (threads <= 1) return std::unexpected(IoError::out_of_memory());
    // `starved` counts from the start of this run, so it is added to `from`. The pieces before it
    // are taken as written and freed, so starting again from 0 would lose their rows.
    from += *ran.starved;
    threads = 1;
  }
  if (std::holds_alternative<Scan::Clean>(folded.end)) {
    return std::optional<Report>();
  }
  if (sink.ended) sink.ended(folded.end);
  return ended(std::move(name), source(), folded.end);
}

}  // namespace loomstave_store::dump::chunks
