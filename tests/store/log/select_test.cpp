// The log's selections in the engine: the same lines whatever the chunk
// size (a selection's first and last lines fall across pieces), the number
// of threads and the backend, as text and as JSON; and, after a walk that
// ends in a report (the manifest read again whole), the lines the clean
// history's selection gives.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "store/log/log.hpp"
#include "support/backends.hpp"
#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

namespace dump = loomstave_store::dump;
namespace history = loomstave_store::history;
using loomstave_test::Backend;
using loomstave_test::ContainerBuilder;
using loomstave_test::Packing;
using loomstave_test::TempDir;
using Lines = std::vector<std::string>;

// Rev n is stamped n hours after this, so rev 1 falls at 01:00 and rev 90 at 18:00 three days
// later.
constexpr std::uint64_t kStart = 1709596800000;  // 2024-03-05 00:00:00 UTC
constexpr std::uint64_t kStep = 3'600'000;       // an hour a commit
constexpr std::uint64_t kRevs = 90;

// The test for 11 comes first, so revs 33 and 66 go to the long name although 3 divides them too;
// "ana" is left with 28 of the ninety revs.
std::string author_of(std::uint64_t rev) {
  if (rev % 11 == 0) return "Bartholomew Longname-Smythe";
  return rev % 3 == 0 ? "ana" : "bo";
}

// Ninety edits an hour apart (no rev files: the log reads none), every
// seventh tagged "t", every eleventh by a long author.
void history_into(ContainerBuilder& b) {
  for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
    b.edit({.author = author_of(rev), .label = fmt::format("commit {}", rev), .wall_time = kStart + rev * kStep},
           ContainerBuilder::kEmptyDocument, Packing::None);
  }
  // Tags are added once all the edits are in, so the row tagging rev 7 comes long after rev 7's
  // own row. The last one tags rev 84.
  for (std::uint64_t rev = 7; rev <= kRevs; rev += 7) b.tag(rev, "t");
}

// Gathers the sink's blocks into one list in the order they arrive. A walk that ends in a report
// still counts as written here; only an error fails the expectation.
Lines log_lines(const loomstave_test::Over& over, const dump::LogOptions& options) {
  Lines lines;
  dump::LogSink sink;
  sink.write = [&lines](std::string_view block) {
    for (std::string& line : loomstave_test::lines_in(block)) lines.push_back(std::move(line));
  };
  auto storage = over.storage();
  const auto written = dump::write_log(storage, sink, options);
  EXPECT_TRUE(written) << written.error().display();
  return lines;
}

std::set<std::uint64_t> revs_of(const Lines& lines) {
  std::set<std::uint64_t> out;
  for (const std::string& line : lines) {
    // A JSON line has its number right after the seven characters of {"rev":, a text line right
    // after the leading "r"; stoull then stops at the first character that is not a digit.
    const std::size_t at = line.starts_with("{\"rev\":") ? 7 : 1;
    out.insert(std::stoull(line.substr(at)));
  }
  return out;
}

std::set<std::uint64_t> revs_where(const std::function<bool(std::uint64_t)>& keep) {
  std::set<std::uint64_t> out;
  for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
    if (keep(rev)) out.insert(rev);
  }
  return out;
}

std::set<std::uint64_t> first_of(const std::set<std::uint64_t>& revs, std::size_t n) {
  std::set<std::uint64_t> out;
  for (const std::uint64_t rev : revs) {
    // Tested before the insert, so n = 0 gives an empty set; when fewer than n revs exist, all are
    // kept.
    if (out.size() == n) break;
    out.insert(rev);
  }
  return out;
}

// Walks down from the highest rev, and the set puts the result back in ascending order.
std::set<std::uint64_t> last_of(const std::set<std::uint64_t>& revs, std::size_t n) {
  std::set<std::uint64_t> out;
  for (auto it = revs.rbegin(); it != revs.rend() && out.size() < n; ++it) out.insert(*it);
  return out;
}

TEST(LogSelection, TheSameLinesForAnyChunkThreadsAndBackend) {
  TempDir dir;
  ContainerBuilder b(dir / "clean.lsv");
  history_into(b);
  b.write();
  // The same history, then a row that breaks the chain.
  ContainerBuilder broken(dir / "broken.lsv");
  history_into(broken);
  // The extra row would be rev 91. Since its link does not hold, the log stops before it, and
  // "last 5" still means 86 to 90.
  broken.chain_to(std::string(64, 'e')).edit({}, ContainerBuilder::kEmptyDocument, Packing::None).write();

  const auto at = [](std::uint64_t rev) { return static_cast<std::int64_t>(kStart + rev * kStep); };
  const auto all = revs_where([](std::uint64_t) { return true; });
  const auto by_ana = revs_where([](std::uint64_t rev) { return author_of(rev) == "ana"; });
  const auto tagged = revs_where([](std::uint64_t rev) { return rev % 7 == 0; });
  struct Case {
    const char* what;
    dump::LogSelection select;
    std::set<std::uint64_t> revs;
  };
  // The limits count what is left after the other filters: "author, last 4" is 81, 84, 87 and 90,
  // not the "ana" rows among the last four. In "span", since takes in rev 20's own instant, and
  // until stands one millisecond before rev 61, so rev 60 is the last. With "bo" and first 3, the
  // revs from 20 on give 20, 23 and 25, as 21 and 24 are by "ana" and 22 has the long name.
  const std::vector<Case> cases = {
      {"last 5", {.last = 5}, last_of(all, 5)},
      {"first 7", {.first = 7}, first_of(all, 7)},
      {"first 0", {.first = 0}, {}},
      {"author", {.author = "ana"}, by_ana},
      {"author, last 4", {.author = "ana", .last = 4}, last_of(by_ana, 4)},
      {"author, first 4", {.author = "ana", .first = 4}, first_of(by_ana, 4)},
      {"tag", {.tag = "t"}, tagged},
      {"tag, last 2", {.tag = "t", .last = 2}, last_of(tagged, 2)},
      {"span",
       {.since = history::When{at(20), at(20)}, .until = history::When{at(61) - 1, at(61) - 1}},
       revs_where([](std::uint64_t rev) { return rev >= 20 && rev <= 60; })},
      {"span, author, first 3",
       {.since = history::When{at(20), at(20)}, .author = "bo", .first = 3},
       first_of(revs_where([](std::uint64_t rev) { return rev >= 20 && author_of(rev) == "bo"; }), 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool json : {false, true}) {
      SCOPED_TRACE(json ? "json" : "text");
      dump::LogOptions options;
      options.json = json;
      options.select = c.select;
      // Taken before threads and chunk are set below, so it runs with the default options.
      const Lines reference = log_lines(loomstave_test::Over(Backend::Disk, b.root()), options);
      // Ties the reference to revs worked out without the log; the runs below need only match it,
      // line for line and in order.
      EXPECT_EQ(revs_of(reference), c.revs);
      for (const Backend backend : {Backend::Disk, Backend::Memory}) {
        for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
          // One byte is less than any row, so each row spans many chunks.
          for (const std::size_t chunk : {std::size_t{1}, std::size_t{700}}) {
            options.threads = threads;
            options.chunk = chunk;
            const std::string where =
                fmt::format("{}, {} threads, chunk {}", loomstave_test::backend_name(backend), threads, chunk);
            EXPECT_EQ(log_lines(loomstave_test::Over(backend, b.root()), options), reference) << where;
            EXPECT_EQ(log_lines(loomstave_test::Over(backend, broken.root()), options), reference)
                << where << ", broken";
          }
        }
      }
    }
  }
}

}  // namespace
