# The BLAKE3 reference implementation in C, as Debian ships it inside its Rust
# crate package. Built as a static library with its x86-64 SIMD kernels.
set(VANTORO_BLAKE3_DIR "/usr/share/cargo/registry/blake3-1.3.1/c" CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS ${VANTORO_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found in ${VANTORO_BLAKE3_DIR}; run scripts/setup.sh")
endif()
add_library(blake3 STATIC
  ${VANTORO_BLAKE3_DIR}/blake3.c
  ${VANTORO_BLAKE3_DIR}/blake3_dispatch.c
  ${VANTORO_BLAKE3_DIR}/blake3_portable.c
  ${VANTORO_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${VANTORO_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${VANTORO_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${VANTORO_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${VANTORO_BLAKE3_DIR})
target_compile_options(blake3 PRIVATE -w -O3)
# Sanitizers gain nothing in vendored assembly and slow hashing badly.
set_source_files_properties(
  ${VANTORO_BLAKE3_DIR}/blake3.c ${VANTORO_BLAKE3_DIR}/blake3_dispatch.c ${VANTORO_BLAKE3_DIR}/blake3_portable.c
  PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
