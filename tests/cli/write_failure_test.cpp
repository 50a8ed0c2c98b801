// A stream that cannot be written is a failure: each command with standard
// output or standard error on /dev/full, on a file past its size limit, and on
// a pipe whose reader has gone, through the built binary.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/container_builder.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

using loomstave_test::ContainerBuilder;
using loomstave_test::loomstave;
using loomstave_test::Outcome;
using loomstave_test::Packing;
using loomstave_test::Redirect;
using loomstave_test::RunOptions;
using loomstave_test::TempDir;

constexpr const char* kFullOut = "standard output could not be written: No space left on device\n";
constexpr int kKilledByPipe = 128 + SIGPIPE;

// A sound gzip container, a zstd one for migrate to carry over, and one whose
// log ends in an unfinished row after two commits.
class WriteFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ContainerBuilder sound(dir_ / "sound.lsv");
    sound.edit({.label = "add pin"}).edit({.label = "move block"}).tag(1, "v1").write();
    ContainerBuilder old(dir_ / "old.lsv");
    old.edit({}, ContainerBuilder::kEmptyDocument, Packing::Zstd)
        .edit({}, ContainerBuilder::kEmptyDocument, Packing::Zstd)
        .write();
    ContainerBuilder torn(dir_ / "torn.lsv");
    torn.edit().edit().torn("{\"rev\":3").write();
  }

  Outcome run(const std::vector<std::string>& args, Redirect out = {}, Redirect err = {}) const {
    RunOptions options;
    options.cwd = dir_.path();
    options.out = std::move(out);
    options.err = std::move(err);
    return loomstave(args, options);
  }

  // Runs the program from a shell that first sets `prelude` (e.g. a trap).
  Outcome run_after(const std::string& prelude, const std::vector<std::string>& args, Redirect out = {},
                    Redirect err = {}) const {
    std::vector<std::string> argv{"sh", "-c", prelude + "; exec \"$0\" \"$@\"", loomstave_test::binary_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = dir_.path();
    options.out = std::move(out);
    options.err = std::move(err);
    return loomstave_test::run(argv, options);
  }

  // The zstd container was carried over completely, whatever the run said.
  void expect_migrated() const {
    const Outcome again = run({"migrate", "old.lsv"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("already gzip: nothing to do"), std::string::npos) << again.out;
    EXPECT_EQ(run({"verify", "old.lsv"}).status, 0);
  }

  TempDir dir_;
};

TEST_F(WriteFailure, FullStandardOutputIsOneLineOnStandardErrorAndStatusOne) {
  // The second migrate finds nothing to do and still cannot say so; verify
  // of the torn container stops at its lines, so the report never follows.
  const std::vector<std::vector<std::string>> cases{
      {"log", "sound.lsv"}, {"verify", "sound.lsv"}, {"migrate", "old.lsv"}, {"migrate", "old.lsv"},
      {"--help"},           {"help", "log"},         {"verify", "torn.lsv"}};
  for (const auto& args : cases) {
    const Outcome full = run(args, Redirect::file("/dev/full"));
    EXPECT_EQ(full.status, 1) << args[0] << " " << args.back();
    EXPECT_EQ(full.err, kFullOut) << args[0] << " " << args.back();
  }
  // The manifest landed before the summary failed: the migration is whole.
  expect_migrated();
}

TEST_F(WriteFailure, FullStandardErrorIsStatusOneAndNothingElse) {
  // The lines before the report are all there; only the status tells.
  const Outcome whole = run({"log", "torn.lsv"});
  ASSERT_EQ(whole.status, 1);
  ASSERT_FALSE(whole.out.empty());
  const Outcome torn = run({"log", "torn.lsv"}, {}, Redirect::file("/dev/full"));
  EXPECT_EQ(torn.status, 1);
  EXPECT_EQ(torn.out, whole.out);

  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"frob"},
                                               {"log", "missing.lsv"},
                                               {"verify", "torn.lsv"},
                                               {"migrate", "missing.lsv"}}) {
    const Outcome full = run(args, {}, Redirect::file("/dev/full"));
    EXPECT_EQ(full.status, 1) << (args.empty() ? "(no arguments)" : args[0]);  // a usage error's 2 included
  }
  // Nothing to write there: nothing fails.
  const Outcome quiet = run({"verify", "sound.lsv"}, {}, Redirect::file("/dev/full"));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_NE(quiet.out.find("rows verified"), std::string::npos) << quiet.out;
}

TEST_F(WriteFailure, WhatWasWrittenBeforeTheFailureStays) {
  // A log far larger than one buffer, into a file that may not grow past
  // 10000 bytes (SIGXFSZ ignored, so the write fails with EFBIG).
  ContainerBuilder big(dir_ / "big.lsv");
  for (int i = 0; i < 2000; ++i) big.edit({.label = "commit " + std::to_string(i)}, "", Packing::None);
  big.write();
  const Outcome whole = run({"log", "big.lsv"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_GT(whole.out.size(), 100000u);

  const std::string file = dir_ / "log.txt";
  RunOptions options;
  options.cwd = dir_.path();
  options.out = Redirect::file(file);
  const Outcome limited = loomstave_test::run(
      {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=10000 \"$0\" log big.lsv", loomstave_test::binary_path()},
      options);
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err, "standard output could not be written: File too large\n");
  EXPECT_EQ(loomstave_test::read_file(file), whole.out.substr(0, 10000));
}

TEST_F(WriteFailure, AClosedPipeEndsTheCommandBySigpipeWithoutAMessage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"log", "sound.lsv"}, {"verify", "sound.lsv"}, {"migrate", "old.lsv"}, {"--help"}}) {
    const Outcome closed = run(args, Redirect::closed_pipe());
    EXPECT_EQ(closed.status, kKilledByPipe) << args[0];
    EXPECT_EQ(closed.err, "") << args[0];
  }
  expect_migrated();
  // The report's stream closed: the same end.
  const Outcome report = run({"log", "torn.lsv"}, {}, Redirect::closed_pipe());
  EXPECT_EQ(report.status, kKilledByPipe);
  EXPECT_FALSE(report.out.empty());
}

TEST_F(WriteFailure, AClosedPipeWithSigpipeIgnoredIsStatusOneWithoutAMessage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"log", "sound.lsv"}, {"verify", "sound.lsv"}, {"migrate", "old.lsv"}}) {
    const Outcome closed = run_after("trap '' PIPE", args, Redirect::closed_pipe());
    EXPECT_EQ(closed.status, 1) << args[0];
    EXPECT_EQ(closed.err, "") << args[0];
  }
  const Outcome report = run_after("trap '' PIPE", {"log", "torn.lsv"}, {}, Redirect::closed_pipe());
  EXPECT_EQ(report.status, 1);
}

}  // namespace
