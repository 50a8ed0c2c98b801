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
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "parts.hpp"
#include "store/revs/revs.hpp"
#include "store/revs/zstd.hpp"

namespace {

using loomstave_doc::Bytes;
using loomstave_doc::ByteView;
using loomstave_store::zstd::Decoder;

constexpr std::size_t kLimit = std::size_t{64} << 10;

using loomstave_fuzz::check;

// Byte-wise equality through memcmp: a loop in this file would be traced
// by the fuzzer's coverage, byte by byte.
template <class A, class B>
bool same(const A& a, const B& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The decoder's own refusals, as opposed to libzstd's.
bool ours_text(const std::string& text) {
  return text == loomstave_store::revs::too_large(kLimit) || text == "the zstd stream is empty" ||
         text == "the zstd stream ends before its last frame is complete";
}

struct Reference {
  bool ok = false;
  bool too_small = false;  // the content does not fit in the bound
  Bytes content;
};

Reference reference(ByteView stream) {
  // Scratch room, reused: filling a fresh buffer would be traced byte by byte.
  static const std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[kLimit]);
  const std::size_t n = ZSTD_decompress(room.get(), kLimit, stream.data(), stream.size());
  if (ZSTD_isError(n) != 0U) {
    return Reference{false, ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall, {}};
  }
  return Reference{true, false, Bytes(room.get(), room.get() + n)};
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
    // The streaming decoder takes an empty compressed block, which the
    // one-shot decoder refuses as corrupt; otherwise both read the same.
    if (ref.ok) {
      check(same(*ours, ref.content));
    } else {
      check(!ref.too_small);
    }
  } else if (size == 0) {
    check(ours.error().display() == "the zstd stream is empty");
  } else if (ref.ok) {
    // The streaming decoder is stricter than the one-shot one, which writes
    // straight into the room it was given: it refuses windows beyond its
    // memory ceiling and blocks larger than their frame's window. Those are
    // libzstd's refusals; none of ours (a cut stream, too much content) may
    // meet a stream the one-shot decoder reads whole within the bound.
    check(!ours_text(ours.error().display()));
  }
  // (A refusal for size may meet a stream that the one-shot decoder refuses
  // as corrupt: four bytes of an RLE block stand for up to 128 KiB, and the
  // streaming decoder reads on past a short frame where the one-shot decoder
  // stops, see below.)
  const bool ok = ours.has_value();
  const Bytes content = ok ? Bytes(ours->data(), ours->data() + ours->size()) : Bytes();

  // A decoder that has already decoded a larger stream gives the same answer.
  static const Bytes filler(kLimit, 'z');
  static const Bytes packed_filler = compress(filler, 1);
  Decoder reused(kLimit);
  auto first = reused.decode(packed_filler);
  check(first.has_value() && same(*first, filler));
  auto again = reused.decode(stream);
  // The room the decoder offers libzstd depends on the stream alone, and
  // each frame is checked against the size its header declares, so a
  // decoder that an earlier stream left with a large buffer gives the same
  // verdict and the same words (regression inputs short-frame-taken-whole
  // and regression-room-dependent-*).
  check(again.has_value() == ok);
  if (ok) {
    check(same(*again, content));
  } else {
    check(again.error().display() == ours.error().display());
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
      check(back.has_value() && same(*back, stream));
    } else {
      check(!back.has_value() && back.error().display() == too_large);
    }
  }
  return 0;
}
