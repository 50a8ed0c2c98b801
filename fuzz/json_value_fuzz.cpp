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

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Walks the text with the typed readers, choosing a reader by the next type.
void walk(loomstave_json::Reader& r, std::string& scratch, int depth) {
  auto t = r.peek();
  if (!t) return;
  switch (*t) {
    case loomstave_json::Type::Object: {
      if (!r.begin_object()) return;
      for (;;) {
        auto k = r.key(scratch);
        if (!k || !*k) return;
        (void)r.error_on_value("k");
        walk(r, scratch, depth + 1);
      }
    }
    case loomstave_json::Type::Array: {
      if (!r.begin_array()) return;
      for (;;) {
        auto e = r.element();
        if (!e || !*e) return;
        if (depth % 2 == 1) {
          if (!r.skip()) return;
        } else {
          walk(r, scratch, depth + 1);
        }
      }
    }
    case loomstave_json::Type::Number: {
      if (depth % 3 == 0) {
        (void)r.u32();
      } else if (depth % 3 == 1) {
        (void)r.i64();
      } else {
        (void)r.f64();
      }
      return;
    }
    case loomstave_json::Type::String: {
      auto s = r.string(scratch);
      if (s) (void)loomstave_json::quoted(*s, depth % 2 ? '\'' : '"');
      return;
    }
    case loomstave_json::Type::Bool:
      (void)r.u64();
      return;
    case loomstave_json::Type::Null:
      (void)r.null_if_present();
      return;
  }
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
  walk(walker, scratch, 0);
  (void)loomstave_json::quoted(text);
  return 0;
}
