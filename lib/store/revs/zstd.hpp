// Decoding of legacy zstd rev files (RFC 8878) into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "doc/bytes.hpp"
#include "store/storage/io_error.hpp"
#include "store/storage/layout.hpp"

struct ZSTD_DCtx_s;

namespace loomstave_store::zstd {

// A decoder that keeps its context and its output buffer between streams, so
// that decoding many revs allocates for the largest one only.
//
// A stream is decoded whole: every frame in it, one after another (skippable
// frames contribute nothing), without a dictionary. Errors are invalid-data
// I/O errors: libzstd's own text (ZSTD_getErrorName, e.g. "Unknown frame
// descriptor"), or ours for an empty stream ("the zstd stream is empty"), a
// stream that stops inside a frame ("the zstd stream ends before its last
// frame is complete") and content beyond the limit (revs::too_large's words).
class Decoder {
 public:
  explicit Decoder(std::size_t limit = layout::kMaxContent);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) noexcept = default;
  ~Decoder();

  // The decoded content; the view is valid until the next call.
  IoResult<loomstave_doc::ByteView> decode(loomstave_doc::ByteView stream);

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* ctx) const noexcept;
  };
  void grow(std::size_t size, std::size_t keep);

  std::unique_ptr<ZSTD_DCtx_s, Free> ctx_;
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t capacity_ = 0;
  std::size_t limit_;
};

// One-shot decoding, as Decoder::decode, into an owned buffer.
IoResult<loomstave_doc::Bytes> decode(loomstave_doc::ByteView stream, std::size_t limit = layout::kMaxContent);

}  // namespace loomstave_store::zstd
