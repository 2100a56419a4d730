// What the CPU offers the kernel's vector paths, asked once per process. Every
// vector path of the kernel is compiled for AVX2 with FMA (one target
// attribute, below) and runs only where cpu_has_avx2_and_fma() holds; the
// kernel is compiled with -ffp-contract=off, so FMA is used only where a path
// asks for it by name.
#pragma once

#if defined(__x86_64__)
#define IDW_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#else
#define IDW_TARGET_AVX2_FMA
#endif

namespace idw {

// True where the CPU has both AVX2 and FMA.
bool cpu_has_avx2_and_fma() noexcept;

}  // namespace idw
