// Artwork: the interface through which a document's artwork is reached, the
// fault of fetching one asset, and `hydrate`, which fetches and checks it.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "doc/bytes.hpp"
#include "doc/hash.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store::assets {

using AssetHash = loomstave_doc::Hash<loomstave_doc::AssetKind>;

// What a source holds under a hash: the format it was stored as and its bytes.
struct Found {
  loomstave_doc::Asset::Format format;
  loomstave_doc::Bytes bytes;
};

// Where artwork comes from (the container's Artwork view), reached through
// dynamic dispatch.
class AssetSource {
 public:
  AssetSource() = default;
  AssetSource(const AssetSource&) = default;
  AssetSource& operator=(const AssetSource&) = default;
  virtual ~AssetSource() = default;

  // Location text of the asset addressed by `hash`, for messages only.
  [[nodiscard]] virtual std::string names(const AssetHash& hash) const = 0;
  // The asset's format and bytes as stored, or what kept them from being
  // delivered (not-found included).
  [[nodiscard]] virtual IoResult<Found> find(const AssetHash& hash) const = 0;
};

// The source could not deliver the asset.
struct Unreadable {
  IoError error;
};
// The source delivered bytes hashing to `found`, not to the address.
struct Replaced {
  AssetHash found;
};

struct ArtworkFault {
  std::string location;  // the source's names(hash)
  AssetHash hash;        // the address the document uses
  std::variant<Unreadable, Replaced> problem;

  // Replaced: "the document places artwork addressed as {hash}, but {location}
  // holds bytes that hash to {found} — the payload has been replaced";
  // Unreadable: "the document places artwork the container no longer holds:
  // {location} ({error})".
  [[nodiscard]] std::string display() const;
};

// Fetches the asset under `hash` and checks its bytes hash to it. The source
// is asked for the location text only when a fault is returned.
[[nodiscard]] std::expected<loomstave_doc::Asset, ArtworkFault> hydrate(const AssetSource& source,
                                                                        const AssetHash& hash);

}  // namespace loomstave_store::assets

namespace loomstave_store {
using assets::ArtworkFault;
using assets::AssetSource;
using assets::hydrate;
}  // namespace loomstave_store
