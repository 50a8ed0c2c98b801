/*
 * Formats entry names relative to the container's root, with "/" between folder and file; nothing
 * here touches the storage.
 */
#include "store/storage/layout.hpp"

#include <fmt/format.h>

#include "store/storage/path.hpp"

namespace loomstave_store::layout {

// Rev 4 gives revs/000004.json.gz, and 1234567 keeps all seven digits.
std::string gzip_rev(loomstave_doc::Rev rev) { return fmt::format("{}/{:06}.json.gz", kRevs, rev); }

std::string zstd_rev(loomstave_doc::Rev rev) { return fmt::format("{}/{:06}.json.zst", kRevs, rev); }

std::string asset(const loomstave_doc::Hash<loomstave_doc::AssetKind>& hash, bool png) {
  return fmt::format("{}/{}.{}", kAssets, hash.display(), png ? "png" : "svg");
}

std::string asset_stem(const loomstave_doc::Hash<loomstave_doc::AssetKind>& hash) {
  return fmt::format("{}/{}", kAssets, hash.display());
}

std::string temporary_for(std::string_view entry) {
  const std::optional<std::string_view> file = path::file_name(entry);
  return path::with_file_name(entry, fmt::format(".{}.tmp", file ? *file : std::string_view()));
}

// 0 gives the bare name and 1 gives manifest.jsonl.late.1; the caller keeps n below kLateNames.
std::string late(int n) { return n == 0 ? std::string(kLate) : fmt::format("{}.{}", kLate, n); }

}  // namespace loomstave_store::layout
