// `loomstave migrate` interrupted at every system call it writes with: each
// call in turn fails with EIO, or the process is killed as it makes the call
// (strace's fault injection on the built binary). However the run ends, every
// rev keeps a copy holding its document, temporaries never stand under a rev
// name, and an undisturbed second run completes a container that verifies.
// A run killed while the old manifest has its second name (kept for an
// editor that may write to it) leaves that name behind, holding the old
// manifest: the one trace a kill may leave beyond the temporaries.
//
// The loop runs once with LOOMSTAVE_THREADS unset (the revs prepared on
// several threads, strace counting each thread's calls on its own, so that
// the k-th call of every thread is disturbed at once) and once with 1.
#include <gtest/gtest.h>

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
using loomstave_test::run;
using loomstave_test::spawn;
using loomstave_test::TempDir;

constexpr std::uint64_t kRevs = 3;

std::string doc(std::uint64_t n) { return R"({"version":3,"name":"rev )" + std::to_string(n) + R"("})"; }

std::string rev_name(std::uint64_t rev, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "%06llu.json.%s", static_cast<unsigned long long>(rev), extension);
  return name;
}

// The files under a directory, by name relative to it.
// The end state every completed migration reaches, and the start state.
struct States {
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
};

// Checks a container left by an interrupted run; an empty text means sound.
std::string check_interrupted(const std::string& root, const States& states) {
  static const std::regex rev_file(R"(revs/\d{6}\.json\.(gz|zst))");
  static const std::regex temporary(R"((revs/)?\.[^/]+\.tmp)");
  const auto files = files_under(root);
  for (const auto& [name, bytes] : files) {
    if (name == "manifest.jsonl") {
      if (bytes != states.before.at(name) && bytes != states.after.at(name))
        return "the manifest is neither old nor new";
    } else if (name == "manifest.jsonl.late") {
      if (bytes != states.before.at("manifest.jsonl")) return "the late manifest is not the old one";
    } else if (std::regex_match(name, rev_file)) {
      // A gzip copy is the one a finished run leaves, byte for byte (the
      // packer is deterministic); a zstd copy is the original.
      const auto& reference = name.ends_with(".gz") ? states.after : states.before;
      auto expected = reference.find(name);
      if (expected == reference.end() || expected->second != bytes) return name + " is not a whole copy of its rev";
    } else if (!std::regex_match(name, temporary)) {
      return "unexpected file " + name;
    }
  }
  for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
    if (!files.contains("revs/" + rev_name(rev, "gz")) && !files.contains("revs/" + rev_name(rev, "zst"))) {
      return "rev " + std::to_string(rev) + " has no copy";
    }
  }
  return "";
}

// The files of a finished container, without a late manifest that holds the
// old manifest (left by a run killed while it had that name).
std::map<std::string, std::string> finished(const std::string& root, const States& states) {
  auto files = files_under(root);
  if (auto late = files.find("manifest.jsonl.late");
      late != files.end() && late->second == states.before.at("manifest.jsonl")) {
    files.erase(late);
  }
  return files;
}

// One run with one call disturbed, then the checks; an empty text means sound.
struct Case {
  std::string call;
  std::string fault;
  int k;
};

// strace's option that sets LOOMSTAVE_THREADS for the traced run, or takes
// it away.
std::string threads_option(const char* threads) {
  return threads == nullptr ? std::string("LOOMSTAVE_THREADS") : std::string("LOOMSTAVE_THREADS=") + threads;
}

std::string disturb(const Case& c, const char* threads, const std::string& binary, const std::string& pristine,
                    const States& states, const std::string& scratch, bool& hit) {
  const std::string work = scratch + "/board.lsv";
  const std::string log = scratch + "/strace.log";
  copy_container(pristine, work);
  const std::string where = c.call + ":" + c.fault + ":when=" + std::to_string(c.k);
  Outcome disturbed = spawn({"strace", "-f", "-qq", "-E", threads_option(threads), "-o", log, "-e", "trace=" + c.call,
                             "-e", "inject=" + where, binary, "migrate", work},
                            scratch + "/run", true);
  const std::string trace = read_file(log);
  hit = trace.find("(INJECTED)") != std::string::npos || trace.find("+++ killed by SIGKILL") != std::string::npos;
  if (!hit) {
    // The run made fewer than k such calls: it must have completed.
    if (disturbed.status != 0) return "an undisturbed run failed: " + disturbed.err;
    return files_under(work) == states.after ? "" : "an undisturbed run left another state";
  }
  if (std::string problem = check_interrupted(work, states); !problem.empty()) {
    return problem + " (the run said: " + disturbed.out + disturbed.err + ")";
  }
  Outcome again = spawn({binary, "migrate", work}, scratch + "/run");
  if (again.status != 0 || !again.err.empty()) return "the second run failed: " + again.err;
  if (finished(work, states) != states.after) {
    return "the second run left a zstd copy, a temporary or another manifest";
  }
  Outcome verified = spawn({binary, "verify", work}, scratch + "/run");
  if (verified.status != 0) return "verify refuses the result: " + verified.out + verified.err;
  return "";
}

class MigrateFaults : public ::testing::TestWithParam<const char*> {};

