// loomstave: parse the command line, install logging, run the one command.
// Every command ends the process itself with its exit status.
#include <malloc.h>

#include "cli.hpp"

int main(int argc, char** argv) {
  // The engines run on many threads; glibc gives each its own malloc arena
  // (64 MiB of address space apiece), which on a many-core machine can cost
  // more address space than the decompressed content itself. Eight arenas
  // showed no slowdown at fifteen threads.
  mallopt(M_ARENA_MAX, 8);
  const cli::Cli parsed = cli::parse_or_exit(argc, argv);
  cli::init_tracing();
  parsed.command.run();
}
