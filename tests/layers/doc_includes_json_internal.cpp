// Must not compile: headers under lib/json/internal/ are private to the JSON
// reader (this one names the reader's inline fast paths).
#include "json/internal/fast_paths.hpp"
int main() { return 0; }
