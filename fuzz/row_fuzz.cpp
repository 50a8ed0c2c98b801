// The manifest row reader on any line: a line that reads as a row must also
// read as a generic value, and its digest as written must be computable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/value.hpp"
#include "store/manifest/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto row = loomstave_store::read_row(line);
  if (!row) {
    (void)row.error().display();
    return 0;
  }
  if (!loomstave_json::parse(line)) std::abort();
  (void)loomstave_store::digest_as_written(*row, line);
  (void)loomstave_store::canonical_bytes(*row);
  return 0;
}
