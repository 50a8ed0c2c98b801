// The JSON the commands write for scripts (--json): one value a line, UTF-8,
// in the shapes the schemas under doc/schema/ describe. Members are only ever
// added, never renamed or removed, within a major version.
#pragma once

#include <string>
#include <string_view>

#include "doc/diff.hpp"
#include "store/log/log.hpp"
#include "store/look/look.hpp"
#include "store/manifest/manifest.hpp"
#include "store/migrate/migrate.hpp"
#include "store/storage/io_error.hpp"
#include "store/verify/verify.hpp"

namespace cli {

// {"container":...,"error":{"kind":...,"message":...}}: an error of the call.
std::string json_error(std::string_view container, const loomstave_store::IoError& error);

// A stable word for what an error of the call is: "not_found",
// "permission_denied", "not_a_container", "not_a_regular_file", ...
std::string_view error_kind(const loomstave_store::IoError& error);

// {"fault":{...}}: how a log's walk ended, when not clean.
std::string json_log_end(const std::string& manifest, const loomstave_store::Scan::End& end);

// The verification as one object.
std::string json_verification(std::string_view container, const loomstave_store::dump::Verification& result);

// The migration's outcome as one object.
std::string json_migration(std::string_view container, const loomstave_store::migrate::Outcome& outcome);

// A look that had nothing to show, as one object: {"container", "error"} for
// an error of the call or a rev or tag that is not there (kind
// "no_such_rev", "no_such_tag", "not_placed"), {"container", "fault"} for a
// break of the manifest or a fault of a rev.
std::string json_look_fault(std::string_view container, const loomstave_store::dump::LookFault& fault);

}  // namespace cli
