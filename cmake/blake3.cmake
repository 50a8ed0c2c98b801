# BLAKE3's reference C library, compiled from the sources that Debian's
# librust-blake3-dev installs. On x86-64 the hand-written assembly kernels are
# linked and picked at run time by the library's own dispatcher; elsewhere the
# portable (and NEON on arm64) C files are used.
#
# Besides the public blake3.h, lib/doc/hash/blake3_many.cpp includes the
# library's internal blake3_impl.h and calls its per-instruction-set kernels
# (checked against 1.3.1, Debian's version): when another version is picked
# up here, tests/doc/blake3_many_test.cpp and blake3_tree_test.cpp must pass
# on it before it is used.
file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
if(NOT _blake3_dirs)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/setup.sh)")
endif()
list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _blake3_dirs 0 BLAKE3_DIR)
message(STATUS "BLAKE3 sources: ${BLAKE3_DIR}")

set(_blake3_sources ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  enable_language(ASM)
  list(APPEND _blake3_sources
    ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  set(_blake3_defs)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND _blake3_sources ${BLAKE3_DIR}/blake3_neon.c)
  set(_blake3_defs BLAKE3_USE_NEON=1)
else()
  set(_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(blake3 STATIC ${_blake3_sources})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
target_compile_definitions(blake3 PRIVATE ${_blake3_defs})
set_target_properties(blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
# The library is third-party code: keep our warning flags off it, and keep it
# out of the sanitizers' reports (its SIMD kernels read whole blocks).
target_compile_options(blake3 PRIVATE -w)
