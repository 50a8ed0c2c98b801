/*
 * Fetches artwork through an AssetSource and checks that its bytes hash to the address the
 * document uses, turning either failure into an ArtworkFault. hydrate holds the whole payload and
 * hands it on, while witness hashes blocks as they stream and keeps none. Both compare hashes only
 * once the source has delivered without error.
 */
#include "store/revs/assets.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "store/storage/layout.hpp"

namespace loomstave_store::assets {

namespace {

// Holds the whole fault by reference because location and hash sit outside the variant being
// visited; it lives only for the std::visit call in display().
struct Display {
  const ArtworkFault& fault;
  std::string operator()(const Unreadable& u) const {
    return fmt::format("the document places artwork the container no longer holds: {} ({})", fault.location,
                       u.error.display());
  }
  std::string operator()(const Oversized&) const {
    return fmt::format(
        "the document places artwork addressed as {}, but {} holds more than the 1 GiB an artwork file may hold",
        fault.hash.display(), fault.location);
  }
  std::string operator()(const Replaced& r) const {
    return fmt::format(
        "the document places artwork addressed as {}, but {} holds bytes that hash to {} \u2014 the payload has "
        "been replaced",
        fault.hash.display(), fault.location, r.found.display());
  }
};

// The fault of an asset the source could not deliver.
ArtworkFault undelivered(const AssetSource& source, const AssetHash& hash, IoError error) {
  // TooLarge drops the source's error, since the Oversized message states the limit itself; other
  // kinds keep theirs for the message.
  if (error.kind() == IoError::Kind::TooLarge) {
    return ArtworkFault{source.names(hash), hash, Oversized{}};
  }
  return ArtworkFault{source.names(hash), hash, Unreadable{std::move(error)}};
}

}  // namespace

// The size is spelled out here and in the Oversized message, so a change to kMaxArtwork must
// change both texts.
ReadLimit artwork_limit() { return ReadLimit{layout::kMaxArtwork, IoError::too_large("larger than 1 GiB")}; }

std::string ArtworkFault::display() const { return std::visit(Display{*this}, problem); }

std::string_view ArtworkFault::kind() const noexcept {
  // Indexed by the variant's alternative, so the order must match its declaration: Replaced is
  // index 1, giving "artwork_replaced".
  static constexpr std::string_view kWords[] = {"artwork_unreadable", "artwork_replaced", "artwork_oversized"};
  return kWords[problem.index()];
}

std::expected<loomstave_doc::Asset, ArtworkFault> hydrate(const AssetSource& source, const AssetHash& hash) {
  auto found = source.find(hash);
  if (!found) {
    return std::unexpected(undelivered(source, hash, std::move(found.error())));
  }
  // Hashed before the bytes are moved into the shared payload below.
  const auto computed = AssetHash::of(found->bytes);
  if (computed != hash) {
    return std::unexpected(ArtworkFault{source.names(hash), hash, Replaced{computed}});
  }
  // The source's buffer becomes the shared payload as it is: no copy.
  return loomstave_doc::Asset{found->format, std::make_shared<const loomstave_doc::Bytes>(std::move(found->bytes))};
}

std::expected<void, ArtworkFault> witness(const AssetSource& source, const AssetHash& hash) {
  loomstave_doc::Blake3 hasher;
  auto streamed = source.stream(hash, [&](ByteView block) { hasher.update(block); });
  // A stream that fails partway leaves a partial hash, which is dropped here before it can be
  // compared.
  if (!streamed) {
    return std::unexpected(undelivered(source, hash, std::move(streamed.error())));
  }
  const AssetHash computed{hasher.finalize()};
  if (computed != hash) {
    return std::unexpected(ArtworkFault{source.names(hash), hash, Replaced{computed}});
  }
  return {};
}

}  // namespace loomstave_store::assets
