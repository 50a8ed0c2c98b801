// The gzip writer against the gzip tool: the fixed header, a trailer that
// names the content's CRC-32 and length, and content that comes back byte
// for byte, for inputs that compress well, not at all (stored blocks), and
// around the stored blocks' 65535-byte size; one encoder over many inputs
// writes what a fresh one writes.
#include "store/revs/packer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace {

using loomstave_doc::Bytes;
using loomstave_doc::ByteView;
using loomstave_store::revs::Packer;

// Bitwise CRC-32 (IEEE), independent of the encoder's.
std::uint32_t crc32(const std::string& b) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char byte : b) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Bytes that do not compress (xorshift).
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

std::string json(std::size_t size) {
  std::string out = R"({"version":3,"name":")";
  for (std::uint64_t i = 0; out.size() < size; ++i) out += "blk " + std::to_string(i * 7919 % 10007) + ", ";
  return out + R"("})";
}

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Packer, GzipReadsBackEveryInput) {
  const std::vector<std::pair<const char*, std::string>> inputs{
      {"empty", ""},
      {"one byte", "{"},
      {"a document", R"({"version":3,"name":"board — zoë"})"},
      {"a large document", json(3 << 20)},
      {"one letter, 4 MiB", std::string(4 << 20, 'a')},
      {"noise, 65535 bytes", noise(65535)},
      {"noise, 65536 bytes", noise(65536)},
      {"noise, 1 MiB and 1", noise((1 << 20) + 1)},
  };
  const Bytes header = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff};
  loomstave_test::TempDir dir;
  Packer reused;
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    auto packed = reused.pack(view(input));
    ASSERT_TRUE(packed) << packed.error().display();
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(Bytes(packed->begin(), packed->begin() + 10), header);
    EXPECT_EQ(le32(*packed, packed->size() - 8), crc32(input));
    EXPECT_EQ(le32(*packed, packed->size() - 4), static_cast<std::uint32_t>(input.size()));
    loomstave_test::write_file(dir / "r.gz", std::string(packed->begin(), packed->end()));
    auto out = loomstave_test::run({"gzip", "-dc", dir / "r.gz"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out == input);
    // Whatever came before, the same bytes as a fresh encoder's.
    EXPECT_TRUE(*packed == *Packer().pack(view(input)));
  }
  EXPECT_GT(reused.capacity(), 4u << 20);
  reused.trim();
  EXPECT_EQ(reused.capacity(), 0u);
}

}  // namespace
