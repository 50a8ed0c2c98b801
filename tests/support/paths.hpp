// Where the tests find the built program and the sources (vendored test data
// lives under tests/data/ in the sources).
#pragma once

#include <string>

namespace loomstave_test {

// The built loomstave executable.
std::string binary_path();
// The project's source directory.
std::string source_dir();

}  // namespace loomstave_test
