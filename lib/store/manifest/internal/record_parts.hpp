// The pieces the sources of the record module share: the table of a row's
// members, the raw-buffer writers of canonical bytes, the line scanners and
// the two canonicalisers. Private to the store; the differential fuzz target
// reaches them too, to check each shortcut against the general route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "store/manifest/record.hpp"

namespace loomstave_store::record_parts {

// --- a row's members, in the order of the field table ---

enum class Field : std::uint8_t {
  Rev,
  Kind,
  WallTime,
  Author,
  Label,
  Scope,
  ScopeNames,
  Camera,
  Touched,
  Truncated,
  Hash,
  Parent,
  Unknown
};

inline constexpr std::string_view kFieldNames[] = {"rev",     "kind",      "wall_time",   "author",
                                                   "label",   "scope",     "scope_names", "camera",
                                                   "touched", "truncated", "hash",        "parent"};

[[nodiscard]] constexpr std::uint32_t bit(Field f) noexcept { return std::uint32_t{1} << static_cast<unsigned>(f); }

// The members a row must have.
inline constexpr std::uint32_t kRequired = bit(Field::Rev) | bit(Field::Kind) | bit(Field::WallTime) |
                                           bit(Field::Author) | bit(Field::Label) | bit(Field::Scope) |
                                           bit(Field::Camera) | bit(Field::Hash) | bit(Field::Parent);

[[nodiscard]] Field field_of(std::string_view key) noexcept;

// --- canonical bytes into a raw buffer (record_write.cpp) ---
//
// The writers put bytes at a raw pointer and return the new end, the caller
// having made room: a row is laid out with one size check and no per-byte
// capacity tests.

// Room a canonical string may need: each byte can become six, plus quotes.
[[nodiscard]] constexpr std::size_t string_room(std::size_t n) noexcept { return 6 * n + 2; }
inline constexpr std::size_t kFloatRoom = 32;  // "-1.2345678901234567e-308" and the like
inline constexpr std::size_t kIntRoom = 20;

char* put_string(char* w, std::string_view text) noexcept;
// At most kFloatRoom bytes.
char* put_float(char* w, double value) noexcept;
// An upper bound on the canonical bytes of a row, and the bytes themselves.
[[nodiscard]] std::size_t canonical_room(const Row& row) noexcept;
char* put_row(char* w, const Row& row) noexcept;

// Appends an integer's decimal digits.
void append_int(std::uint64_t value, std::string& out);
void append_int(std::int64_t value, std::string& out);

// Appends at most `room` bytes that write(p) puts at p, returning the end.
template <class Write>
inline void append_with(std::string& out, std::size_t room, Write&& write) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + room,
                           [&](char* p, std::size_t) { return static_cast<std::size_t>(write(p + at) - p); });
}

// --- reading lines (record_read.cpp, record_scan.cpp) ---

// The body of a string in the spellings the manifest's writers use, from
// s[p] (just past the opening quote): valid UTF-8, no raw control byte, the
// short escapes (the escaped slash only with `slash`) and \u00XX in lowercase
// for a control byte that has no short escape. Returns the index of the
// closing quote, or n when the text there is not such a string. When an
// escape occurs, `escaped` is set and `decoded` holds the string's bytes;
// otherwise `decoded` is untouched and the bytes are s[p, close).
[[nodiscard]] std::size_t scan_string(const char* s, std::size_t p, std::size_t n, bool slash, std::string& decoded,
                                      bool& escaped);

// The general reader: every spelling, every error worded. `row` starts out
// default; `scratch` receives escaped keys and strings.
[[nodiscard]] loomstave_json::Status read_general(std::string_view line, std::string& scratch, Row& row);

// The reader of canonical lines: true when the line is byte for byte the
// canonical bytes of a row, with that row. `row` starts out default.
[[nodiscard]] bool scan_canonical(std::string_view line, Row& row);

// The reader of editors' spellings: white space between tokens and members
// in any order, each value in a spelling it knows; anything else (unknown
// members and repeated ones included) makes it give up. True with the row it
// read and whether the line is of the row only (Spelling::OfTheRow). `row`
// starts out default.
[[nodiscard]] bool scan_editor(std::string_view line, Row& row, bool& of_the_row);

// --- canonicalising a line (record_digest.cpp) ---

// The canonical bytes of any JSON text's generic value, appended to `out`,
// through the validating reader: the reader's error for text that is not
// JSON (with `out` unspecified).
[[nodiscard]] loomstave_json::Status canonicalise_any(std::string_view text, RowReader::Space& space, std::string& out);

// The same bytes by a scanner of its own, for the spellings editors write
// (white space, members in any order, plain escapes), without the reader's
// bookkeeping: it takes only well-formed text and gives up (false, `out`
// unspecified) on anything it does not handle, such as \u escapes other
// than those of the canonical form, deep nesting or numbers the reader would
// refuse.
[[nodiscard]] bool canonicalise_common(std::string_view text, RowReader::Space& space, std::string& out);

}  // namespace loomstave_store::record_parts
