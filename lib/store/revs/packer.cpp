#include "store/revs/packer.hpp"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace loomstave_store::revs {

using loomstave_doc::ByteView;
using loomstave_doc::Bytes;

namespace {

constexpr std::array<std::uint8_t, 10> kHeader = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff};
constexpr std::size_t kTrailer = 8;

constexpr std::uint32_t kLevel = 2;
constexpr std::size_t kLevelMemory = ISAL_DEF_LVL2_DEFAULT;

// The one-shot compressor falls back to stored blocks (5 bytes of framing per
// at most 65535 bytes) when its output would not fit; a thousandth more than
// the input, and a little, is room enough for that with a wide margin. The
// room is only reserved: pages never written are never touched.
std::size_t room_for(std::size_t size) { return size + size / 1024 + 1024; }

void put_le32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace

Packer::Packer() = default;
Packer::Packer(Packer&&) noexcept = default;
Packer& Packer::operator=(Packer&&) noexcept = default;
Packer::~Packer() = default;

void Packer::trim() noexcept {
  out_.reset();
  capacity_ = 0;
}

IoResult<Bytes> Packer::pack(ByteView bytes) {
  // One call compresses at most 4 GiB; a document is at most 1 GiB.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max() - 2048) {
    return std::unexpected(IoError::other("the DEFLATE encoder ran out of room"));
  }
  if (!level_) {
    level_ = std::make_unique_for_overwrite<std::uint8_t[]>(kLevelMemory);
  }
  const std::size_t room = room_for(bytes.size());
  const std::size_t wanted = kHeader.size() + room + kTrailer;
  if (capacity_ < wanted) {
    out_.reset();
    out_ = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
    capacity_ = wanted;
  }

  isal_zstream stream;
  isal_deflate_stateless_init(&stream);
  stream.level = kLevel;
  stream.level_buf = level_.get();
  stream.level_buf_size = static_cast<std::uint32_t>(kLevelMemory);
  stream.gzip_flag = IGZIP_DEFLATE;  // the header and trailer are ours
  stream.end_of_stream = 1;
  // The compressor only reads its input.
  stream.next_in = const_cast<std::uint8_t*>(bytes.data());  // NOLINT
  stream.avail_in = static_cast<std::uint32_t>(bytes.size());
  stream.next_out = out_.get() + kHeader.size();
  stream.avail_out = static_cast<std::uint32_t>(room);
  const int status = isal_deflate_stateless(&stream);
  if (status == STATELESS_OVERFLOW) {
    return std::unexpected(IoError::other("the DEFLATE encoder ran out of room"));
  }
  if (status != COMP_OK) {
    return std::unexpected(IoError::other("the DEFLATE encoder could not be set up"));
  }

  const std::size_t deflated = stream.total_out;
  std::memcpy(out_.get(), kHeader.data(), kHeader.size());
  std::uint8_t* trailer = out_.get() + kHeader.size() + deflated;
  put_le32(trailer, libdeflate_crc32(0, bytes.data(), bytes.size()));
  put_le32(trailer + 4, static_cast<std::uint32_t>(bytes.size()));
  return Bytes(out_.get(), trailer + kTrailer);
}

}  // namespace loomstave_store::revs