TEST_P(MigrateFaults, EveryInterruptedRunLeavesACopyAndResumes) {
  LOOMSTAVE_REQUIRE_STRACE();
  const char* threads = GetParam();
  const std::string binary = loomstave_test::binary_path();
  TempDir tmp;

  // A small legacy container: three zstd revs and a tag.
  const std::string pristine = tmp / "pristine.lsv";
  ContainerBuilder builder(pristine);
  for (std::uint64_t rev = 1; rev <= kRevs; ++rev) builder.edit({}, doc(rev), Packing::Zstd);
  builder.tag(2, "v1").write();

  // Its end state, from one undisturbed run; the gzip copies checked by gzip.
  States states{files_under(pristine), {}};
  const std::string reference = tmp / "reference.lsv";
  copy_container(pristine, reference);
  Outcome done = run({binary, "migrate", reference});
  ASSERT_EQ(done.status, 0) << done.err;
  ASSERT_EQ(done.out.rfind(reference + ": 3 revs rewritten as gzip, and the manifest re-stamped, in ", 0), 0u)
      << done.out;
  states.after = files_under(reference);
  for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
    ASSERT_EQ(run({"gzip", "-dc", reference + "/revs/" + rev_name(rev, "gz")}).out, doc(rev));
  }

  // How many of each call an undisturbed run makes: k runs from 1 to one past
  // that, where the run must complete untouched.
  const std::vector<std::string> calls{"openat", "write", "fsync", "rename", "linkat", "unlink", "rmdir"};
  std::vector<Case> cases;
  for (const std::string& call : calls) {
    const std::string counted = tmp / "counted.lsv";
    copy_container(pristine, counted);
    Outcome traced = spawn({"strace", "-f", "-qq", "-E", threads_option(threads), "-o", tmp / "count.log", "-e",
                            "trace=" + call, binary, "migrate", counted},
                           tmp / "count", true);
    ASSERT_EQ(traced.status, 0) << traced.err;
    const std::string trace = read_file(tmp / "count.log");
    int made = 0;
    for (std::size_t at = 0; (at = trace.find(" " + call + "(", at)) != std::string::npos; ++at) ++made;
    for (const char* fault : {"error=EIO", "signal=KILL"}) {
      for (int k = 1; k <= made + 1; ++k) cases.push_back({call, fault, k});
    }
  }

  // The runs are independent: spread them over the processors.
  std::vector<std::string> problems(cases.size());
  std::vector<char> hits(cases.size(), 0);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned width = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned w = 0; w < width; ++w) {
    const std::string scratch = tmp / ("worker" + std::to_string(w));
    fs::create_directories(scratch);
    workers.emplace_back([&, scratch] {
      for (std::size_t i; (i = next.fetch_add(1)) < cases.size();) {
        bool hit = false;
        problems[i] = disturb(cases[i], threads, binary, pristine, states, scratch, hit);
        hits[i] = hit ? 1 : 0;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  std::map<std::string, int> reached;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(problems[i], "") << cases[i].call << ":" << cases[i].fault << ":when=" << cases[i].k;
    if (hits[i] != 0) ++reached[cases[i].call];
  }
  // The migration writes with each of these (it removes no directory).
  for (const char* call : {"openat", "write", "fsync", "rename", "linkat", "unlink"}) {
    EXPECT_GT(reached[call], 0) << call;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, MigrateFaults, ::testing::Values(nullptr, "1"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return param.param == nullptr ? std::string("Default") : std::string("One");
                         });

// The command's streams and exit statuses, success and failure.
TEST(MigrateCommand, PrintsTheOutcomeOrTheFailure) {
  TempDir tmp;
  const std::string root = tmp / "board.lsv";
  ContainerBuilder builder(root);
  builder.edit({}, doc(1), Packing::Zstd).edit({}, doc(2), Packing::Zstd).write();

  loomstave_test::write_file(root + "/lock", "");
  Outcome held = loomstave_test::loomstave({"migrate", root});
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(held.err, root + ": " + root + "/lock is held by another writer \u2014 close the editor on it first\n");
  fs::remove(root + "/lock");

  const std::regex elapsed(R"(, in \d+\.\d(s|ms|µs|ns)\n)");
  Outcome first = loomstave_test::loomstave({"migrate", root});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string rewrote = root + ": 2 revs rewritten as gzip, and the manifest re-stamped";
  ASSERT_EQ(first.out.rfind(rewrote, 0), 0u) << first.out;
  EXPECT_TRUE(std::regex_match(first.out.substr(rewrote.size()), elapsed)) << first.out;

  Outcome second = loomstave_test::loomstave({"migrate", root});
  EXPECT_EQ(second.status, 0) << second.err;
  const std::string untouched = root + ": already gzip: nothing to do";
  ASSERT_EQ(second.out.rfind(untouched, 0), 0u) << second.out;
  EXPECT_TRUE(std::regex_match(second.out.substr(untouched.size()), elapsed)) << second.out;

  loomstave_test::write_file(root + "/revs/000003.json.zst", "not zstd");
  builder.edit({}, doc(3), Packing::None).write();
  Outcome bad = loomstave_test::loomstave({"migrate", root});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, root + ": rev 3's bytes are not zstd: Unknown frame descriptor\n");
}

}  // namespace
