// The layout of a container, in one place: the names of its entries, of the
// temporaries and second names the store gives files beside them, and the
// bounds on what is read from them. Readers, writers and messages take the
// names from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "doc/hash.hpp"
#include "doc/rev.hpp"

namespace loomstave_store::layout {

// The commit log; its presence is what makes a directory a container.
inline constexpr std::string_view kManifest = "manifest.jsonl";
// The folder of rev files and the folder of artwork.
inline constexpr std::string_view kRevs = "revs";
inline constexpr std::string_view kAssets = "assets";
// Present while a writer owns the container.
inline constexpr std::string_view kLock = "lock";

// revs/NNNNNN.json.gz: the rev zero-padded to at least six digits, never cut.
[[nodiscard]] std::string gzip_rev(loomstave_doc::Rev rev);
// revs/NNNNNN.json.zst, the legacy form of the same rev.
[[nodiscard]] std::string zstd_rev(loomstave_doc::Rev rev);
// assets/HASH.svg or assets/HASH.png.
[[nodiscard]] std::string asset(const loomstave_doc::Hash<loomstave_doc::AssetKind>& hash, bool png);
// assets/HASH, the name artwork is spoken of by in messages (no extension).
[[nodiscard]] std::string asset_stem(const loomstave_doc::Hash<loomstave_doc::AssetKind>& hash);

// The temporary an atomic write of `entry` goes through: "." + its file name +
// ".tmp", beside it (.manifest.jsonl.tmp, revs/.000004.json.gz.tmp). The
// name is fixed, so readers and the editor know it; the container lock
// keeps two writers from sharing it.
[[nodiscard]] std::string temporary_for(std::string_view entry);

// The old manifest, kept open by migrate while the new one lands, has a
// second name under which anything an editor writes to it meanwhile
// survives: this temporary while the run decides, and the first free late
// name ("manifest.jsonl.late", then ".late.1" ... ".late.99") once rows an
// editor wrote late are found in it.
inline constexpr std::string_view kKeptManifest = ".manifest.jsonl.late.tmp";
inline constexpr std::string_view kLate = "manifest.jsonl.late";
inline constexpr int kLateNames = 100;
[[nodiscard]] std::string late(int n);

// The most a rev's document may decompress to, and the most an artwork file
// may hold: 1 GiB each.
inline constexpr std::size_t kMaxContent = std::size_t{1} << 30;
inline constexpr std::uint64_t kMaxArtwork = std::uint64_t{1} << 30;
// What the content all threads of a pass decode at once may pass the one
// rev's bound by.
inline constexpr std::size_t kSlack = std::size_t{64} << 20;

}  // namespace loomstave_store::layout
