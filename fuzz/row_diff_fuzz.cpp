// Every shortcut of the row reader and of digest_as_written against the
// general route, on any line:
// - the row reader (canonical scanner, editor's scanner, general reader)
//   gives the general reader's row, or its error with the same text and
//   position;
// - the canonical scanner takes a line exactly when it is the canonical
//   bytes of the general reader's row, and then gives that row;
// - the editor's scanner gives the general reader's row when it takes a
//   line, and when it says the line is of the row only, the line's generic
//   value is written canonically as the row's canonical bytes;
// - every digest as written (by the spelling the reader gave, from the row
//   alone, the free function) is BLAKE3 of the canonical bytes of the line's
//   generic value;
// - on any text, the any-text canonicaliser fails exactly when the generic
//   reader does, with its error, and both canonicalisers write what
//   write_canonical writes of the generic value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../lib/store/manifest/internal/record_parts.hpp"
#include "json/value.hpp"
#include "parts.hpp"
#include "store/manifest/record.hpp"

namespace {

namespace store = loomstave_store;
namespace parts = loomstave_store::record_parts;

using loomstave_fuzz::check;

// Equal rows, with the sign of each camera value (0.0 == -0.0 as floats).
bool same_row(const store::Row& a, const store::Row& b) {
  return a == b && std::signbit(a.camera.x) == std::signbit(b.camera.x) &&
         std::signbit(a.camera.y) == std::signbit(b.camera.y) &&
         std::signbit(a.camera.zoom) == std::signbit(b.camera.zoom);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto value = loomstave_json::parse(line);
  std::string generic;  // the canonical bytes of the line's generic value
  if (value) store::write_canonical(*value, generic);

  // The canonicalisers, on any text.
  store::RowReader::Space space;
  std::string out;
  const auto any = parts::canonicalise_any(line, space, out);
  check(any.has_value() == value.has_value());
  if (!value) {
    check(any.error() == value.error());
  } else {
    check(out == generic);
  }
  out.clear();
  if (parts::canonicalise_common(line, space, out)) check(value && out == generic);

  // The rows.
  const auto general = store::read_row_by_general_reader(line);
  store::RowReader reader;
  store::Row row;
  const auto spelling = reader.read(line, row);
  check(spelling.has_value() == general.has_value());
  if (!general) {
    check(spelling.error() == general.error());
    (void)general.error().display();
  } else {
    check(same_row(row, *general));
  }
  const bool canonical_line = general && store::canonical_bytes(*general) == line;

  store::Row scanned;
  const bool canonical = parts::scan_canonical(line, scanned);
  check(canonical == canonical_line);
  if (canonical) check(same_row(scanned, *general));
  if (spelling) check((*spelling == store::Spelling::Canonical) == canonical_line);

  store::Row edited;
  bool of_the_row = false;
  if (parts::scan_editor(line, edited, of_the_row)) {
    check(general && same_row(edited, *general));
    if (of_the_row) check(generic == store::canonical_bytes(*general));
  }

  if (!general) return 0;
  // A line read as a row is JSON, and a canonical line is its own canonical
  // form.
  check(value.has_value());
  if (canonical_line) check(generic == line);
  const store::Digest expected = store::Digest::of(std::string_view(generic));
  check(reader.digest_as_written(row, *spelling, line) == expected);
  check(reader.digest_as_written(*general, line) == expected);
  check(store::digest_as_written(*general, line) == expected);
  return 0;
}
