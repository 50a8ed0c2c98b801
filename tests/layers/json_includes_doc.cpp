// Must not compile: the JSON reader sits below the document model.
#include "doc/hash.hpp"
int main() { return 0; }
