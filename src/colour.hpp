// Whether output may be coloured: the one rule for every stream the program
// colours (diagnostics, help and usage errors, diff's lines).
#pragma once

namespace cli {

// True when the descriptor is a terminal and NO_COLOR is unset or empty.
bool colour_for(int fd);

}  // namespace cli
