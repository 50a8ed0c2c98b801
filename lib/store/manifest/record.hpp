// Manifest rows, their JSON reading, and the canonical byte form of JSON
// values that row digests and rewritten manifests use.
//
// The module's sources: record_read.cpp (the row from a line, by the general
// reader and the shortcuts), record_scan.cpp (the reader of canonical lines
// and editors' spellings), record_write.cpp (canonical bytes) and
// record_digest.cpp (the digest of a line as written); the pieces they share
// are declared in internal/record_parts.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "doc/hash.hpp"
#include "doc/id.hpp"
#include "json/reader.hpp"

namespace loomstave_json {
struct Value;
}

namespace loomstave_store {

struct DigestKind {
  static constexpr std::string_view word = "digest";
};

// A 32-byte BLAKE3 digest: text form 64 lowercase hexadecimal digits; parsing
// accepts either case with the rules and messages of a hash (BadHash).
// Digest::of(bytes) is the BLAKE3 digest of the bytes.
using Digest = loomstave_doc::Hash<DigestKind>;

// The chain's anchor: the digest of "loomstave.manifest.v1".
[[nodiscard]] Digest genesis() noexcept;

// What a commit was.
struct RowKind {
  struct Edit {
    friend bool operator==(const Edit&, const Edit&) = default;
  };
  struct Undo {
    std::uint64_t of = 0;  // the rev of the edit or redo this row undoes
    friend bool operator==(const Undo&, const Undo&) = default;
  };
  struct Redo {
    std::uint64_t of = 0;  // the rev of the undo this row reverses
    friend bool operator==(const Redo&, const Redo&) = default;
  };
  struct Tag {
    friend bool operator==(const Tag&, const Tag&) = default;
  };
  struct Untag {
    friend bool operator==(const Untag&, const Untag&) = default;
  };
  using Value = std::variant<Edit, Undo, Redo, Tag, Untag>;

  Value value;

  constexpr RowKind() = default;  // Edit
  template <class T>
    requires std::is_constructible_v<Value, T>
  constexpr RowKind(T alternative) noexcept : value(alternative) {}  // NOLINT: implicit by design

  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  // Edit, Undo and Redo create a rev; Tag and Untag name an existing one.
  [[nodiscard]] bool creates_rev() const noexcept { return value.index() <= 2; }
  // "edit", "undo", "redo", "tag", "untag".
  [[nodiscard]] std::string_view name() const noexcept;

  friend bool operator==(const RowKind&, const RowKind&) = default;
};

// Who wrote a row.
struct Identity {
  std::string name;
  std::optional<std::string> id;  // absent and null read as nullopt; written as null
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The editor's view when the row was written.
struct Camera {
  float x = 0;
  float y = 0;
  float zoom = 1;
  friend bool operator==(const Camera&, const Camera&) = default;
};

// One manifest row, members in the order of its field table.
struct Row {
  std::uint64_t rev = 0;
  RowKind kind;
  std::uint64_t wall_time = 0;  // milliseconds since the Unix epoch, UTC
  Identity author;
  std::string label;
  std::vector<loomstave_doc::Id<loomstave_doc::BlockKind>> scope;
  std::vector<std::string> scope_names;  // optional; omitted when empty
  Camera camera;
  std::vector<loomstave_doc::EntityRef> touched;  // optional; omitted when empty
  bool truncated = false;                         // optional; omitted when false
  Digest hash;
  Digest parent;

  friend bool operator==(const Row&, const Row&) = default;
};

// Reads one line (without its line feed) as a row: one JSON object, white
// space around it allowed (a carriage return included), unknown members
// skipped but validated, known members at most once, required members
// present. Errors carry line 1 and the column within the line. A camera value
// that a 32-bit float cannot hold is rejected ("invalid value: floating point
// `1e39`, expected a finite 32-bit float"), so every row read can be written
// and read back. Only the object form is accepted ("struct Row"). The readers
// of canonical lines and of editors' spellings are tried first, and the
// general reader, which words every error, last (see RowReader).
[[nodiscard]] loomstave_json::Result<Row> read_row(std::string_view line);

// Reads a line only when it is byte for byte the canonical bytes of a row:
// true with that row (the one read_row gives), else false with a default row.
[[nodiscard]] bool read_canonical_row(std::string_view line, Row& row);
// read_row without its shortcuts: the general reader alone (same rows, same
// errors), for checking the shortcuts against.
[[nodiscard]] loomstave_json::Result<Row> read_row_by_general_reader(std::string_view line);

// Appends the canonical bytes of a JSON value: no white space, object keys in
// ascending byte order, the float layout and string escapes of the manifest's
// canonical form.
void write_canonical(const loomstave_json::Value& value, std::string& out);
// The canonical pieces, for writers that build canonical text directly.
void write_canonical_float(double value, std::string& out);
void write_canonical_string(std::string_view text, std::string& out);

// The canonical bytes of a row (no line feed), written straight from the row.
[[nodiscard]] std::string canonical_bytes(const Row& row);
void append_canonical_bytes(const Row& row, std::string& out);

// The digest of a row as written on its line (line feed excluded): BLAKE3 of
// the line when it is the row's canonical spelling, else of the canonical
// bytes of the line's generic JSON value (so unknown members count, and
// member order, white space and number spelling do not). `row` is the row
// read from `line`.
[[nodiscard]] Digest digest_as_written(const Row& row, std::string_view line);

// How a line that reads as a row is spelled, which decides the work of its
// digest as written.
enum class Spelling : std::uint8_t {
  // Byte for byte the canonical bytes of its row: the digest is BLAKE3 of
  // the line.
  Canonical,
  // Another spelling of what the row holds and of nothing else (white space,
  // member order, escapes, numbers written otherwise for the same values):
  // the line's generic value is written canonically as the row's canonical
  // bytes.
  OfTheRow,
  // Anything else (members the row does not keep, an absent author id, an
  // empty optional list, a camera value the row narrows): the line's generic
  // value is written canonically.
  Other,
};

// The row reader with its working space, for callers that read many lines
// (the manifest walk): reused from line to line, so that reading a manifest
// allocates little. It keeps nothing that carries meaning from one call to
// the next: read() tells how the line is spelled, and the caller hands that
// answer back to digest_as_written() with the row and the line. Readers
// share nothing, so threads that each have their own may read at once.
class RowReader {
 public:
  // read_row(line) into `row` (whose old content is dropped), and how the
  // line is spelled. On failure `row` is unspecified.
  [[nodiscard]] loomstave_json::Result<Spelling> read(std::string_view line, Row& row);

  // digest_as_written(row, line), given the row and the spelling that read()
  // gave for that line.
  [[nodiscard]] Digest digest_as_written(const Row& row, Spelling spelling, std::string_view line);
  // digest_as_written(row, line) for a row from anywhere.
  [[nodiscard]] Digest digest_as_written(const Row& row, std::string_view line);

  // The working space of the readers and canonicalisers in the record's
  // sources; its content means nothing between calls.
  struct Space {
    // An object member of a text being written canonically: its raw key in
    // `keys`, its canonical value in the output, and the key's first eight
    // bytes, big-endian and zero-padded (numbers that compare as the keys do,
    // unless equal).
    struct Member {
      std::size_t key_at, key_len;
      std::size_t value_at, value_len;
      std::uint64_t prefix;
    };
    std::string scratch;  // escaped strings and keys, decoded
    std::string keys;
    std::vector<Member> members;
    std::string canonical;  // canonical bytes being built
  };

 private:
  Space space_;
};

}  // namespace loomstave_store
