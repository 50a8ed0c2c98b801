#include "store/revs/zstd.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "store/revs/revs.hpp"

namespace loomstave_store::zstd {
namespace {

// The same words as for an oversized gzip rev.
IoError too_large(std::size_t limit) { return IoError::invalid_data(revs::too_large(limit)); }

}  // namespace

void Decoder::Free::operator()(ZSTD_DCtx_s* ctx) const noexcept { ZSTD_freeDCtx(ctx); }

Decoder::Decoder(std::size_t limit) : ctx_(ZSTD_createDCtx()), limit_(limit) {}

Decoder::~Decoder() = default;

void Decoder::grow(std::size_t size, std::size_t keep) {
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  if (keep > 0) {
    std::memcpy(bigger.get(), out_.get(), keep);
  }
  out_ = std::move(bigger);
  capacity_ = size;
}

IoResult<loomstave_doc::ByteView> Decoder::decode(loomstave_doc::ByteView stream) {
  if (stream.empty()) {
    return std::unexpected(IoError::invalid_data("the zstd stream is empty"));
  }
  if (!ctx_) {
    return std::unexpected(IoError::out_of_memory());
  }
  ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);

  // The output grows to at most limit + 1 bytes: producing that last byte is
  // how content beyond the limit is noticed.
  const std::size_t ceiling = limit_ + 1;
  const unsigned long long declared = ZSTD_getFrameContentSize(stream.data(), stream.size());
  std::size_t wanted = std::max<std::size_t>(stream.size() * 4, ZSTD_DStreamOutSize());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > limit_) {
      return std::unexpected(too_large(limit_));
    }
    // One spare byte, so that a single-frame stream ends with room left and
    // the loop below can tell it has drained the decoder.
    wanted = static_cast<std::size_t>(declared) + 1;
  }
  // The room offered to libzstd depends on this stream alone, never on how
  // large a buffer an earlier stream left: libzstd decodes straight into a
  // room that holds a whole frame and buffers otherwise, and its verdict and
  // words on a damaged frame differ between the two.
  std::size_t room = std::min(wanted, ceiling);
  if (capacity_ < room) {
    grow(room, 0);
  }

  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  std::size_t produced = 0;
  std::size_t pending = 0;     // libzstd's hint: 0 once a frame is complete and flushed
  std::size_t frame_at = 0;    // where the current frame starts in the stream
  std::size_t frame_from = 0;  // where its content starts in the output
  for (;;) {
    if (produced == room) {
      if (room >= ceiling) {
        return std::unexpected(too_large(limit_));
      }
      room = std::min(ceiling, std::max(room * 2, ZSTD_DStreamOutSize()));
      if (capacity_ < room) {
        grow(room, produced);
      }
    }
    ZSTD_outBuffer buffer{out_.get() + produced, room - produced, 0};
    pending = ZSTD_decompressStream(ctx_.get(), &buffer, &in);
    if (ZSTD_isError(pending) != 0U) {
      return std::unexpected(IoError::invalid_data(ZSTD_getErrorName(pending)));
    }
    produced += buffer.pos;
    if (produced > limit_) {
      return std::unexpected(too_large(limit_));
    }
    if (pending == 0) {
      // A frame has ended (libzstd stops at each frame's end): it must hold
      // exactly what its header declares, which libzstd's buffered path does
      // not check for a frame that ends in an empty block.
      const unsigned long long size = ZSTD_getFrameContentSize(stream.data() + frame_at, in.pos - frame_at);
      if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size != produced - frame_from) {
        return std::unexpected(IoError::invalid_data(ZSTD_getErrorString(ZSTD_error_corruption_detected)));
      }
      frame_at = in.pos;
      frame_from = produced;
    }
    // With all input taken and room left over, the decoder holds nothing more.
    if (in.pos == in.size && buffer.pos < buffer.size) {
      break;
    }
  }
  if (pending != 0) {
    return std::unexpected(IoError::invalid_data("the zstd stream ends before its last frame is complete"));
  }
  return loomstave_doc::ByteView(out_.get(), produced);
}

IoResult<loomstave_doc::Bytes> decode(loomstave_doc::ByteView stream, std::size_t limit) {
  Decoder decoder(limit);
  IoResult<loomstave_doc::ByteView> content = decoder.decode(stream);
  if (!content) {
    return std::unexpected(std::move(content.error()));
  }
  return loomstave_doc::Bytes(content->begin(), content->end());
}

}  // namespace loomstave_store::zstd
