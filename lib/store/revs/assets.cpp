/*
 * Fetches one asset from a source and hands it over only if its bytes hash to the address asked
 * for. A failed read or a mismatch becomes a fault, and the variant alternative it carries picks
 * the message.
 */
#include "store/revs/assets.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace loomstave_store::assets {

namespace {

// Keeps a reference to the whole fault, since neither alternative carries the location or the
// address; the visitor lives only for the visit call.
struct Display {
  const ArtworkFault& fault;
  std::string operator()(const Unreadable& u) const {
    return fmt::format("the document places artwork the container no longer holds: {} ({})", fault.location,
                       u.error.display());
  }
  std::string operator()(const Replaced& r) const {
    return fmt::format(
        "the document places artwork addressed as {}, but {} holds bytes that hash to {} \u2014 the payload has "
        "been replaced",
        fault.hash.display(), fault.location, r.found.display());
  }
};

}  // namespace

std::string ArtworkFault::display() const { return std::visit(Display{*this}, problem); }

std::expected<loomstave_doc::Asset, ArtworkFault> hydrate(const AssetSource& source, const AssetHash& hash) {
  auto found = source.find(hash);
  if (!found) {
    return std::unexpected(ArtworkFault{source.names(hash), hash, Unreadable{std::move(found.error())}});
  }
  // Covers the bytes alone, not the format, and must come before they are moved into the asset.
  const auto computed = AssetHash::of(found->bytes);
  if (computed != hash) {
    return std::unexpected(ArtworkFault{source.names(hash), hash, Replaced{computed}});
  }
  // The source's buffer becomes the shared payload as it is: no copy.
  return loomstave_doc::Asset{found->format, std::make_shared<const loomstave_doc::Bytes>(std::move(found->bytes))};
}

}  // namespace loomstave_store::assets
