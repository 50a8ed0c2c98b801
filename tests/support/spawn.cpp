/*
 * Launches programs with their streams redirected to files and later collects exit status and
 * output. start returns as soon as the program is launched, so several can run side by side;
 * finish then waits and reads the files back. The Started value ties the halves together, and
 * finish reaps the process, so each start pairs with one finish.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace loomstave_test {

Started start(const std::vector<std::string>& argv, const std::string& stem, bool traced) {
  Started started{-1, stem + ".stdout", stem + ".stderr", argv.at(0)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  if (traced) env_text.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited ASAN_OPTIONS is dropped whole when tracing, so the entry added above is the one
    // that counts.
    if (!traced || std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) env_text.emplace_back(*e);
  }
  // Pointers are taken only after env_text is complete, since its growth could move the strings.
  std::vector<char*> env;
  for (std::string& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) started.pid = pid;
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

Outcome finish(const Started& started) {
  Outcome outcome;
  if (started.pid < 0) {
    outcome.err = "cannot start " + started.program;
    return outcome;
  }
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal 9 gives 137, for example.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = read_file(started.out);
  outcome.err = read_file(started.err);
  return outcome;
}

Outcome spawn(const std::vector<std::string>& argv, const std::string& stem, bool traced) {
  return finish(start(argv, stem, traced));
}

bool strace_works() {
  // strace exits with the status of the program it ran, so 0 means that tracing worked.
  Outcome probe = run({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=getpid", "true"});
  return probe.status == 0;
}

bool ci_run() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace loomstave_test
