// The gzip writer of rev files: one member holding the document's JSON,
// behind the fixed ten-byte header 1f 8b 08 00 00000000 04 ff (no flags, no
// time, fastest compression, unknown operating system) and before the
// CRC-32 and length trailer.
//
// The DEFLATE data comes from ISA-L's one-shot compressor, which spends less
// than half the CPU of libdeflate's fastest level on documents like ours for
// files about 5 % larger. Its level 2 costs the same CPU as its level 1 on
// them and writes files about half a percent smaller (level 1 let one bench
// document grow by just over 6 %, level 2 none by more than 5.6 %). The
// output is a function of the input alone on a given processor (ISA-L picks
// its inner loops by the processor's features; any of them writes valid
// DEFLATE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "doc/bytes.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store::revs {

// A gzip encoder that keeps its working memory between documents, so that
// packing many revs on one thread allocates it once. Not safe to use from
// two threads at once; one encoder per thread.
class Packer {
 public:
  Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;
  Packer(Packer&&) noexcept;
  Packer& operator=(Packer&&) noexcept;
  ~Packer();

  // The gzip file for `bytes`. Errors: "the DEFLATE encoder could not be set
  // up", "the DEFLATE encoder ran out of room".
  [[nodiscard]] IoResult<loomstave_doc::Bytes> pack(loomstave_doc::ByteView bytes);

  // The bytes of output room kept for the next document (the largest one's
  // bound so far); trim() lets it go.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  void trim() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> level_;  // the compressor's own working memory
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t capacity_ = 0;
};

}  // namespace loomstave_store::revs
