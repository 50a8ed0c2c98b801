// The BLAKE3 kernels a test runs over, each named for the test's name.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "doc/hash.hpp"

namespace loomstave_test {

struct KernelCase {
  loomstave_doc::Blake3Kernel kernel;
  const char* name;
};

inline void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

inline constexpr KernelCase kKernels[] = {
    {loomstave_doc::Blake3Kernel::Portable, "portable"}, {loomstave_doc::Blake3Kernel::Sse2, "SSE2"},
    {loomstave_doc::Blake3Kernel::Sse41, "SSE41"},       {loomstave_doc::Blake3Kernel::Avx2, "AVX2"},
    {loomstave_doc::Blake3Kernel::Avx512, "AVX512"},     {loomstave_doc::Blake3Kernel::Neon, "NEON"},
};

// The name of an instantiation over kKernels: the kernel's.
inline std::string kernel_name(const testing::TestParamInfo<KernelCase>& param) { return param.param.name; }

}  // namespace loomstave_test
