// Bench-only anchor: validates JSON with simdjson's DOM parser, the fastest
// JSON parser Debian packages, one parser for every document and one input
// buffer for every file.
//
// usage: simdjson_lines [--lines] FILE...
//   (none)    every file is one document
//   --lines   every line of each file is one document (a manifest). Each
//             line is its own parse: simdjson's document stream
//             (parse_many) is slower on these short lines (0.45 s of CPU
//             against 0.33 s for a 1,000,000-row manifest).
// Exits 1 on the first invalid document.
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "whole_file.hpp"

namespace {

enum class Mode { Files, Lines };

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::Files;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--lines") == 0) {
    mode = Mode::Lines;
    first = 2;
  }
  simdjson::dom::parser parser;
  loomstave_bench::WholeFile file(simdjson::SIMDJSON_PADDING);
  std::size_t documents = 0;
  for (int a = first; a < argc; ++a) {
    if (!file.load(argv[a])) return 1;
    const char* text = reinterpret_cast<const char*>(file.data());
    const std::string_view all(text, file.size());
    if (mode == Mode::Files) {
      simdjson::dom::element doc;
      if (parser.parse(text, all.size(), false).get(doc)) {
        std::fprintf(stderr, "%s: invalid JSON\n", argv[a]);
        return 1;
      }
      ++documents;
      continue;
    }
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string_view::npos) end = all.size();
      // The parser reads up to SIMDJSON_PADDING bytes past a document's end:
      // after every line there is the rest of the file and then the buffer's
      // own padding, so no line needs a copy.
      simdjson::dom::element doc;
      if (parser.parse(text + start, end - start, false).get(doc)) {
        std::fprintf(stderr, "%s: invalid JSON at byte %zu\n", argv[a], start);
        return 1;
      }
      ++documents;
      start = end + 1;
    }
  }
  std::printf("%zu documents\n", documents);
  return 0;
}
