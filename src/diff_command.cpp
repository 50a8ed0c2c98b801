// `diff`: what changed between the documents of two proven revs, a line per
// entity, as JSON Lines, or as counts per kind.
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli.hpp"
#include "colour.hpp"
#include "doc/diff.hpp"
#include "escape.hpp"
#include "json_out.hpp"
#include "look_out.hpp"
#include "output.hpp"
#include "store/look/look.hpp"
#include "store/storage/native.hpp"
#include "threads.hpp"

namespace cli {

namespace {

namespace diff = loomstave_doc::diff;

// The SGR colour of a change's line: added green, removed red, modified
// yellow.
std::string_view colour_of(diff::ChangeKind change) {
  switch (change) {
    case diff::ChangeKind::Added: return "32";
    case diff::ChangeKind::Removed: return "31";
    default: return "33";
  }
}

}  // namespace

// Resolves and proves both revs before comparing their documents. Output is gathered in one string
// and written once at the end, so a fault leaves no partial diff before it.
void print_diff(const Diff& command) {
  using loomstave_store::dump::Look;
  using loomstave_store::dump::LookFault;
  using loomstave_store::dump::RevName;
  const std::string& container = command.container;
  const auto fail = [&](const LookFault& fault) {
    if (command.json) {
      write(Stream::out, json_look_fault(container, fault));
    } else {
      print_look_fault(container, fault);
    }
    // Control must not come back from here: callers of fail go on to dereference the result they
    // have just found empty.
    finish(1);
  };
  auto look = Look::open(loomstave_store::AnyStorage(loomstave_store::Native(std::string{container})));
  if (!look) fail(look.error());
  if (!command.json) warn_if_unfinished(*look);
  auto to = look->resolve(RevName::parse(command.to));
  if (!to) fail(to.error());
  loomstave_doc::Rev from = 0;
  if (command.from) {
    auto named = look->resolve(RevName::parse(*command.from));
    if (!named) fail(named.error());
    from = *named;
  } else {
    // With no starting rev named, the diff runs from whatever before() gives for the resolved
    // target, so `to` has to be resolved first.
    from = look->before(*to);
  }
  auto proven = look->prove_pair(from, *to, engine_threads());
  if (!proven) fail(proven.error());
  const std::vector<diff::Change> changes = diff::changes(proven->first.document(), proven->second.document());

  std::string out;
  if (command.json) {
    for (const diff::Change& change : changes) out += diff::json_line(change) + "\n";
    write(Stream::out, out);
    // JSON output ends here, so its lines get neither the terminal escaping nor the colours below.
    finish(0);
  }
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  const bool colour = colour_for(STDOUT_FILENO);
  const auto add = [&](const std::string& line, std::string_view sgr) {
    // Escape before adding colour: escape_document turns an ESC byte into the four characters
    // \x1b, which would also spoil our own SGR codes. Redirected output keeps the line unescaped.
    const std::string shown = terminal ? escape_document(line) : line;
    out += colour && !sgr.empty() ? fmt::format("\x1b[{}m{}\x1b[0m\n", sgr, shown) : shown + "\n";
  };
  if (command.stat) {
    for (const std::string& line : diff::stat_lines(changes)) add(line, "");
  } else {
    for (const diff::Change& change : changes) add(diff::line(change), colour_of(change.change));
  }
  write(Stream::out, out);
  // The status is 0 with or without changes; an empty list just adds no change lines.
  finish(0);
}

}  // namespace cli
