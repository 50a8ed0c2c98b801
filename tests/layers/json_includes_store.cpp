// Must not compile: the JSON reader sits below the container store.
#include "store/manifest/record.hpp"
int main() { return 0; }
