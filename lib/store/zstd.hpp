// Decoding of legacy zstd rev files (RFC 8878) into memory.
#pragma once

#include <cstddef>

#include "doc/bytes.hpp"
#include "store/io_error.hpp"

namespace loomstave_store::zstd {

// The most content one stream may decode to: 1 GiB. A rev is a document's
// JSON; a stream claiming more is refused rather than allowed to exhaust memory.
inline constexpr std::size_t CONTENT_LIMIT = std::size_t{1} << 30;

// Decodes the whole stream: every frame in it, one after another (skippable
// frames contribute nothing), without a dictionary. Errors are invalid-data
// I/O errors: libzstd's own text (ZSTD_getErrorName, e.g. "Unknown frame
// descriptor"), or ours for an empty stream, a stream that stops inside a
// frame, and content beyond `limit` bytes (the words of revs::too_large).
IoResult<loomstave_doc::Bytes> decode(loomstave_doc::ByteView stream, std::size_t limit = CONTENT_LIMIT);

}  // namespace loomstave_store::zstd
