// Must compile: the control case, so that the probes above fail for the
// reason they name and not for a broken set-up.
#include "doc/hash.hpp"
#include "json/reader.hpp"
int main() { return 0; }
