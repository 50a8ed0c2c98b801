/*
 * Builds the JSON lines of --json by filling fmt templates and returns them as strings; writing
 * them and choosing the exit status is left to the callers. Text values go through literal(),
 * while numbers, null and true or false go in bare. A finding has one shape wherever it appears,
 * because the log's end, the verification and the look's fault all take it from fault_object(). No
 * state is kept between calls.
 */
#include "json_out.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "cli.hpp"
#include "json/lex.hpp"
#include "store/dump/finding.hpp"
#include "store/dump/listing.hpp"
#include "store/storage/native.hpp"

namespace cli {
namespace {

namespace lex = loomstave_json::lex;

// The JSON string literal for the text, appended to an empty string; the templates put no quotes
// around these slots.
std::string literal(std::string_view text) {
  std::string out;
  lex::append_string_literal(out, text);
  return out;
}

// The value is formatted without quotes or escaping, so T must be a type whose fmt form is already
// valid JSON, such as an integer: 7 gives 7, an empty optional gives null.
template <class T>
std::string or_null(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("null");
}

std::string fault_object(const loomstave_store::dump::Finding& fault) {
  // In a fmt template a doubled brace prints one brace and {} is a slot, so the result starts with
  // a single brace.
  return fmt::format(R"({{"kind":{},"message":{},"rev":{},"path":{},"line":{},"column":{}}})", literal(fault.kind),
                     literal(fault.message), or_null(fault.rev), literal(fault.path), or_null(fault.line),
                     or_null(fault.column));
}

}  // namespace

std::string_view error_kind(const loomstave_store::IoError& error) {
  using Kind = loomstave_store::IoError::Kind;
  // The errno is asked first and wins over the store's kind: EACCES gives "permission_denied"
  // whatever kind() says. An errno not listed here, such as ENOENT, leaves the choice to the
  // second switch.
  switch (error.os_error()) {
    case EACCES:
    case EPERM: return "permission_denied";
    case EISDIR: return "is_a_directory";
    case ENOTDIR: return "not_a_directory";
    case ENOMEM: return "out_of_memory";
    case EMFILE:
    case ENFILE: return "too_many_open_files";
    case ELOOP: return "too_many_links";
    case ENAMETOOLONG: return "name_too_long";
    default: break;
  }
  switch (error.kind()) {
    case Kind::NotFound: return "not_found";
    case Kind::NotAContainer: return "not_a_container";
    case Kind::InvalidData: return "invalid_data";
    case Kind::InvalidInput:
      // Told apart by the whole text: anything added around kNotRegular in display() would change
      // the word to "invalid_input".
      return error.display() == loomstave_store::kNotRegular ? "not_a_regular_file" : "invalid_input";
    case Kind::WouldBlock: return "not_ready";
    case Kind::TooLarge: return "too_large";
    default: return "io_error";
  }
}

std::string json_error(std::string_view container, const loomstave_store::IoError& error) {
  return fmt::format(R"({{"container":{},"error":{{"kind":{},"message":{}}}}})", literal(display_path(container)),
                     literal(error_kind(error)), literal(error.display())) +
         "\n";
}

std::string json_log_end(const std::string& manifest, const loomstave_store::Scan::End& end) {
  // Joined with +, not formatted, so the braces here are single.
  return R"({"fault":)" + fault_object(loomstave_store::dump::manifest_finding(manifest, end)) + "}\n";
}

std::string json_verification(std::string_view container, const loomstave_store::dump::Verification& result) {
  using End = loomstave_store::dump::Verification::End;
  // Every end other than Clean and Unfinished comes out as "break".
  const std::string_view end = result.end == End::Clean        ? "clean"
                               : result.end == End::Unfinished ? "unfinished"
                                                               : "break";
  std::string faults = "[";
  for (std::size_t i = 0; i < result.faults.size(); ++i) {
    // The comma goes before each fault but the first; no faults leave "[]".
    if (i > 0) faults += ',';
    faults += fault_object(result.faults[i]);
  }
  faults += ']';
  // faults is finished JSON by now and goes in as it is; passing it through literal() would turn
  // the array into a string.
  return fmt::format(
             R"({{"container":{},"manifest":{},"rows_verified":{},"lines":{},"end":{},"head":{},"revs":{},"sound":{},"faults":{}}})",
             literal(display_path(container)), literal(result.name), result.rows_verified, result.lines, literal(end),
             result.head ? literal(result.head->display()) : std::string("null"), or_null(result.revs),
             result.sound() ? "true" : "false", faults) +
         "\n";
}

std::string json_migration(std::string_view container, const loomstave_store::migrate::Outcome& outcome) {
  // Stays 0 for a success that rewrote nothing. A failure reports the count its error carries, so
  // "migrated" can be false beside a count above 0.
  std::size_t converted = 0;
  if (outcome) {
    if (const auto* rewrote = std::get_if<loomstave_store::migrate::Migrated::Rewrote>(&outcome->outcome)) {
      converted = rewrote->revs;
    }
  } else {
    converted = outcome.error().rewritten;
  }
  const std::string_view kind = outcome ? outcome->kind() : outcome.error().kind();
  const std::string message = outcome ? outcome->display() : outcome.error().display();
  return fmt::format(R"({{"container":{},"migrated":{},"outcome":{},"message":{},"revs_converted":{}}})",
                     literal(display_path(container)), outcome ? "true" : "false", literal(kind), literal(message),
                     converted) +
         "\n";
}

std::string json_look_fault(std::string_view container, const loomstave_store::dump::LookFault& fault) {
  using loomstave_store::dump::LookFault;
  if (const auto* io = std::get_if<LookFault::Io>(&fault.v)) return json_error(container, io->error);
  // Broken and Faulty both carry a finding and share one shape. The pointer refers into fault and
  // is used only during this call; null means neither matched.
  const loomstave_store::dump::Finding* finding = nullptr;
  if (const auto* broken = std::get_if<LookFault::Broken>(&fault.v)) finding = &broken->finding;
  if (const auto* faulty = std::get_if<LookFault::Faulty>(&fault.v)) finding = &faulty->finding;
  if (finding != nullptr) {
    return fmt::format(R"({{"container":{},"fault":{}}})", literal(display_path(container)), fault_object(*finding)) +
           "\n";
  }
  return fmt::format(R"({{"container":{},"error":{{"kind":{},"message":{}}}}})", literal(display_path(container)),
                     literal(fault.kind()), literal(fault.display())) +
         "\n";
}

}  // namespace cli
