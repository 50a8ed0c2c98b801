#include "colour.hpp"

#include <unistd.h>

#include <cstdlib>

namespace cli {

bool colour_for(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  return isatty(fd) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

}  // namespace cli
