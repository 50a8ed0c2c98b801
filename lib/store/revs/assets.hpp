// Artwork: the interface through which a document's artwork is reached, the
// fault of fetching one asset, and `hydrate`, which fetches and checks it.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "doc/bytes.hpp"
#include "doc/hash.hpp"
#include "store/storage/io_error.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store::assets {

using AssetHash = loomstave_doc::Hash<loomstave_doc::AssetKind>;
using Format = loomstave_doc::Asset::Format;

// The bound on an artwork file, the same as on a rev's content: a file of
// more than 1 GiB is refused from its size, before it is read, with an error
// of kind TooLarge.
[[nodiscard]] ReadLimit artwork_limit();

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
  // delivered (not-found included; a file over artwork_limit() refused).
  [[nodiscard]] virtual IoResult<Found> find(const AssetHash& hash) const = 0;
  // Shows `sink` the stored bytes, the same file find() would read, without
  // holding them: its format, or the same errors. A source that holds its
  // artwork anyway shows what find() gives.
  [[nodiscard]] virtual IoResult<Format> stream(const AssetHash& hash, const Sink& sink) const {
    auto found = find(hash);
    if (!found) return std::unexpected(std::move(found.error()));
    sink(found->bytes);
    return found->format;
  }
};

// The source could not deliver the asset.
struct Unreadable {
  IoError error;
};
// The source delivered bytes hashing to `found`, not to the address.
struct Replaced {
  AssetHash found;
};
// The file is larger than an artwork file may be; it was not read.
struct Oversized {};

struct ArtworkFault {
  std::string location;  // the source's names(hash)
  AssetHash hash;        // the address the document uses
  std::variant<Unreadable, Replaced, Oversized> problem;

  // Replaced: "the document places artwork addressed as {hash}, but {location}
  // holds bytes that hash to {found} — the payload has been replaced";
  // Unreadable: "the document places artwork the container no longer holds:
  // {location} ({error})"; Oversized: "the document places artwork addressed
  // as {hash}, but {location} holds more than the 1 GiB an artwork file may
  // hold".
  [[nodiscard]] std::string display() const;
  // A stable word for the problem, for scripts: "artwork_unreadable",
  // "artwork_replaced", "artwork_oversized".
  [[nodiscard]] std::string_view kind() const noexcept;
};

// Fetches the asset under `hash` and checks its bytes hash to it. The source
// is asked for the location text only when a fault is returned.
[[nodiscard]] std::expected<loomstave_doc::Asset, ArtworkFault> hydrate(const AssetSource& source,
                                                                        const AssetHash& hash);

// Checks the asset under `hash` as hydrate would, hashing it as it streams
// and holding none of it: for a caller that needs only the verdict.
[[nodiscard]] std::expected<void, ArtworkFault> witness(const AssetSource& source, const AssetHash& hash);

}  // namespace loomstave_store::assets

namespace loomstave_store {
using assets::ArtworkFault;
using assets::AssetSource;
using assets::hydrate;
}  // namespace loomstave_store
