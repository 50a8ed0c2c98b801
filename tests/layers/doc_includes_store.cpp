// Must not compile: the document model sits below the container store.
#include "store/storage/storage.hpp"
int main() { return 0; }
