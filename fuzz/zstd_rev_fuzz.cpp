// The legacy zstd rev decoder on any bytes, with the content bound lowered so
// that the fuzzer meets it. Checked against libzstd's one-shot decoder given
// exactly the bound as room, against a decoder whose buffer an earlier stream
// grew, and by a round trip through the compressor.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/revs/revs.hpp"
#include "store/revs/zstd.hpp"

namespace {

using loomstave_doc::Bytes;
using loomstave_doc::ByteView;
using loomstave_store::zstd::Decoder;

constexpr std::size_t kLimit = std::size_t{64} << 10;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Reference {
  bool ok = false;
  bool too_small = false;  // the content does not fit in the bound
  Bytes content;
};

Reference reference(ByteView stream) {
  Bytes out(kLimit);
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), stream.data(), stream.size());
  if (ZSTD_isError(n) != 0U) {
    return Reference{false, ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall, {}};
  }
  out.resize(n);
  return Reference{true, false, std::move(out)};
}

Bytes compress(ByteView content, int level) {
  Bytes out(ZSTD_compressBound(content.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), level);
  check(ZSTD_isError(n) == 0U);
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView stream(data, size);
  Decoder fresh(kLimit);
  auto ours = fresh.decode(stream);
  const Reference ref = reference(stream);
  const std::string too_large = loomstave_store::revs::too_large(kLimit);

  if (ours) {
    check(ours->size() <= kLimit);
    check(ref.ok && std::equal(ours->begin(), ours->end(), ref.content.begin(), ref.content.end()));
  } else if (size == 0) {
    check(ours.error().display() == "the zstd stream is empty");
  } else if (ref.ok) {
    // The streaming decoder refuses windows beyond its memory ceiling, which
    // the one-shot decoder, writing straight into the room it was given,
    // never needs; nothing else may fail where the reference succeeds.
    check(ours.error().display() == ZSTD_getErrorName(ZSTD_error_frameParameter_windowTooLarge));
  } else if (ours.error().display() == too_large) {
    // Refused for its size: the content did not fit, or the first frame
    // declares more than the bound (refused before decoding, whatever else
    // is wrong with the frame).
    const unsigned long long declared = ZSTD_getFrameContentSize(data, size);
    check(ref.too_small || (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
                            declared > kLimit));
  }
  const bool ok = ours.has_value();
  const Bytes content = ok ? Bytes(ours->begin(), ours->end()) : Bytes();
  const auto error = ok ? loomstave_store::IoError::other("") : ours.error();

  // A decoder that has already decoded a larger stream gives the same answer.
  static const Bytes filler(kLimit, 'z');
  static const Bytes packed_filler = compress(filler, 1);
  Decoder reused(kLimit);
  auto first = reused.decode(packed_filler);
  check(first.has_value() && std::equal(first->begin(), first->end(), filler.begin(), filler.end()));
  auto again = reused.decode(stream);
  check(again.has_value() == ok);
  if (ok) {
    check(std::equal(again->begin(), again->end(), content.begin(), content.end()));
  } else {
    check(again.error() == error);
  }

  // The input as content: compressed, with and without a declared size,
  // and read back.
  for (const bool declared : {true, false}) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    check(cctx != nullptr);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declared ? 1 : 0);
    Bytes packed(ZSTD_compressBound(size));
    const std::size_t n = ZSTD_compress2(cctx, packed.data(), packed.size(), data, size);
    ZSTD_freeCCtx(cctx);
    check(ZSTD_isError(n) == 0U);
    packed.resize(n);
    Decoder unpacker(kLimit);
    auto back = unpacker.decode(packed);
    if (size <= kLimit) {
      check(back.has_value() && std::equal(back->begin(), back->end(), stream.begin(), stream.end()));
    } else {
      check(!back.has_value() && back.error().display() == too_large);
    }
  }
  return 0;
}
