// The public JSON parsing corpus: every y_ text accepted, every n_ text
// rejected, no i_ text crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing directory gives an empty list instead of an exception, so the test can fail with a
// message that names the path. Sorting keeps the order of reports the same from run to run.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JsonConformance, ParsingCorpus) {
  const fs::path dir = fs::path(LOOMSTAVE_SOURCE_DIR) / "tests" / "data" / "json-test-suite" / "test_parsing";
  const auto files = files_in(dir);
  ASSERT_FALSE(files.empty()) << "no corpus under " << dir;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string text = slurp(path);
    auto value = loomstave_json::parse(text);
    // Skipping must agree with building the tree.
    loomstave_json::Reader reader(text);
    auto skipped = reader.skip();
    // skip reads one value, so finish has to succeed as well before the text counts as accepted,
    // as parse judges the whole text. It is called only after a successful skip.
    const bool skip_ok = skipped.has_value() && reader.finish().has_value();
    EXPECT_EQ(skip_ok, value.has_value()) << name;
    if (name.starts_with("y_")) {
      // The message is built only when the check fails, which is when there is an error to show.
      EXPECT_TRUE(value.has_value()) << name << ": " << value.error().display();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(value.has_value()) << name;
    }
  }
}

}  // namespace
