// The public JSON parsing corpus: every y_ text accepted, every n_ text
// rejected, no i_ text crashes. Also replays the fuzz seed corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"

#if __has_include("store/manifest/record.hpp") && !defined(LOOMSTAVE_JSON_ONLY)
#include "store/manifest/record.hpp"
#define LOOMSTAVE_HAVE_ROW_READER 1
#endif

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    const bool skip_ok = skipped.has_value() && reader.finish().has_value();
    EXPECT_EQ(skip_ok, value.has_value()) << name;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(value.has_value()) << name << ": " << value.error().display();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(value.has_value()) << name;
    }
  }
}

// Every seed of the fuzz corpus goes through the readers without a crash.
TEST(JsonConformance, FuzzSeedCorpusReplays) {
  const fs::path root = fs::path(LOOMSTAVE_SOURCE_DIR) / "fuzz" / "corpus";
  std::size_t seen = 0;
  for (const auto& path : files_in(root / "json_value_fuzz")) {
    const std::string text = slurp(path);
    auto value = loomstave_json::parse(text);
    loomstave_json::Reader reader(text);
    auto skipped = reader.skip();
    EXPECT_EQ(skipped.has_value() && reader.finish().has_value(), value.has_value()) << path;
    ++seen;
  }
#ifdef LOOMSTAVE_HAVE_ROW_READER
  for (const auto& path : files_in(root / "row_fuzz")) {
    const std::string line = slurp(path);
    auto row = loomstave_store::read_row(line);
    if (row) {
      (void)loomstave_store::digest_as_written(*row, line);
      EXPECT_TRUE(loomstave_json::parse(line).has_value()) << path;
    }
    ++seen;
  }
#endif
  EXPECT_GT(seen, 0u);
}

}  // namespace
