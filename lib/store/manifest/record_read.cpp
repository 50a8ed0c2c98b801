// A row from a line: the general reader over the JSON pull reader, which
// takes every spelling and words every error, and the row reader that tries
// the scanners of record_scan.cpp first.
#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

#include "internal/record_parts.hpp"
#include "store/manifest/record.hpp"

namespace loomstave_store {

namespace json = loomstave_json;
namespace doc = loomstave_doc;
using record_parts::Field;

// Hashed afresh on each call, with nothing cached. Changing any byte of the text changes the
// anchor.
Digest genesis() noexcept { return Digest::of(std::string_view("loomstave.manifest.v1")); }

// The table is indexed by the variant's alternative index, so its order must be that of
// RowKind::Value: an Undo has index 1 and gives "undo". A new alternative needs its name at the
// same position, and creates_rev() depends on the same order.
std::string_view RowKind::name() const noexcept {
  constexpr std::string_view names[] = {"edit", "undo", "redo", "tag", "untag"};
  return names[value.index()];
}

// Switching on the length first leaves at most three comparisons for a key: "parent" has 6 bytes
// and is compared with "author", "camera" and itself. Matching is exact, case included, so "Rev"
// is Unknown. A new field must go under the case of its own length, or it reads as an unknown
// member.
record_parts::Field record_parts::field_of(std::string_view k) noexcept {
  switch (k.size()) {
    case 3: return k == "rev" ? Field::Rev : Field::Unknown;
    case 4:
      if (k == "kind") return Field::Kind;
      if (k == "hash") return Field::Hash;
      return Field::Unknown;
    case 5:
      if (k == "label") return Field::Label;
      if (k == "scope") return Field::Scope;
      return Field::Unknown;
    case 6:
      if (k == "author") return Field::Author;
      if (k == "camera") return Field::Camera;
      if (k == "parent") return Field::Parent;
      return Field::Unknown;
    case 7: return k == "touched" ? Field::Touched : Field::Unknown;
    case 9:
      if (k == "wall_time") return Field::WallTime;
      if (k == "truncated") return Field::Truncated;
      return Field::Unknown;
    case 11: return k == "scope_names" ? Field::ScopeNames : Field::Unknown;
    default: return Field::Unknown;
  }
}

// ---------------------------------------------------------------------------
// The general reader
// ---------------------------------------------------------------------------

namespace {

// Callers use this when the repeated key has been read but its value has not, so the first value
// is still in place when the error is returned.
json::Error duplicate(const json::Reader& reader, std::string_view field) {
  return reader.error_on_value(fmt::format("duplicate field `{}`", field));
}

// Called once key() has reported the end of the object, since only then is it certain that the
// member does not come later.
json::Error missing(const json::Reader& reader, std::string_view field) {
  return reader.error_here(fmt::format("missing field `{}`", field));
}

// Reads a double and narrows it. Lost precision is accepted: 0.1 becomes the nearest float and
// 1e-50 becomes 0. Only a value too large for a float is refused, such as 1e39, where the largest
// float is about 3.4e38.
json::Result<float> read_f32(json::Reader& reader) {
  auto d = reader.f64("f32");
  if (!d) return std::unexpected(std::move(d.error()));
  const auto f = static_cast<float>(*d);
  // A value beyond the float range would become an infinity, which the
  // canonical form writes as null and no row reader accepts back.
  if (std::isinf(f))
    return std::unexpected(reader.error_on_value(
        fmt::format("invalid value: {}, expected a finite 32-bit float", json::describe_float(*d))));
  return f;
}

// The text is copied because the view the reader returns may lie in `scratch`, which the next
// string or key overwrites.
json::Status read_string_into(json::Reader& reader, std::string& scratch, std::string& out) {
  auto s = reader.string(scratch);
  if (!s) return std::unexpected(std::move(s.error()));
  out.assign(s->data(), s->size());
  return {};
}

json::Status read_identity(json::Reader& reader, std::string& scratch, Identity& out) {
  if (auto s = reader.begin_object("struct Identity"); !s) return s;
  bool have_name = false;
  bool have_id = false;
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // This view may lie in `scratch`, which the value's reader uses again, so it is compared
    // before the value is read and not used afterwards.
    const auto k = **key;
    if (k == "name") {
      if (have_name) return std::unexpected(duplicate(reader, "name"));
      have_name = true;
      if (auto s = read_string_into(reader, scratch, out.name); !s) return s;
    } else if (k == "id") {
      if (have_id) return std::unexpected(duplicate(reader, "id"));
      // A flag of its own is needed because out.id cannot tell a null from an absent member: in
      // {"id":null,"id":"a"} the second `id` must still count as a duplicate.
      have_id = true;
      auto null = reader.null_if_present();
      if (!null) return std::unexpected(std::move(null.error()));
      if (*null) {
        out.id.reset();
      } else {
        if (!out.id) out.id.emplace();
        if (auto s = read_string_into(reader, scratch, *out.id); !s) return s;
      }
    } else if (auto s = reader.skip(); !s) {
      return s;
    }
  }
  if (!have_name) return std::unexpected(missing(reader, "name"));
  return {};
}

// All three members are required, in any order; other members are skipped. When several are
// missing, the error names the first in the order x, y, zoom.
json::Status read_camera(json::Reader& reader, std::string& scratch, Camera& out) {
  if (auto s = reader.begin_object("struct Camera"); !s) return s;
  bool have[3] = {false, false, false};
  constexpr std::string_view names[3] = {"x", "y", "zoom"};
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const auto k = **key;
    // One index picks the name, the `have` flag and the destination, so the three must keep the
    // same order; -1 marks a member the camera does not keep.
    const int field = k == "x" ? 0 : k == "y" ? 1 : k == "zoom" ? 2 : -1;
    if (field < 0) {
      if (auto s = reader.skip(); !s) return s;
      continue;
    }
    const auto f = static_cast<std::size_t>(field);
    if (have[f]) return std::unexpected(duplicate(reader, names[f]));
    have[f] = true;
    auto v = read_f32(reader);
    if (!v) return std::unexpected(std::move(v.error()));
    (f == 0 ? out.x : f == 1 ? out.y : out.zoom) = *v;
  }
  for (std::size_t f = 0; f < 3; ++f)
    if (!have[f]) return std::unexpected(missing(reader, names[f]));
  return {};
}

