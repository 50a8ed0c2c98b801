// The gzip rev decoder on any bytes, with the content bound lowered so that
// the fuzzer meets it. Checked against libdeflate's own gzip reader (same
// DEFLATE engine, independent header and trailer handling), against a
// decoder whose buffer was grown by an earlier member, by a round trip
// through pack, and through the rev reader, which refuses bytes after the
// member and hands the content on to the document reader.
#include <libdeflate.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/document.hpp"
#include "parts.hpp"
#include "store/container/container.hpp"
#include "store/revs/revs.hpp"
#include "support/held_memory.hpp"

namespace {

using loomstave_doc::Bytes;
using loomstave_doc::ByteView;
using loomstave_store::revs::Inflater;

// Far below the production bound, so that inputs of a few KiB can pass it.
constexpr std::size_t kLimit = std::size_t{64} << 10;

using loomstave_fuzz::check;

// Byte-wise equality through memcmp: a loop in this file would be traced
// by the fuzzer's coverage, byte by byte.
template <class A, class B>
bool same(const A& a, const B& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Whether the member's header carries a header CRC (FHCRC), which libdeflate
// skips and our reader checks.
bool has_header_crc(ByteView gz) { return gz.size() > 3 && (gz[3] & 0x02) != 0; }

struct Reference {
  libdeflate_result result;
  Bytes content;
};

Reference reference(ByteView gz) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(libdeflate_alloc_decompressor(),
                                                                                      &libdeflate_free_decompressor);
  check(d != nullptr);
  // Scratch room, reused: filling a fresh buffer would be traced byte by byte.
  static const std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[kLimit]);
  std::size_t in_used = 0;
  std::size_t out_used = 0;
  const auto result =
      libdeflate_gzip_decompress_ex(d.get(), gz.data(), gz.size(), room.get(), kLimit, &in_used, &out_used);
  return Reference{result, result == LIBDEFLATE_SUCCESS ? Bytes(room.get(), room.get() + out_used) : Bytes()};
}

// The input as rev 1's file of a container held in memory.
struct OneRev {
  std::shared_ptr<loomstave_store::MemoryStorage::State> state =
      std::make_shared<loomstave_store::MemoryStorage::State>();
  std::optional<loomstave_store::Container<loomstave_test::HeldMemoryStorage>> container;

  explicit OneRev(ByteView bytes) {
    state->put("manifest.jsonl", Bytes());
    state->put(loomstave_store::revs::entry(1), Bytes(bytes.begin(), bytes.end()));
    auto opened =
        loomstave_store::ready_now(loomstave_store::Container<loomstave_test::HeldMemoryStorage>::opening_to_read(
            loomstave_test::HeldMemoryStorage(state)));
    check(opened.has_value());
    container.emplace(std::move(*opened));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView gz(data, size);
  Inflater fresh(kLimit);
  auto ours = fresh.inflate(gz);
  const Reference ref = reference(gz);
  const std::string too_large = loomstave_store::revs::too_large(kLimit);

  if (ours) {
    check(ours->size() <= kLimit);
    check(ref.result == LIBDEFLATE_SUCCESS);
    check(same(*ours, ref.content));
  } else {
    const std::string& text = ours.error().display();
    check(text == "invalid gzip header" || text == "corrupt deflate stream" || text == too_large);
    // Only the header CRC, which libdeflate does not check, may tell a member
    // libdeflate reads whole from one we refuse.
    check(ref.result != LIBDEFLATE_SUCCESS || (has_header_crc(gz) && text == "invalid gzip header"));
    // Which refusal a corrupt member gets may differ from libdeflate's: we
    // hand the decoder the trailer's bytes too, and a stored block asks for
    // room for its length before its bytes are looked for, so a damaged
    // member can meet the bound before its damage is found.
  }
  const bool ok = ours.has_value();
  const Bytes content = ok ? Bytes(ours->data(), ours->data() + ours->size()) : Bytes();

  // A decoder whose buffer a larger member grew first gives the same answer.
  static const Bytes filler(kLimit, 'x');
  static const Bytes packed_filler = *loomstave_store::revs::pack(filler);
  Inflater reused(kLimit);
  auto first = reused.inflate(packed_filler);
  check(first.has_value() && same(*first, filler));
  auto again = reused.inflate(gz);
  check(again.has_value() == ok);
  if (ok) {
    check(same(*again, content));
  } else {
    check(again.error() == ours.error());
  }

  // The input as content: pack and read back.
  auto packed = loomstave_store::revs::pack(gz);
  check(packed.has_value());
  Inflater unpacker(kLimit);
  auto back = unpacker.inflate(*packed);
  if (size <= kLimit) {
    check(back.has_value() && same(*back, gz));
  } else {
    check(!back.has_value() && back.error().display() == too_large);
  }

  // The rev reader: the decoder's error as Unread, bytes after the member as
  // Trailing or Members, else the document reader's verdict as Undecodable.
  OneRev held(gz);
  auto revs = held.container->revs();
  Inflater for_read(kLimit);
  auto document = loomstave_store::revs::read(revs, 1, for_read);
  if (!ok) {
    check(!document.has_value());
    const auto* unread = std::get_if<loomstave_store::revs::Unread>(&document.error().v);
    check(unread != nullptr && unread->error == ours.error());
  } else if (const std::size_t after = fresh.after(); after > 0) {
    // A rev file is one member: bytes after it are a fault of their own,
    // found before the content is read as a document.
    check(!document.has_value());
    const auto& v = document.error().v;
    const bool member = after >= 2 && data[size - after] == 0x1f && data[size - after + 1] == 0x8b;
    if (member) {
      const auto* members = std::get_if<loomstave_store::revs::Members>(&v);
      check(members != nullptr && members->bytes == after);
    } else {
      const auto* trailing = std::get_if<loomstave_store::revs::Trailing>(&v);
      check(trailing != nullptr && trailing->bytes == after);
    }
  } else {
    const std::string_view json(reinterpret_cast<const char*>(content.data()), content.size());
    auto direct = loomstave_doc::read_document(json);
    check(document.has_value() == direct.has_value());
    if (document) {
      check(document->rev() == 1);
    } else {
      const auto* undecodable = std::get_if<loomstave_store::revs::Undecodable>(&document.error().v);
      check(undecodable != nullptr && undecodable->error.display() == direct.error().display());
    }
  }
  return 0;
}
