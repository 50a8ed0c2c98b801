// BLAKE3 through the library's public API: one-shot and incremental.
#include "doc/hash.hpp"

#include <cstdint>

namespace loomstave_doc {

HashBytes blake3(ByteView bytes) noexcept {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  HashBytes out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// The length comes from the view, so zero bytes inside the text are hashed too.
HashBytes blake3(std::string_view bytes) noexcept {
  return blake3(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Blake3::Blake3() noexcept { blake3_hasher_init(&state_); }

// Returns the object so that calls can be chained. Piece boundaries do not affect the hash: "a"
// then "bc" gives the same result as "abc".
Blake3& Blake3::update(ByteView bytes) noexcept {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Blake3& Blake3::update(std::string_view bytes) noexcept {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
  return *this;
}

// The state is left unchanged, so more input may be added afterwards and finalize called again.
HashBytes Blake3::finalize() const noexcept {
  HashBytes out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

}  // namespace loomstave_doc