constexpr std::string_view kKindVariants = "one of `edit`, `undo`, `redo`, `tag`, `untag`";

enum class KindName { Edit, Undo, Redo, Tag, Untag, Unknown };

// Serves both forms of a kind: the plain string and the key of the one-member object.
KindName kind_name(std::string_view s) {
  if (s == "edit") return KindName::Edit;
  if (s == "undo") return KindName::Undo;
  if (s == "redo") return KindName::Redo;
  if (s == "tag") return KindName::Tag;
  if (s == "untag") return KindName::Untag;
  return KindName::Unknown;
}

json::Error unknown_kind(const json::Reader& reader, std::string_view name) {
  return reader.error_on_value(fmt::format("unknown variant `{}`, expected {}", name, kKindVariants));
}

// The payload of {"undo": {...}} or {"redo": {...}}: an object with `of`.
json::Result<std::uint64_t> read_of(json::Reader& reader, std::string& scratch, std::string_view expected) {
  if (auto s = reader.begin_object(expected); !s) return std::unexpected(std::move(s.error()));
  // The optional is also the record that `of` was seen, so a repeated `of` is caught even when the
  // first was 0.
  std::optional<std::uint64_t> of;
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "of") {
      if (of) return std::unexpected(duplicate(reader, "of"));
      auto v = reader.u64();
      if (!v) return std::unexpected(std::move(v.error()));
      of = *v;
    } else if (auto s = reader.skip(); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (!of) return std::unexpected(missing(reader, "of"));
  return *of;
}

