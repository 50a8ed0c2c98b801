// Two `loomstave migrate` runs on one container at once: the second refuses
// at once with exit status 1 and says why, the first completes, and the
// container ends exactly as one undisturbed run leaves it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/container_builder.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"
#include "support/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using loomstave_test::files_under;
using loomstave_test::copy_container;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::Packing;
using loomstave_test::read_file;
using loomstave_test::TempDir;

const std::string kBusy = ": another migrate is running on this container\n";

void build(const std::string& root, std::uint64_t revs) { loomstave_test::write_legacy_container(root, revs); }

// Another run holds the directory's advisory lock (here the test itself
// holds it, as a run would: LOCK_EX on the container directory): migrate
// refuses at once, changes nothing, and completes once the lock is let go.
// (Stopping a real first run under strace proved timing-dependent under a
// loaded sanitizer build; the race below runs two real migrates.)
TEST(MigrateTwice, TheSecondRefusesWhileTheFirstHoldsTheContainer) {
  TempDir tmp;
  const std::string root = tmp / "board.lsv";
  build(root, 3);
  const std::string reference = tmp / "reference.lsv";
  copy_container(root, reference);
  ASSERT_EQ(loomstave_test::loomstave({"migrate", reference}).status, 0);

  const int held = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const auto before = files_under(root);
  Outcome second = loomstave_test::loomstave({"migrate", root});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, root + kBusy);
  EXPECT_EQ(files_under(root), before);

  ASSERT_EQ(::close(held), 0);
  Outcome done = loomstave_test::loomstave({"migrate", root});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out.rfind(root + ": 3 revs rewritten as gzip, and the manifest re-stamped, in ", 0), 0u) << done.out;
  EXPECT_EQ(files_under(root), files_under(reference));
}

// Two runs started together, fifty times over: one completes, the other
// refuses (or, when it starts after the first has ended, finds nothing to
// do), and the container is always as one undisturbed run leaves it.
TEST(MigrateTwice, RaceLeavesOneCompleteMigration) {
  constexpr int kRuns = 50;
  TempDir tmp;
  const std::string pristine = tmp / "pristine.lsv";
  build(pristine, 100);
  const std::string reference = tmp / "reference.lsv";
  copy_container(pristine, reference);
  ASSERT_EQ(loomstave_test::loomstave({"migrate", reference}).status, 0);
  const auto end_state = files_under(reference);
  const std::string binary = loomstave_test::binary_path();
  const std::regex rewrote(R"(.*: 100 revs rewritten as gzip, and the manifest re-stamped, in .*\n)");
  const std::regex untouched(R"(.*: already gzip: nothing to do, in .*\n)");

  std::vector<std::string> problems(kRuns);
  std::vector<char> refused(kRuns, 0);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kRuns;) {
        const std::string root = tmp / ("run" + std::to_string(i) + ".lsv");
        copy_container(pristine, root);
        const std::string stem = tmp / ("run" + std::to_string(i));
        loomstave_test::Started a = loomstave_test::start({binary, "migrate", root}, stem + "a");
        loomstave_test::Started b = loomstave_test::start({binary, "migrate", root}, stem + "b");
        Outcome outcomes[2] = {loomstave_test::finish(a), loomstave_test::finish(b)};
        int completed = 0;
        for (const Outcome& o : outcomes) {
          if (o.status == 0 && std::regex_match(o.out, rewrote)) {
            ++completed;
          } else if (o.status == 1 && o.err == root + kBusy && o.out.empty()) {
            refused[i] = 1;
          } else if (!(o.status == 0 && std::regex_match(o.out, untouched))) {
            problems[i] += "unexpected outcome " + std::to_string(o.status) + ": " + o.out + o.err;
          }
        }
        if (completed != 1) problems[i] += std::to_string(completed) + " runs rewrote the revs; ";
        if (files_under(root) != end_state) problems[i] += "the container is not as one run leaves it";
        fs::remove_all(root);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(problems[i], "") << "run " << i;
  // The runs did meet: at least one second run was refused.
  EXPECT_GT(std::count(refused.begin(), refused.end(), 1), 0);
}

}  // namespace
