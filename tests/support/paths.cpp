/*
 * Hands tests two paths as strings, from macros the build must define.
 */
#include "support/paths.hpp"

namespace loomstave_test {

std::string binary_path() { return LOOMSTAVE_BINARY; }
std::string source_dir() { return LOOMSTAVE_SOURCE_DIR; }

}  // namespace loomstave_test
