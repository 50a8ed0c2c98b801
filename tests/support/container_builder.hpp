// Builds containers for tests: manifest rows with a correct hash chain, rev
// files packed by the gzip or zstd command-line tools, and artwork. The row
// text and its digests are computed here, independently of the store's own
// canonical writer; the store's `Digest` is only the 32-byte type.
//
// Usage:
//   loomstave_test::TempDir dir;
//   loomstave_test::ContainerBuilder b(dir / "board.lsv");
//   b.edit({.label = "add pin", .touched = {"pin p3"}});
//   b.edit({.author = "zoë", .spelling = Spelling::Editor, .crlf = true});
//   b.undo(2).redo(3).tag(1, "v1");
//   b.torn("{\"rev\":5");   // an unfinished final row
//   b.write();              // writes manifest.jsonl
//
// Rows are written in canonical form unless a commit asks for the editor's
// spelling (members in reverse order, a space after every colon and comma,
// nested objects too); either way the digest as written is BLAKE3 of the
// canonical spelling of the line's members, which the builder produces
// directly. Number members (camera) are given as their canonical JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomstave_test {

enum class Spelling { Canonical, Editor };
enum class Packing { Gzip, Zstd, None };  // None: no rev file is written
enum class ArtFormat { Svg, Png };

// One commit row. Every member has a default, so `{}` is an ordinary edit.
struct Commit {
  std::string author = "ana";
  std::optional<std::string> author_id;  // written as null when absent
  std::string label = "edit";
  std::uint64_t wall_time = 1709647629000;  // 2024-03-05 14:07:09 UTC
  std::vector<std::string> scope = {"b1"};  // block identifier texts
  std::vector<std::string> scope_names;     // omitted when empty
  std::vector<std::string> touched;         // entity reference texts; omitted when empty
  bool truncated = false;                   // omitted when false
  // The camera members as canonical JSON number texts.
  std::string x = "0.0";
  std::string y = "0.0";
  std::string zoom = "1.0";
  Spelling spelling = Spelling::Canonical;
  bool crlf = false;  // end the line with "\r\n" (the digest is unchanged)
  // Members unknown to the row reader: key and canonical JSON value text
  // (e.g. {"note", "\"x\""}). They count in the digest.
  std::vector<std::pair<std::string, std::string>> extra;
  // Overrides, for breaking the log on purpose. Defaults: the next rev (edit,
  // undo, redo) or the given rev (tag, untag); the chain's digest; the stamp
  // of the row's rev file (tags: the stamp current at that point).
  std::optional<std::uint64_t> rev;
  std::optional<std::string> parent;  // 64 hex digits
  std::optional<std::string> hash;    // 64 hex digits
};

class ContainerBuilder {
 public:
  // The smallest document: {"version":3}.
  static constexpr std::string_view kEmptyDocument = R"({"version":3})";

  // A container in directory `root` (created with revs/ and assets/ when
  // missing). Rev files are written as rows are added; the manifest by write().
  explicit ContainerBuilder(std::string root);
  // Text only: nothing touches the disk, and a rev's stamp is BLAKE3 of its
  // document text (no packing). For manifest tests that need no files.
  ContainerBuilder();

  // Appends an edit row creating the next rev, whose rev file holds `document`.
  ContainerBuilder& edit(Commit commit = {}, std::string_view document = kEmptyDocument,
                         Packing packing = Packing::Gzip);
  // Appends an undo (of `of`) / redo (of `of`) row creating the next rev.
  ContainerBuilder& undo(std::uint64_t of, Commit commit = {}, std::string_view document = kEmptyDocument,
                         Packing packing = Packing::Gzip);
  ContainerBuilder& redo(std::uint64_t of, Commit commit = {}, std::string_view document = kEmptyDocument,
                         Packing packing = Packing::Gzip);
  // Appends a tag / untag row naming `rev`, with the tag's name as label.
  ContainerBuilder& tag(std::uint64_t rev, std::string label, Commit commit = {});
  ContainerBuilder& untag(std::uint64_t rev, std::string label, Commit commit = {});

  // Appends `text` and a line feed verbatim. The chain does not move: the
  // next row links to the row before this line (see chain_to).
  ContainerBuilder& line(std::string_view text);
  // Sets the digest (64 hex digits) the next row links to.
  ContainerBuilder& chain_to(std::string hex);
  // Appends bytes without a line feed: an unfinished final row.
  ContainerBuilder& torn(std::string_view bytes);

  // Writes artwork as assets/HASH.svg or .png; returns HASH (64 hex digits,
  // BLAKE3 of the bytes).
  std::string asset(std::string_view bytes, ArtFormat format);
  // Writes a rev file by hand: revs/NNNNNN.json.gz (or .zst) holding
  // `document` packed by the tool; returns its stamp (64 hex digits).
  std::string rev_file(std::uint64_t rev, std::string_view document, Packing packing = Packing::Gzip);

  // Writes manifest.jsonl with the text so far. Returns the root.
  const std::string& write() const;

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] const std::string& manifest() const { return text_; }
  // The lines of the rows appended by edit/undo/redo/tag/untag, without their
  // line endings, and their digests as written (64 hex digits), in order.
  [[nodiscard]] const std::vector<std::string>& rows() const { return rows_; }
  [[nodiscard]] const std::vector<std::string>& digests() const { return digests_; }
  // The digest the next row links to (genesis at first).
  [[nodiscard]] const std::string& head() const { return before_; }
  // The highest rev created so far.
  [[nodiscard]] std::uint64_t reached() const { return reached_; }
  // The byte offset at which the next line starts.
  [[nodiscard]] std::size_t offset() const { return text_.size(); }

  // BLAKE3 of "loomstave.manifest.v1", 64 hex digits.
  static std::string genesis_hex();
  // BLAKE3 of bytes, 64 hex digits.
  static std::string blake3_hex(std::string_view bytes);
  // A JSON string literal in canonical escaping.
  static std::string json_string(std::string_view text);
  // Packs bytes with `gzip -n -c` / `zstd -q -c`.
  static std::string gzip(std::string_view bytes);
  static std::string zstd(std::string_view bytes);
  // revs/NNNNNN.json.gz (or .zst), the rev zero-padded to six digits.
  static std::string rev_entry(std::uint64_t rev, Packing packing = Packing::Gzip);

 private:
  ContainerBuilder& append(std::string kind_canonical, std::string kind_editor, std::uint64_t rev, bool creates,
                           const Commit& commit, std::string_view document, Packing packing);

  std::string root_;  // empty: text only
  std::string text_;
  std::vector<std::string> rows_;
  std::vector<std::string> digests_;
  std::string before_;
  std::string stamp_;  // of the last rev created
  std::uint64_t reached_ = 0;
};

// A legacy container at `root`: `revs` zstd revs, rev N holding
// {"version":3,"name":"rev N"}, and a tag "v1" of rev 1.
void write_legacy_container(const std::string& root, std::uint64_t revs);

}  // namespace loomstave_test
