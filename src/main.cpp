// loomstave: parse the command line, install logging, run the one command.
// Every command ends the process itself with its exit status.
#include "cli.hpp"

int main(int argc, char** argv) {
  const cli::Cli parsed = cli::parse_or_exit(argc, argv);
  cli::init_tracing();
  parsed.command.run();
}
