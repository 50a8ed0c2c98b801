// What the commands that look into the history (show, diff) share: how a
// look that has nothing to show is printed, and the warning of a manifest
// whose last row was never finished.
#pragma once

#include <string>

#include "store/look/look.hpp"

namespace cli {

// The fault on standard error as the other commands print theirs: a break
// as verify's summary line and its diagnostic, a rev's fault as its
// diagnostic, anything else as "{container}: {text}".
void print_look_fault(const std::string& container, const loomstave_store::dump::LookFault& fault);

// "{manifest}: warning: the manifest ends in a row that was never finished;
// the editor drops it on the next open" on standard error, when it does.
void warn_if_unfinished(const loomstave_store::dump::Look& look);

// "binary output is not written to a terminal: redirect standard output to a
// file or a pipe"
inline constexpr std::string_view kBinaryOnTerminal =
    "binary output is not written to a terminal: redirect standard output to a file or a pipe";

}  // namespace cli
