// Must not compile: pictures sit beside the container store, not above it.
#include "store/revs/container.hpp"
int main() { return 0; }
