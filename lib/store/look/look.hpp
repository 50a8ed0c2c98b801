// The engine of the commands that look into the history (show, diff, render):
// the manifest walked and its chain checked to the end, a rev named as the
// user names it, and that rev proven before anything of it is shown: its
// file's stamp against its row, its content decoded, its document read with
// every check verify makes, and the artwork it places present and intact.
// Only the revs asked for are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "doc/bytes.hpp"
#include "doc/document.hpp"
#include "doc/rev.hpp"
#include "store/container/container.hpp"
#include "store/dump/finding.hpp"
#include "store/dump/listing.hpp"
#include "store/look/rev_name.hpp"
#include "store/manifest/manifest.hpp"
#include "store/revs/assets.hpp"
#include "store/revs/revs.hpp"
#include "store/revs/zstd.hpp"
#include "store/storage/any.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store::dump {

using loomstave_doc::Rev;

// Why a look has nothing to show.
struct LookFault {
  // The manifest could not be read, the container opened, or the memory a
  // rev needs had: the error's own text.
  struct Io {
    IoError error;
  };
  // The walk of the manifest broke: verify's summary line for it and its
  // diagnostic.
  struct Broken {
    std::string summary;
    Report report;
    Finding finding;
  };
  // "the history has no rev {}: its newest is r{} (loomstave log lists every rev)"
  struct NoSuchRev {
    std::string written;
    Rev latest;
  };
  // "no rev carries the tag '{}' (loomstave log shows each rev's tags)"
  struct NoSuchTag {
    std::string tag;
  };
  // A fault of the rev's file, its document or its artwork, in verify's words.
  struct Faulty {
    revs::RevFault fault;
    Finding finding;
  };
  // "rev {} places no artwork addressed as {}"
  struct NotPlaced {
    Rev rev;
    assets::AssetHash hash;
  };
  std::variant<Io, Broken, NoSuchRev, NoSuchTag, Faulty, NotPlaced> v;

  [[nodiscard]] std::string display() const;
  // A stable word, for scripts: the error's kind word is the caller's (Io);
  // the fault's own word (Broken, Faulty); "no_such_rev", "no_such_tag",
  // "not_placed".
  [[nodiscard]] std::string_view kind() const noexcept;
};

template <class T>
using Looked = std::expected<T, LookFault>;

// Which file a proven rev was read from.
enum class Copy : std::uint8_t { None, Gzip, Zstd };

// A rev proven whole. Its content lives in the decoder that made it.
class Proven {
 public:
  [[nodiscard]] Rev rev() const noexcept { return rev_; }
  // The rev file's bytes as stored; empty for rev 0.
  [[nodiscard]] loomstave_doc::ByteView stored() const noexcept { return stored_; }
  [[nodiscard]] Copy copy() const noexcept { return copy_; }
  // The document's JSON as stored (decompressed); for rev 0 the empty
  // document, {"version":3} and a line feed.
  [[nodiscard]] loomstave_doc::ByteView content() const noexcept { return content_; }
  [[nodiscard]] const loomstave_doc::Document& document() const noexcept { return document_; }

 private:
  friend class Look;
  Rev rev_ = 0;
  Copy copy_ = Copy::None;
  loomstave_doc::Bytes stored_;
  std::variant<std::monostate, revs::Inflater, zstd::Decoder> decoder_;
  loomstave_doc::ByteView content_;
  loomstave_doc::Document document_ = loomstave_doc::Document::empty();
};

// The history walked whole and folded, and the container its revs are read
// from.
class Look {
 public:
  // Reads and walks the manifest and opens the container. A walk that ends in
  // an unfinished row serves the rows before it (unfinished() says so).
  [[nodiscard]] static Looked<Look> open(AnyStorage storage);

  // The manifest's location text.
  [[nodiscard]] const std::string& manifest() const noexcept { return manifest_; }
  // Whether the manifest ends in a row that was never finished.
  [[nodiscard]] bool unfinished() const noexcept { return unfinished_; }
  [[nodiscard]] const History& history() const noexcept { return history_; }
  // The newest rev the log created; 0 for none.
  [[nodiscard]] Rev latest() const noexcept { return history_.rows.size(); }

  // The rev a name stands for at the end of the history.
  [[nodiscard]] Looked<Rev> resolve(const RevName& name) const;
  // The rev that was visible before `rev` was committed: for an edit the
  // state it was made on, for an undo or redo the state it left. 0 for rev 0.
  [[nodiscard]] Rev before(Rev rev) const;

  // How a proven document keeps the artwork it places.
  enum class Artwork : std::uint8_t {
    // Checked as it streams, none of it held (the document keeps only what
    // it embeds).
    Checked,
    // Read, checked and attached to the document (Document::attach_assets),
    // for a caller that draws it: each file is still read once.
    Attached,
  };

  // Proves the rev (one resolve gave). Safe to call from several threads at
  // once.
  [[nodiscard]] Looked<Proven> prove(Rev rev, Artwork artwork = Artwork::Checked);
  // Proves two revs, side by side on up to `threads` threads; the fault
  // reported is the first rev's, if both have one, whatever the threads.
  [[nodiscard]] Looked<std::pair<Proven, Proven>> prove_pair(Rev first, Rev second, std::size_t threads,
                                                             Artwork artwork = Artwork::Checked);
  // The bytes of a piece of artwork the proven rev places or carries: its
  // embedded copy, or the container's file, either checked against the hash.
  [[nodiscard]] Looked<loomstave_doc::Asset> artwork(const Proven& proven, const assets::AssetHash& hash);

  Look(Look&&) noexcept = default;

 private:
  Look(std::string manifest, History history, bool unfinished, Container<AnyStorage> container);
  Looked<Proven> prove_stored(Rev rev, Artwork artwork);

  std::string manifest_;
  History history_;
  bool unfinished_ = false;
  Container<AnyStorage> container_;
};

// The content of rev 0, the empty document as the editor writes it.
[[nodiscard]] std::string empty_content();

}  // namespace loomstave_store::dump
