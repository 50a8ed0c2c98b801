// Bench-only anchor: validates JSON with simdjson's DOM parser, the fastest
// JSON parser Debian packages. With --lines, every line of each file is one
// document (a manifest); otherwise each file is one document. Exits 1 on the
// first invalid document.
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  bool lines = false;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--lines") == 0) {
    lines = true;
    first = 2;
  }
  simdjson::dom::parser parser;
  std::size_t documents = 0;
  for (int a = first; a < argc; ++a) {
    simdjson::padded_string text;
    if (simdjson::padded_string::load(argv[a]).get(text)) {
      std::fprintf(stderr, "%s: cannot read\n", argv[a]);
      return 1;
    }
    std::string_view all(text.data(), text.size());
    if (!lines) {
      simdjson::dom::element doc;
      if (parser.parse(text).get(doc)) {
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
      // after every line there is the rest of the file and then the padded
      // string's own padding, so no line needs a copy.
      simdjson::dom::element doc;
      if (parser.parse(all.data() + start, end - start, false).get(doc)) {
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
