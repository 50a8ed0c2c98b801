// Bench-only anchor: inflates many gzip files in one process with
// libdeflate's one-shot gzip decompressor (header, DEFLATE and CRC-32 all
// checked), one decompressor and one output buffer for every file, the
// output sized from each member's ISIZE trailer. Exits 1 on the first file
// that is not a valid single-member gzip file.
//
// usage: gunzip_many FILE...
#include <libdeflate.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "whole_file.hpp"

int main(int argc, char** argv) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> decompressor(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!decompressor) return 1;
  loomstave_bench::WholeFile in;
  std::unique_ptr<unsigned char[]> out;
  std::size_t capacity = 0;
  std::uint64_t total = 0;
  for (int a = 1; a < argc; ++a) {
    if (!in.load(argv[a])) return 1;
    if (in.size() < 18) {
      std::fprintf(stderr, "%s: not gzip\n", argv[a]);
      return 1;
    }
    const unsigned char* t = in.data() + in.size() - 4;
    std::size_t want = static_cast<std::size_t>(t[0]) | static_cast<std::size_t>(t[1]) << 8 |
                       static_cast<std::size_t>(t[2]) << 16 | static_cast<std::size_t>(t[3]) << 24;
    for (;;) {
      if (want > capacity) {
        capacity = want + want / 4;
        out.reset(new unsigned char[capacity]);
      }
      std::size_t produced = 0;
      const libdeflate_result r =
          libdeflate_gzip_decompress(decompressor.get(), in.data(), in.size(), out.get(), capacity, &produced);
      if (r == LIBDEFLATE_SUCCESS) {
        total += produced;
        break;
      }
      if (r != LIBDEFLATE_INSUFFICIENT_SPACE || capacity > (std::size_t{1} << 36)) {
        std::fprintf(stderr, "%s: invalid gzip (%d)\n", argv[a], static_cast<int>(r));
        return 1;
      }
      want = capacity * 2;  // ISIZE is the size modulo 2^32
    }
  }
  std::printf("%d files, %llu bytes inflated\n", argc - 1, static_cast<unsigned long long>(total));
  return 0;
}
