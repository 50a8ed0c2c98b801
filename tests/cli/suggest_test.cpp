// The similar-subcommand tip: near misses only.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "suggest.hpp"

namespace {

// Each word that earns a tip here is one edit from its name; "foo", two substitutions away from
// "log", gets none.
TEST(Suggest, NearMissesOnly) {
  constexpr std::array<std::string_view, 4> kNames{"log", "verify", "migrate", "help"};
  const struct {
    std::string_view word;
    std::string_view expected;  // empty: no tip
  } cases[] = {
      {"lgo", "log"},
      {"og", "log"},
      {"logs", "log"},
      {"verfy", "verify"},
      {"vreify", "verify"},
      {"migrat", "migrate"},
      {"mgirate", "migrate"},
      {"halp", "help"},
      {"foo", ""},
      {"frob", ""},
      {"x", ""},
      {"verifying", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto near = cli::nearest(c.word, kNames);
    // No tip folds to an empty string, which cannot be mistaken for an entry of kNames.
    EXPECT_EQ(near.value_or(""), c.expected) << c.word;
  }
  // Swapping two neighbours costs one edit; with substitutions alone this would be 2.
  EXPECT_EQ(cli::edit_distance("lgo", "log"), 1u);
  EXPECT_EQ(cli::edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(cli::edit_distance("", "abc"), 3u);
}

}  // namespace
