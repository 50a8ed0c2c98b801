// Bench-only anchor: compresses many files to gzip in one process with
// libdeflate's one-shot gzip compressor at level 1, one compressor and one
// output buffer for every file. The output is counted, not written.
//
// usage: gzip_many FILE...
#include <libdeflate.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "whole_file.hpp"

int main(int argc, char** argv) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(1), &libdeflate_free_compressor);
  if (!compressor) return 1;
  loomstave_bench::WholeFile in;
  std::unique_ptr<unsigned char[]> out;
  std::size_t capacity = 0;
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  for (int a = 1; a < argc; ++a) {
    if (!in.load(argv[a])) return 1;
    const std::size_t bound = libdeflate_gzip_compress_bound(compressor.get(), in.size());
    if (bound > capacity) {
      capacity = bound + bound / 4;
      out.reset(new unsigned char[capacity]);
    }
    const std::size_t n = libdeflate_gzip_compress(compressor.get(), in.data(), in.size(), out.get(), capacity);
    if (n == 0) {
      std::fprintf(stderr, "%s: cannot compress\n", argv[a]);
      return 1;
    }
    read += in.size();
    written += n;
  }
  std::printf("%d files, %llu bytes to %llu bytes\n", argc - 1, static_cast<unsigned long long>(read),
              static_cast<unsigned long long>(written));
  return 0;
}
