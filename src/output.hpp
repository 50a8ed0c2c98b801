// The output rules the three command functions and the parser share: how
// text reaches the two streams, how a failure of the store call and a
// diagnostic report are printed, and how the process ends.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "store/dump/dump.hpp"

namespace cli {

// Writes the text to the stream as it is.
void write(std::FILE* stream, std::string_view text);

// Flushes both streams and exits with the status.
[[noreturn]] void finish(int status);

// Each line with a line feed, in order, on standard output.
void print_lines(const std::vector<std::string>& lines);

// The rendered report and a line feed on standard error, once standard
// output is complete.
void print_report(const loomstave_store::dump::Report& report);

// "{path}: {text}\n" on standard error: how a command prints a failure of
// its store call.
void print_failure(std::string_view container, std::string_view text);

}  // namespace cli
