/*
 * Starts a child program with a chosen environment, directory, input and stream targets, collects
 * the captured output until both streams end, then reaps the child and reports its status and peak
 * memory. The loomstave runner and the digest helper both go through that one launcher. A failed
 * pipe or fork throws, while a set-up step that fails inside the child appears as exit status 126
 * or 127. The remaining helpers serve temporary directories, files, hexadecimal text and lines.
 */
#include "support/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/paths.hpp"

extern char** environ;

namespace loomstave_test {
namespace {

// An inherited entry is kept only when the options do not mention its name, so an overridden
// variable does not appear twice. A nullopt value drops the inherited entry and adds nothing back,
// which removes the variable; an empty string still yields "NAME=".
std::vector<std::string> build_env(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : options.env) {
      if (key == name) overridden = true;
    }
    if (!overridden) env.push_back(std::move(entry));
  }
  for (const auto& [key, value] : options.env) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  // Close-on-exec keeps these descriptors out of the program. If it inherited the writing end of
  // its own standard input, it would never see that input end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // A closed pipe loses its reading end before the fork, so that no process
  // ever holds it and the program's first write finds no reader.
  const Redirect* redirects[2] = {&options.out, &options.err};
  int* pipes[2] = {out_pipe, err_pipe};
  for (int i = 0; i < 2; ++i) {
    if (redirects[i]->to != Redirect::To::capture) {
      close(pipes[i][0]);
      pipes[i][0] = -1;
    }
  }
  // Everything the child needs is made before the fork: a test may run this
  // while other threads allocate, and a child that calls malloc after fork()
  // can wait for ever on a lock another thread held at the moment of the fork.
  std::vector<std::string> env = build_env(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    for (int i = 0; i < 2; ++i) {
      if (redirects[i]->to == Redirect::To::file) {
        const int fd = open(redirects[i]->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) _exit(126);
        dup2(fd, i + 1);
      } else {
        // The copy dup2 makes does not carry close-on-exec, so it survives the exec. For a closed
        // pipe it is a writing end without a reader.
        dup2(pipes[i][1], i + 1);
      }
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // This comes before execvp, which reads PATH through environ: a PATH given in the options also
    // decides which program is found.
    environ = envp.data();
    execvp(args[0], args.data());
    _exit(127);
  }
  // As long as the parent held a writing end of an output pipe, reading that pipe would never
  // reach its end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Feed standard input, then close it so the child sees its end.
  std::size_t fed = 0;
  while (fed < options.input.size()) {
    ssize_t n = write(in_pipe[1], options.input.data() + fed, options.input.size() - fed);
    if (n <= 0) break;
    fed += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);

  Outcome outcome;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_fds = (out_pipe[0] >= 0 ? 1 : 0) + (err_pipe[0] >= 0 ? 1 : 0);
  char buf[65536];
  // Milliseconds until the time-out, or -1 without one; once it has passed,
  // the program is killed (its streams then end) and -1 is returned.
  const bool guarded = options.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto time_left = [&]() -> int {
    if (!guarded || outcome.timed_out) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The cap keeps the value within poll's int, and the loops ask again: with 2500 ms left this
    // returns 1000.
    if (left > 0) return static_cast<int>(std::min<long long>(left, 1000));
    // The child is not yet reaped whenever this runs, so pid still names it. Setting timed_out
    // makes later calls return -1, so the signal is sent once and the waits then block.
    kill(pid, SIGKILL);
    outcome.timed_out = true;
    return -1;
  };
  while (open_fds > 0) {
    if (poll(fds, 2, time_left()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP may arrive without POLLIN once the writer is gone and nothing is left; the read
      // then returns 0 and the stream is closed. A descriptor of -1 is skipped by poll.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  rusage usage{};
  while (true) {
    // A program that closed its streams (or writes them to files) may still
    // run: under a time-out, look without waiting until it ends or expires.
    const bool watch = time_left() >= 0;
    const pid_t ended = wait4(pid, &status, watch ? WNOHANG : 0, &usage);
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    if (ended == 0) usleep(10000);
  }
  outcome.max_rss_kib = usage.ru_maxrss;
  // A program ended by SIGKILL (9) gives 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

Outcome loomstave(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{binary_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/loomstave-test-XXXXXX";
  // mkdtemp fills in the six X in place, so tmpl holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows symbolic links, so links are passed over to leave their targets
    // alone. The mode is changed before the increment tries to descend into the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << bytes;
}

}  // namespace loomstave_test

namespace loomstave_test {

std::string b3sum(const std::string& bytes) {
  RunOptions options;
  options.input = bytes;
  Outcome outcome = run({"b3sum", "--no-names"}, options);
  // A b3sum that cannot be found ends with 127 and so throws here. Cutting at 64 drops the line
  // feed after the digest.
  if (outcome.status != 0 || outcome.out.size() < 64) {
    throw std::runtime_error("b3sum failed: " + outcome.err);
  }
  return outcome.out.substr(0, 64);
}

std::map<std::string, std::string> files_under(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) files[fs::relative(item.path(), root).string()] = read_file(item.path().string());
  }
  return files;
}

void copy_container(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  // Removing the old tree first keeps files that exist only in it out of the result, and the copy
  // would fail on files already there. A missing target is no error.
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

std::string hex_of(const void* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* at = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The byte 0xa7 gives "a", then "7".
    out.push_back(kDigits[at[i] >> 4]);
    out.push_back(kDigits[at[i] & 15]);
  }
  return out;
}

std::vector<std::string> lines_in(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a" because nothing is left after the
    // line feed.
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace loomstave_test
