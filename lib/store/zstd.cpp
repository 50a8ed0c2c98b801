#include "store/zstd.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "store/revs.hpp"

namespace loomstave_store::zstd {
namespace {

struct FreeDctx {
  void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};

// The same words as for an oversized gzip rev.
IoError too_large(std::size_t limit) { return IoError::invalid_data(revs::too_large(limit)); }

}  // namespace

IoResult<loomstave_doc::Bytes> decode(loomstave_doc::ByteView stream, std::size_t limit) {
  if (stream.empty()) {
    return std::unexpected(IoError::invalid_data("the zstd stream is empty"));
  }
  std::unique_ptr<ZSTD_DCtx, FreeDctx> ctx(ZSTD_createDCtx());
  if (!ctx) {
    return std::unexpected(IoError::other("the zstd decoder could not be created"));
  }

  // The output grows to at most limit + 1 bytes: producing that last byte is
  // how content beyond the limit is noticed.
  const std::size_t ceiling = limit + 1;
  loomstave_doc::Bytes out;
  const unsigned long long declared = ZSTD_getFrameContentSize(stream.data(), stream.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > limit) {
      return std::unexpected(too_large(limit));
    }
    // One spare byte, so that a single-frame stream ends with room left and
    // the loop below can tell it has drained the decoder.
    out.resize(static_cast<std::size_t>(declared) + 1);
  } else {
    out.resize(std::min<std::size_t>(std::max<std::size_t>(stream.size() * 4, ZSTD_DStreamOutSize()), ceiling));
  }

  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  std::size_t produced = 0;
  std::size_t pending = 0;  // libzstd's hint: 0 once a frame is complete and flushed
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= ceiling) {
        return std::unexpected(too_large(limit));
      }
      out.resize(std::min(ceiling, std::max(out.size() * 2, ZSTD_DStreamOutSize())));
    }
    ZSTD_outBuffer buffer{out.data() + produced, out.size() - produced, 0};
    pending = ZSTD_decompressStream(ctx.get(), &buffer, &in);
    if (ZSTD_isError(pending) != 0U) {
      return std::unexpected(IoError::invalid_data(ZSTD_getErrorName(pending)));
    }
    produced += buffer.pos;
    if (produced > limit) {
      return std::unexpected(too_large(limit));
    }
    // With all input taken and room left over, the decoder holds nothing more.
    if (in.pos == in.size && buffer.pos < buffer.size) {
      break;
    }
  }
  if (pending != 0) {
    return std::unexpected(IoError::invalid_data("the zstd stream ends before its last frame is complete"));
  }
  out.resize(produced);
  return out;
}

}  // namespace loomstave_store::zstd
