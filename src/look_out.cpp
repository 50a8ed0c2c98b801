/*
 * Prints a look's fault or its unfinished-row warning on standard error; ending the process
 * afterwards is left to the caller.
 */
#include "look_out.hpp"

#include <variant>

#include "output.hpp"

namespace cli {

void print_look_fault(const std::string& container, const loomstave_store::dump::LookFault& fault) {
  using loomstave_store::dump::LookFault;
  if (const auto* broken = std::get_if<LookFault::Broken>(&fault.v)) {
    write(Stream::err, as_shown(Stream::err, broken->summary) + "\n");
    print_report(broken->report);
  } else if (const auto* faulty = std::get_if<LookFault::Faulty>(&fault.v)) {
    // Only the message is passed on, so it alone has to tell the fault: the finding's rev, path
    // and line are not printed.
    print_report(loomstave_store::dump::Report{faulty->finding.message, std::nullopt, {}, {}});
  } else {
    print_failure(container, fault.display());
  }
}

void warn_if_unfinished(const loomstave_store::dump::Look& look) {
  if (!look.unfinished()) return;
  write(Stream::err,
        as_shown(Stream::err, look.manifest() + ": warning: " + std::string(loomstave_store::dump::kUnfinishedRow)) +
            "\n");
}

}  // namespace cli
