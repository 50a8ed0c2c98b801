// Where the tests find the built program, the sources and the shared data.
#pragma once

#include <string>

namespace loomstave_test {

// The built loomstave executable.
std::string binary_path();
// The project's source directory.
std::string source_dir();
// The shared data directory beside the project (test corpora).
std::string shared_dir();

}  // namespace loomstave_test
