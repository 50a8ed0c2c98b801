// Bench-only launcher: runs one command pinned to the given CPUs and writes
// its wall time, CPU time (user + system) and peak resident memory to a file,
// as "WALL_SECONDS CPU_SECONDS PEAK_BYTES". run.py launches every timed
// command through it: the fork and exec of a small process cost a fraction
// of a millisecond, where Python, taskset and GNU time together cost several
// on a busy machine, and a child forked from a small process starts its peak
// memory from that process's few pages, not from Python's.
//
// usage: timed_run CPU[,CPU|CPU-CPU...] OUTPUT COMMAND [ARG...]
// Exits with the command's status (128 + the signal when one ended it).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool parse_cpus(const char* text, cpu_set_t& set) {
  CPU_ZERO(&set);
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p || first < 0 || first >= CPU_SETSIZE) return false;
    long last = first;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first || last >= CPU_SETSIZE) return false;
      p = end;
    }
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<std::size_t>(c), &set);
    if (*p == ',')
      ++p;
    else if (*p != '\0')
      return false;
  }
  return CPU_COUNT(&set) > 0;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: timed_run CPUS OUTPUT COMMAND [ARG...]\n");
    return 2;
  }
  cpu_set_t cpus;
  if (!parse_cpus(argv[1], cpus)) {
    std::fprintf(stderr, "timed_run: bad CPU list %s\n", argv[1]);
    return 2;
  }
  if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
    std::fprintf(stderr, "timed_run: sched_setaffinity: %s\n", std::strerror(errno));
    return 2;
  }
  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "timed_run: %s: %s\n", argv[2], std::strerror(errno));
    return 2;
  }
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "timed_run: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    ::execvp(argv[3], argv + 3);
    std::fprintf(stderr, "timed_run: %s: %s\n", argv[3], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "timed_run: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  }
  timespec stop{};
  ::clock_gettime(CLOCK_MONOTONIC, &stop);
  const double wall =
      static_cast<double>(stop.tv_sec - start.tv_sec) + static_cast<double>(stop.tv_nsec - start.tv_nsec) / 1e9;
  std::fprintf(out, "%.6f %.6f %lld\n", wall, seconds(usage.ru_utime) + seconds(usage.ru_stime),
               static_cast<long long>(usage.ru_maxrss) * 1024);
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "timed_run: %s: %s\n", argv[2], std::strerror(errno));
    return 2;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
