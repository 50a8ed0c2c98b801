// A gzip member of about a megabyte per gibibyte of zeros it decodes to,
// written bit by bit rather than compressed, so that a test can have a
// decompression bomb in no time.
//
// The DEFLATE data is one final block with dynamic Huffman codes: literal 0
// (2 bits), then `matches` copies of length 258 at distance 1 (a 1-bit
// length code and a 1-bit distance code each, so whole bytes of zero bits),
// then the end of the block (2 bits). It decodes to 1 + 258 × matches zero
// bytes. The trailer holds their CRC-32 and their count modulo 2^32, as a
// writer would give them: `gzip -t` finds the member sound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace loomstave_test {

class BitWriter {
 public:
  // `count` bits of `value`, least significant first (extra bits, fields).
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bit((value >> i) & 1u);
  }
  // A Huffman code of `length` bits, most significant first.
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  // `count` zero bits, fast once the output is byte-aligned.
  void zeros(std::uint64_t count) {
    while (count > 0 && used_ != 0) {
      bit(0);
      --count;
    }
    out_.append(static_cast<std::size_t>(count / 8), '\0');
    for (std::uint64_t i = 0; i < count % 8; ++i) bit(0);
  }
  std::string finish() {
    if (used_ != 0) out_.push_back(static_cast<char>(pending_));
    used_ = 0;
    pending_ = 0;
    return std::move(out_);
  }

 private:
  void bit(std::uint32_t b) {
    pending_ |= static_cast<std::uint8_t>(b << used_);
    if (++used_ == 8) {
      out_.push_back(static_cast<char>(pending_));
      used_ = 0;
      pending_ = 0;
    }
  }
  std::string out_;
  std::uint8_t pending_ = 0;
  int used_ = 0;
};

// The CRC-32 (IEEE) of `n` zero bytes, in O(log n): appending a zero byte
// to the message is a linear map on the CRC register, squared as zlib's
// crc32_combine does.
inline std::uint32_t crc32_of_zeros(std::uint64_t n) {
  using Matrix = std::array<std::uint32_t, 32>;  // column i: the image of bit i
  const auto times = [](const Matrix& m, std::uint32_t v) {
    std::uint32_t r = 0;
    for (int i = 0; v != 0; ++i, v >>= 1) {
      if ((v & 1u) != 0) r ^= m[static_cast<std::size_t>(i)];
    }
    return r;
  };
  const auto square = [&](const Matrix& m) {
    Matrix r{};
    for (std::size_t i = 0; i < 32; ++i) r[i] = times(m, m[i]);
    return r;
  };
  // One zero bit: shift right, folding the polynomial in.
  Matrix step{};
  step[0] = 0xedb88320u;
  for (std::size_t i = 1; i < 32; ++i) step[i] = 1u << (i - 1);
  Matrix byte = square(square(square(step)));  // eight zero bits
  // The register starts as all ones and is inverted at the end.
  std::uint32_t crc = 0xffffffffu;
  for (; n != 0; n >>= 1, byte = square(byte)) {
    if ((n & 1u) != 0) crc = times(byte, crc);
  }
  return ~crc;
}

// The bytes a gzip bomb of `matches` long copies decodes to.
inline std::uint64_t bomb_content(std::uint64_t matches) { return 1 + 258 * matches; }

// The smallest bomb that decodes to more than `bytes`.
inline std::string gzip_bomb_past(std::uint64_t bytes);

inline std::string gzip_bomb(std::uint64_t matches) {
  std::string gz = {'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\xff'};
  BitWriter w;
  w.bits(1, 1);   // final block
  w.bits(2, 2);   // dynamic Huffman codes
  w.bits(29, 5);  // 286 literal/length codes
  w.bits(0, 5);   // 1 distance code
  w.bits(14, 4);  // 18 code length codes
  // Code length code lengths, in their order 16 17 18 0 8 7 9 6 10 5 11 4 12
  // 3 13 2 14 1: symbol 18 (a run of zeros) 1 bit, symbols 1 and 2 2 bits.
  for (const int length : {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2})
    w.bits(static_cast<std::uint32_t>(length), 3);
  // Their canonical codes: 18 = 0, 1 = 10, 2 = 11.
  const auto run_of_zeros = [&](std::uint32_t n) {  // 11 to 138
    w.code(0, 1);
    w.bits(n - 11, 7);
  };
  // Literal/length lengths: 0 -> 2, 1..255 -> 0, 256 -> 2, 257..284 -> 0,
  // 285 -> 1; then the one distance code's length, 1.
  w.code(3, 2);
  run_of_zeros(138);
  run_of_zeros(117);
  w.code(3, 2);
  run_of_zeros(28);
  w.code(2, 2);
  w.code(2, 2);
  // Canonical codes: 285 = 0, literal 0 = 10, end of block = 11; distance 0 = 0.
  w.code(2, 2);
  w.zeros(2 * matches);
  w.code(3, 2);
  gz += w.finish();
  const std::uint64_t content = bomb_content(matches);
  const std::uint32_t crc = crc32_of_zeros(content);
  for (int i = 0; i < 4; ++i) gz.push_back(static_cast<char>((crc >> (8 * i)) & 0xffu));
  for (int i = 0; i < 4; ++i) gz.push_back(static_cast<char>((content >> (8 * i)) & 0xffu));
  return gz;
}

inline std::string gzip_bomb_past(std::uint64_t bytes) { return gzip_bomb(bytes / 258 + 1); }

}  // namespace loomstave_test
