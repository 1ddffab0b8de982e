// SPDX-License-Identifier: MIT
// The 32-bit path's vector kernels for x86 (the x86 DLL's exponentiation):
// bignum_mont_mul in SSE2 or AVX2, chosen at run time from CPUID. Not part
// of the subsystem's interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bignum/bignum.h"

// GCC and Clang on x86 (intrinsics compiled per function through target
// attributes, CPUID through <cpuid.h>). The kernels are chosen by default
// on 32-bit x86 only, where bignum_mont_mul carries the exponentiation; on
// x86_64 they are compiled too, so that the native tests (GMP, memcheck)
// run them, but bignum_mont_mul stays on the portable C++ loop unless a
// test selects them; there the 64-bit paths take only the selection
// (wide_selection_kernel). STATICHEX_NO_X86_SIMD leaves them out.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__)) && \
    !defined(STATICHEX_NO_X86_SIMD)
#define STATICHEX_BIGNUM_X86_SIMD 1
#else
#define STATICHEX_BIGNUM_X86_SIMD 0
#endif

#if STATICHEX_BIGNUM_X86_SIMD

namespace bignum_x86 {

enum class Kernel : int {
    portable = 1,  // the C++ loop of bignum_mont.cpp
    sse2 = 2,      // pmuludq, two 32x32 -> 64-bit products per instruction
    avx2 = 3,      // vpmuludq on 256 bits, four
};

// The best kernel the processor and the OS run: AVX2 where CPUID leaf 7
// says so and XGETBV shows the SSE and AVX state enabled, else SSE2 where
// CPUID leaf 1 says so, else portable.
Kernel best_kernel();

// The decision best_kernel() makes from CPUID leaf 1's ECX and EDX, the
// highest basic leaf, leaf 7's EBX and XCR0 (0 when OSXSAVE is clear).
Kernel kernel_for_features(uint32_t leaf1_ecx, uint32_t leaf1_edx, uint32_t max_leaf,
                           uint32_t leaf7_ebx, uint32_t xcr0);

// The kernel bignum_mont_mul runs for moduli it applies to: best_kernel()
// on 32-bit x86, portable on x86_64, unless set_kernel chose another.
Kernel current_kernel();

// Tests and benchmarks only: run `kernel` for the rest of the process (one
// the processor lacks must not be chosen); 0 gives the default back.
void set_kernel(int kernel);

// Whether the vector kernels take a modulus of nl limbs: 3072-bit and
// other sizes of 96 bits (3 limbs) up to 96 limbs, for which R = 2^(32 nl)
// is also a power of the kernels' 24-bit digit radix.
inline bool applies(int32_t nl) { return nl >= 3 && nl <= 96 && nl % 3 == 0; }

// The limbs bignum_mont_mul's scratch t needs for the vector kernels to
// run at a modulus of nl limbs (at least its own 2 nl + 2): 1,385 at 96.
int32_t scratch_limbs(int32_t nl);

// bignum_mont_mul with the given kernel, when it is a vector one, applies to
// n's limb count and t has scratch_limbs limbs: the same requirements and
// result, the final subtraction masked the same way, its digit arrays in t.
// Returns false, having done nothing, otherwise.
[[nodiscard]] bool mont_mul(Kernel kernel, BigNum* a, const BigNum* b, const BigNum* n, uint32_t mm,
                            BigNum* t);

// bignum_detail::select_entry for 64-bit digits in the current kernel's
// vector registers: the same reads of every digit of every entry.
void select_entry(uint64_t* out, const uint64_t* table, uint32_t count, size_t stride,
                  size_t digits, uint32_t index);

// The same reads with the given kernel (one the processor runs).
void select_entry_with(Kernel kernel, uint64_t* out, const uint64_t* table, uint32_t count,
                       size_t stride, size_t digits, uint32_t index);

// The kernel of the table selections on the 64-bit digit paths (the comb's
// and the general method's on x86_64): best_kernel(), whatever kernel their
// Montgomery products run, since a selection is only masked loads. A
// selection in 256-bit registers reads an entry of 48 digits in 12 loads.
Kernel wide_selection_kernel();

// Tests and benchmarks only: the 64-bit paths select with `kernel` for the
// rest of the process (one the processor runs); 0 gives the default back.
void set_wide_selection_kernel(int kernel);

// bignum_mont_mul's portable loop, the reference the kernels are tested
// against (bignum_mont.cpp).
void mont_mul_portable(BigNum* a, const BigNum* b, const BigNum* n, uint32_t mm, BigNum* t);

}  // namespace bignum_x86

#endif