// A kind has two forms. "edit", "tag" and "untag" may stand as plain strings or as an object with
// a null payload, {"edit":null}. Undo and redo need a rev, so only the object form is accepted, as
// in {"undo":{"of":3}}; the bare string "undo" is an error.
json::Result<RowKind> read_kind(json::Reader& reader, std::string& scratch) {
  auto type = reader.peek();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == json::Type::String) {
    auto s = reader.string(scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    // Each enumerator returns here, so a string never goes on to the object form below.
    switch (kind_name(*s)) {
      case KindName::Edit: return RowKind::Edit{};
      case KindName::Tag: return RowKind::Tag{};
      case KindName::Untag: return RowKind::Untag{};
      case KindName::Undo:
      case KindName::Redo:
        return std::unexpected(reader.error_on_value("invalid type: unit variant, expected struct variant"));
      case KindName::Unknown: return std::unexpected(unknown_kind(reader, *s));
    }
  }
  if (*type != json::Type::Object) return std::unexpected(reader.invalid_type("enum RowKind"));

  if (auto s = reader.begin_object(); !s) return std::unexpected(std::move(s.error()));
  auto key = reader.key(scratch);
  if (!key) return std::unexpected(std::move(key.error()));
  // An empty object names no kind, and is refused here before the key is dereferenced.
  if (!*key) return std::unexpected(reader.error_here("invalid length 0, expected map containing 1 entry"));
  RowKind kind;
  switch (kind_name(**key)) {
    case KindName::Edit:
    case KindName::Tag:
    case KindName::Untag: {
      const auto name = kind_name(**key);
      auto null = reader.null_if_present();
      if (!null) return std::unexpected(std::move(null.error()));
      if (!*null) return std::unexpected(reader.invalid_type("unit"));
      kind = name == KindName::Edit  ? RowKind(RowKind::Edit{})
             : name == KindName::Tag ? RowKind(RowKind::Tag{})
                                     : RowKind(RowKind::Untag{});
      break;
    }
    case KindName::Undo: {
      auto of = read_of(reader, scratch, "struct variant RowKind::Undo");
      if (!of) return std::unexpected(std::move(of.error()));
      kind = RowKind::Undo{*of};
      break;
    }
    case KindName::Redo: {
      auto of = read_of(reader, scratch, "struct variant RowKind::Redo");
      if (!of) return std::unexpected(std::move(of.error()));
      kind = RowKind::Redo{*of};
      break;
    }
    // An unknown kind is refused before its payload is looked at, so the message can still quote
    // the key.
    case KindName::Unknown: return std::unexpected(unknown_kind(reader, **key));
  }
  // Asking for another key both finds the end of the object and refuses a second entry:
  // {"edit":null,"tag":null} fails here, even though its first entry was complete.
  auto next = reader.key(scratch);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) return std::unexpected(reader.error_on_value("invalid length 2, expected map containing 1 entry"));
  return kind;
}

// Calls `each` once per element, and `each` must consume exactly that element before the next
// element() call. The first error ends the loop; elements stored before it stay in the caller's
// list. An empty array succeeds without a call.
template <class Each>
json::Status read_array(json::Reader& reader, Each&& each) {
  if (auto s = reader.begin_array(); !s) return s;
  for (;;) {
    auto more = reader.element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto s = each(); !s) return s;
  }
}

// Stores a read value into `out`, or passes its error on.
template <class T, class U>
json::Status store(json::Result<T>&& read, U& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// Reads the value that follows a key, consuming it whatever the field is. The three list fields
// append to what the row holds, so they depend on the row starting out empty and on the caller
// refusing a repeated field.
json::Status read_member(json::Reader& reader, std::string& scratch, Field field, Row& row) {
  switch (field) {
    case Field::Rev: return store(reader.u64(), row.rev);
    case Field::Kind: return store(read_kind(reader, scratch), row.kind);
    case Field::WallTime: return store(reader.u64(), row.wall_time);
    case Field::Author: return read_identity(reader, scratch, row.author);
    case Field::Label: return read_string_into(reader, scratch, row.label);
    case Field::Scope:
      return read_array(reader, [&]() -> json::Status {
        auto id = doc::read_id<doc::BlockKind>(reader, scratch);
        if (!id) return std::unexpected(std::move(id.error()));
        row.scope.push_back(*id);
        return {};
      });
    case Field::ScopeNames:
      return read_array(reader, [&]() -> json::Status {
        auto s = reader.string(scratch);
        if (!s) return std::unexpected(std::move(s.error()));
        row.scope_names.emplace_back(*s);
        return {};
      });
    case Field::Camera: return read_camera(reader, scratch, row.camera);
    case Field::Touched:
      return read_array(reader, [&]() -> json::Status {
        auto r = doc::read_entity_ref(reader, scratch);
        if (!r) return std::unexpected(std::move(r.error()));
        row.touched.push_back(*r);
        return {};
      });
    case Field::Truncated: return store(reader.boolean(), row.truncated);
    case Field::Hash: return store(doc::read_hash<DigestKind>(reader, scratch), row.hash);
    case Field::Parent: return store(doc::read_hash<DigestKind>(reader, scratch), row.parent);
    // Unknown members go on to skip() below, which still moves the reader past the value.
    case Field::Unknown: break;
  }
  return reader.skip();
}

json::Status read_row_object(json::Reader& reader, std::string& scratch, Row& row) {
  if (auto s = reader.begin_object("struct Row"); !s) return s;
  // One bit per known field. The set serves twice: to refuse repeats as they come, and to find
  // missing members at the end.
  std::uint32_t seen = 0;
  for (;;) {
    auto key = reader.key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const Field field = record_parts::field_of(**key);
    if (field != Field::Unknown) {
      // Checked before the value is read, or a second `scope` would be appended to the first.
      // Unknown names have no bit and may repeat.
      if (seen & record_parts::bit(field))
        return std::unexpected(duplicate(reader, record_parts::kFieldNames[static_cast<std::size_t>(field)]));
      seen |= record_parts::bit(field);
    }
    if (auto s = read_member(reader, scratch, field, row); !s) return s;
  }
  // The first required member missing, in table order.
  for (std::size_t f = 0; f < std::size(record_parts::kFieldNames); ++f) {
    // The cast needs kFieldNames to list the names in the order of the Field enumerators. That
    // order also decides which of several missing members is reported.
    const auto field = static_cast<Field>(f);
    if ((record_parts::kRequired & record_parts::bit(field)) && !(seen & record_parts::bit(field)))
      return std::unexpected(missing(reader, record_parts::kFieldNames[f]));
  }
  return {};
}

}  // namespace

