// The log filter directives, the line form, and the installed subscriber.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli.hpp"
#include "store/logging.hpp"
#include "support/run.hpp"

namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;

// Each probe puts one event to a parsed filter and records the expected answer, so one directive
// text can be tried against several levels and targets.
struct Probe {
  level_enum level;
  const char* target;
  bool admitted;
};

TEST(LogFilter, DirectivesDecideByLongestMatchingTarget) {
  struct Case {
    const char* text;
    std::vector<Probe> probes;
  };
  // Targets match as plain string prefixes, not by whole "::" segments: "loomstave" covers
  // "loomstave_store::lock", but the shorter "loom" matches nothing. A bare level applies where no
  // named target matches; without one, even an error from "other" is refused. In the third case
  // "loomstave_store::lock" matches two named directives and the longer one wins, so its errors
  // are off while "loomstave_store::manifest" still traces.
  const Case cases[] = {
      {"loomstave=warn",
       {{lv::warn, "loomstave_store::lock", true},
        {lv::err, "loomstave", true},
        {lv::info, "loomstave_store::lock", false},
        {lv::err, "other", false},
        {lv::err, "loom", false}}},
      {"debug", {{lv::debug, "anything", true}, {lv::trace, "anything", false}, {lv::debug, "", true}}},
      {"WARN,loomstave_store=TRACE,loomstave_store::lock=off",
       {{lv::trace, "loomstave_store::manifest", true},
        {lv::err, "loomstave_store::lock", false},
        {lv::info, "loomstave_doc", false},
        {lv::warn, "other", true}}},
      {"loomstave=error, loomstave=info", {{lv::info, "loomstave_doc", true}}},  // the later one wins a tie
      {"off", {{lv::err, "loomstave", false}}},
      {"info,", {{lv::info, "x", true}}},
  };
  for (const Case& c : cases) {
    const auto filter = cli::LogFilter::parse(c.text);
    // Fatal, because the probes below dereference the optional.
    ASSERT_TRUE(filter.has_value()) << c.text;
    for (const Probe& p : c.probes) {
      EXPECT_EQ(filter->admits(p.level, p.target), p.admitted) << c.text << " / " << p.target << " " << p.level;
    }
  }
}

TEST(LogFilter, AnythingUnparsableFallsBackToTheDefault) {
  // One bad directive rejects the whole text: "debug,oops" must not leave debug in force, or the
  // info check below would pass the event.
  for (const char* bad : {"", ",", "loud", "loomstave=loud", "=warn", "loomstave=", "a b=warn", "target[span]=info",
                          "debug,oops", "loomstave=warn=info"}) {
    EXPECT_FALSE(cli::LogFilter::parse(bad).has_value()) << bad;
    const cli::LogFilter filter = cli::LogFilter::from_variable(bad);
    EXPECT_TRUE(filter.admits(lv::warn, "loomstave_store::lock")) << bad;
    EXPECT_FALSE(filter.admits(lv::info, "loomstave_store::lock")) << bad;
    // Tells the default apart from a bare "warn", which would admit this error: the default covers
    // only targets starting with "loomstave".
    EXPECT_FALSE(filter.admits(lv::err, "other")) << bad;
  }
  // A null pointer is what getenv returns for an unset variable.
  const cli::LogFilter unset = cli::LogFilter::from_variable(nullptr);
  EXPECT_TRUE(unset.admits(lv::warn, "loomstave"));
  EXPECT_FALSE(unset.admits(lv::info, "loomstave"));
  // Valid directives wrapped in bytes that are not UTF-8.
  const cli::LogFilter not_utf8 = cli::LogFilter::from_variable("debug\xff");
  // Honouring just the readable "debug" part would admit this event.
  EXPECT_FALSE(not_utf8.admits(lv::debug, "loomstave"));
  EXPECT_EQ(cli::LogFilter::from_variable("trace").most_verbose(), lv::trace);
}

