// loomstave: parse the command line, install logging, run the one command.
// Every command ends the process itself with its exit status.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#include "cli.hpp"

namespace {

// The engines run on many threads; glibc gives each its own malloc arena
// (64 MiB of address space apiece), which on a many-core machine can cost
// more address space than the decompressed content itself. Eight arenas
// showed no slowdown at fifteen threads. Under a limit on the address space
// (ulimit -v) fewer: one per 512 MiB the process may have, so that the
// arenas cannot take what the content needs.
void limit_arenas() {
  int arenas = 8;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    arenas = static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / (rlim_t{512} << 20), 1, 8));
  }
  mallopt(M_ARENA_MAX, arenas);
}

}  // namespace

// In the sanitizer builds only: what `render` brings along through librsvg's
// text layout. fontconfig keeps its caches for the life of the process
// (LeakSanitizer would call them leaks at exit), and pango starts fontconfig
// on a thread of its own, whose work inside those uninstrumented libraries
// ThreadSanitizer cannot follow. Nothing of ours is suppressed; the
// sanitizers call these hooks themselves.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libglib-2.0.so\nrace:libpango-1.0.so\nrace:libpangoft2-1.0.so\n";
}
#endif

int main(int argc, char** argv) {
  limit_arenas();
  const cli::Cli parsed = cli::parse_or_exit(argc, argv);
  cli::init_tracing();
  parsed.command.run();
}