// `row` must come in default: absent optional members are left untouched and lists are appended
// to. On failure it keeps whatever was read before the error.
json::Status record_parts::read_general(std::string_view line, std::string& scratch, Row& row) {
  json::Reader reader(line);
  if (auto s = read_row_object(reader, scratch, row); !s) return s;
  // The object alone is not enough: finish() checks what follows it, so a second value on the line
  // is an error.
  return reader.finish();
}

// ---------------------------------------------------------------------------
// The row reader: the canonical scanner, the editor's, then the general one
// ---------------------------------------------------------------------------

namespace {

// Makes `row` equal to Row{}, keeping the room its strings and lists have,
// so that a reader going from line to line with one row allocates nothing
// for rows no larger than those before.
void reset(Row& row) {
  // One name per member: a member added to Row stops this from compiling
  // until it is cleared here too.
  auto& [rev, kind, wall_time, author, label, scope, scope_names, camera, touched, truncated, hash, parent] = row;
  rev = 0;
  kind = RowKind{};
  wall_time = 0;
  author.name.clear();
  // Unlike the other strings, the id gives up its room here, because the optional destroys the
  // string it held.
  author.id.reset();
  label.clear();
  scope.clear();
  scope_names.clear();
  camera = Camera{};
  touched.clear();
  truncated = false;
  hash = Digest{};
  parent = Digest{};
}

// The canonical scanner, the editor's, then the general reader; `row` starts
// out default.
json::Result<Spelling> read_line(std::string_view line, std::string& scratch, Row& row) {
  // Each attempt must start from a default row, hence the resets between them: list elements
  // stored by a scan that gave up would otherwise appear twice. The order matters too, as only the
  // last reader can return an error; a false from a scanner just passes the line on.
  if (record_parts::scan_canonical(line, row)) return Spelling::Canonical;
  reset(row);
  bool of_the_row = false;
  if (record_parts::scan_editor(line, row, of_the_row)) return of_the_row ? Spelling::OfTheRow : Spelling::Other;
  reset(row);
  if (auto s = record_parts::read_general(line, scratch, row); !s) return std::unexpected(std::move(s.error()));
  // The general reader does not tell how the line was spelled. Other is right for any line, since
  // its digest is made from the line itself and not from the row; it only costs more work.
  return Spelling::Other;
}

}  // namespace

// `row` may still hold the previous line's content, so it is cleared before the first scanner sees
// it. The scratch string is kept in the reader and keeps its room from line to line.
json::Result<Spelling> RowReader::read(std::string_view line, Row& row) {
  reset(row);
  return read_line(line, space_.scratch, row);
}

bool read_canonical_row(std::string_view line, Row& row) {
  row = Row{};
  if (record_parts::scan_canonical(line, row)) return true;
  // Drops whatever the failed scan had stored, so that the caller gets the default row it is
  // promised.
  row = Row{};
  return false;
}

// The rows below are built in a local and moved into the result: libc++ 16's
// std::expected keeps its has-value flag in the tail padding of the value,
// where writing the value in place through *result clobbers it.

json::Result<Row> read_row(std::string_view line) {
  std::string scratch;
  Row row;
  // The spelling is used only to tell success from failure here; a caller who wants it for the
  // digest uses RowReader::read.
  if (auto spelling = read_line(line, scratch, row); !spelling) return std::unexpected(std::move(spelling.error()));
  return row;
}

// The fresh local row gives read_general the default state it needs, and neither scanner is
// called, so the result does not depend on them.
json::Result<Row> read_row_by_general_reader(std::string_view line) {
  std::string scratch;
  Row row;
  if (auto s = record_parts::read_general(line, scratch, row); !s) return std::unexpected(std::move(s.error()));
  return row;
}

}  // namespace loomstave_store