TEST(LogLine, UtcMicrosecondsAndLevelInFiveColumns) {
  using namespace std::chrono;
  // 2023-11-14T22:13:20Z plus 123456 µs and 789 ns (truncated).
  const system_clock::time_point t{
      duration_cast<system_clock::duration>(seconds(1'700'000'000) + microseconds(123'456) + nanoseconds(789))};
  struct Case {
    level_enum level;
    const char* name;
  };
  // The shorter names are padded on the left, so messages start in the same column at every level.
  for (const Case c : {Case{lv::trace, "TRACE"}, Case{lv::debug, "DEBUG"}, Case{lv::info, " INFO"},
                       Case{lv::warn, " WARN"}, Case{lv::err, "ERROR"}}) {
    EXPECT_EQ(cli::format_log_line(t, c.level, "held", false),
              std::string("2023-11-14T22:13:20.123456Z ") + c.name + " held");
  }
  const std::string coloured = cli::format_log_line(t, lv::warn, "held", true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("2023-11-14T22:13:20.123456Z"), std::string::npos);
  EXPECT_NE(coloured.find(" WARN"), std::string::npos);
  // Before the epoch the second goes down and the microseconds stay positive.
  const system_clock::time_point before{duration_cast<system_clock::duration>(milliseconds(-1500))};
  // -1500 ms is split as -2 s plus 500000 µs; truncating toward zero would give 23:59:59 and a
  // negative fraction. The two spaces are the separator and the padding of INFO.
  EXPECT_EQ(cli::format_log_line(before, lv::info, "m", false), "1969-12-31T23:59:58.500000Z  INFO m");
}

// Runs init_tracing in a child with standard error on a file, emits events
// through the libraries' facade, and returns what the child wrote.
std::string events_written(const std::optional<std::string>& variable) {
  loomstave_test::TempDir dir;
  const std::string path = dir / "stderr";
  // Forking keeps the redirected standard error and the changed environment out of the test
  // process, so each case starts afresh.
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(path.c_str(), "w", stderr)) _exit(3);
    if (variable) {
      setenv("LOOMSTAVE_LOG", variable->c_str(), 1);
    } else {
      // The child inherits the environment of the test run, which may already set the variable.
      unsetenv("LOOMSTAVE_LOG");
    }
    // Must follow the redirection and the environment change, as the filter and the choice of
    // plain output depend on them.
    cli::init_tracing();
    loomstave_store::logging::event(lv::warn, "loomstave_store::lock", "warned");
    loomstave_store::logging::event(lv::info, "loomstave_store::lock", "informed");
    loomstave_store::logging::event(lv::debug, "elsewhere", "debugged");
    // _exit does not flush stdio buffers, so text still held there would be lost.
    fflush(stderr);
    _exit(0);
  }
  int status = 0;
  // Waiting first ensures the child has finished writing before the file is read.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return loomstave_test::read_file(path);
}

TEST(InitTracing, FilterFromTheVariableAndPlainLinesOffATerminal) {
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( WARN|DEBUG|ERROR| INFO|TRACE) [a-z]+)");
  struct Case {
    std::optional<std::string> variable;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {std::nullopt, {" WARN warned"}},
      {"nonsense=", {" WARN warned"}},
      {"debug", {" WARN warned", " INFO informed", "DEBUG debugged"}},
      {"loomstave_store::lock=off", {}},
  };
  for (const Case& c : cases) {
    const std::string written = events_written(c.variable);
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < written.size()) {
      const std::size_t nl = written.find('\n', start);
      // Fatal, since continuing with npos would wrap start round to 0 and loop forever.
      ASSERT_NE(nl, std::string::npos) << written;
      const std::string l = written.substr(start, nl - start);
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      // The timestamp takes 27 characters and its separator one, so 28 is where the padded level
      // begins.
      messages.push_back(l.substr(28));
      start = nl + 1;
    }
    EXPECT_EQ(messages, c.messages) << c.variable.value_or("(unset)");
  }
}

}  // namespace
