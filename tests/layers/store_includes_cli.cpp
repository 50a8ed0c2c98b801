// Must not compile: the container store sits below the command line.
#include "cli.hpp"
int main() { return 0; }
