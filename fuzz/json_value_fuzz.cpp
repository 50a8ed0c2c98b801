// The generic reader on any bytes: parsing into the tree and validating skip
// must agree; the typed readers, error texts and quoted literals must not
// crash on whatever they meet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "parts.hpp"

namespace {

using loomstave_fuzz::check;

// Walks the text with the typed readers, choosing a reader by the next type
// (sometimes a mismatched one); stops at the first error.
bool walk(loomstave_json::Reader& r, std::string& scratch, int depth) {
  auto t = r.peek();
  if (!t) return false;
  switch (*t) {
    case loomstave_json::Type::Object: {
      if (!r.begin_object()) return false;
      for (;;) {
        auto k = r.key(scratch);
        if (!k) return false;
        if (!*k) return true;
        (void)r.error_on_value("k");
        if (!walk(r, scratch, depth + 1)) return false;
      }
    }
    case loomstave_json::Type::Array: {
      if (!r.begin_array()) return false;
      for (;;) {
        auto e = r.element();
        if (!e) return false;
        if (!*e) return true;
        if (depth % 2 == 1) {
          if (!r.skip()) return false;
        } else if (!walk(r, scratch, depth + 1)) {
          return false;
        }
      }
    }
    case loomstave_json::Type::Number: {
      if (depth % 3 == 0) return r.u32().has_value();
      if (depth % 3 == 1) return r.i64().has_value();
      return r.f64().has_value();
    }
    case loomstave_json::Type::String: {
      if (depth % 3 == 2) return r.u64().has_value();
      auto s = r.string(scratch);
      if (!s) return false;
      (void)loomstave_json::quoted(*s, depth % 2 ? '\'' : '"');
      return true;
    }
    case loomstave_json::Type::Bool: return depth % 2 ? r.boolean().has_value() : r.u64().has_value();
    case loomstave_json::Type::Null: return r.null_if_present().has_value();
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = loomstave_json::parse(text);
  loomstave_json::Reader skipper(text);
  const bool skipped = skipper.skip().has_value() && skipper.finish().has_value();
  check(skipped == value.has_value());
  if (!value) {
    const auto& e = value.error();
    check(e.line >= 1);
    (void)e.display();
  }
  loomstave_json::Reader walker(text);
  std::string scratch;
  if (walk(walker, scratch, 0)) (void)walker.finish();
  (void)loomstave_json::quoted(text);
  return 0;
}
