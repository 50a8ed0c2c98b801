#include "store/revs/zstd.hpp"

#include <zstd.h>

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
    return std::unexpected(IoError::other("the zstd decoder could not be created"));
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
  if (capacity_ < std::min(wanted, ceiling)) {
    grow(std::min(wanted, ceiling), 0);
  }

  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  std::size_t produced = 0;
  std::size_t pending = 0;  // libzstd's hint: 0 once a frame is complete and flushed
  for (;;) {
    if (produced == capacity_) {
      if (capacity_ >= ceiling) {
        return std::unexpected(too_large(limit_));
      }
      grow(std::min(ceiling, std::max(capacity_ * 2, ZSTD_DStreamOutSize())), produced);
    }
    ZSTD_outBuffer buffer{out_.get() + produced, capacity_ - produced, 0};
    pending = ZSTD_decompressStream(ctx_.get(), &buffer, &in);
    if (ZSTD_isError(pending) != 0U) {
      return std::unexpected(IoError::invalid_data(ZSTD_getErrorName(pending)));
    }
    produced += buffer.pos;
    if (produced > limit_) {
      return std::unexpected(too_large(limit_));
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
