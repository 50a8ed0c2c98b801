// Byte buffers shared by the document model and the store.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace loomstave_doc {

// An owned byte buffer (a file's content, a decoded payload).
using Bytes = std::vector<std::uint8_t>;
// A borrowed view of bytes.
using ByteView = std::span<const std::uint8_t>;
// Shared, immutable bytes: copies of an asset share one payload.
using SharedBytes = std::shared_ptr<const Bytes>;

}  // namespace loomstave_doc
