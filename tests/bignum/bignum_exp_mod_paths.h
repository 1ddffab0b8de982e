// SPDX-License-Identifier: MIT
// The two implementations behind bignum_exp_mod and bignum_exp_mod_comb, for
// tests that run each case on both: the 32-bit ladder, and the 64-bit one
// where it is compiled.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_wide.h"
#include "bignum/bignum_x86.h"

struct ExpModPath {
    const char* name;
    int32_t (*exp_mod)(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                       BigNum* rr_cache);
    int32_t (*exp_mod_comb)(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                            const BigNumComb* comb);
};

inline std::ostream& operator<<(std::ostream& out, const ExpModPath& path) {
    return out << path.name;
}

#if STATICHEX_BIGNUM_ADX
// The 64-bit paths with the 48-digit mulx/adcx/adox kernel off ("wide",
// the portable C++ kernels) or on ("adx"), the processor's choice again
// afterwards.
template <bool Adx>
int32_t wide_exp_mod(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                     BigNum* rr_cache) {
    bignum_wide::set_adx_enabled(Adx);
    const int32_t rc = bignum_wide::exp_mod_wide(x, a, e, n, rr_cache);
    bignum_wide::set_adx_enabled(true);
    return rc;
}
template <bool Adx>
int32_t wide_exp_mod_comb(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                          const BigNumComb* comb) {
    bignum_wide::set_adx_enabled(Adx);
    const int32_t rc = bignum_wide::exp_mod_comb_wide(x, a, e, n, comb);
    bignum_wide::set_adx_enabled(true);
    return rc;
}
#endif

#if STATICHEX_BIGNUM_X86_SIMD
// The 32-bit ladder with its Montgomery products on one kernel: "narrow" the
// portable C++ loop (the reference, also on 32-bit x86 where the vector
// kernels are the default), "narrow_sse2" and "narrow_avx2" the vector
// kernels; the default choice again afterwards.
template <bignum_x86::Kernel K>
int32_t narrow_exp_mod(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                       BigNum* rr_cache) {
    bignum_x86::set_kernel(static_cast<int>(K));
    const int32_t rc = bignum_detail::exp_mod_narrow(x, a, e, n, rr_cache);
    bignum_x86::set_kernel(0);
    return rc;
}
template <bignum_x86::Kernel K>
int32_t narrow_exp_mod_comb(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                            const BigNumComb* comb) {
    bignum_x86::set_kernel(static_cast<int>(K));
    const int32_t rc = bignum_detail::exp_mod_comb_narrow(x, a, e, n, comb);
    bignum_x86::set_kernel(0);
    return rc;
}
#endif

#if STATICHEX_BIGNUM_X86_SIMD && STATICHEX_BIGNUM_WIDE
// The 64-bit path on the portable C++ kernels with its table selections in
// portable C++ too ("wide_portable_selection"; by default they run in the
// processor's vector registers), the default choice again afterwards.
inline int32_t wide_portable_selection_exp_mod(BigNum* x, const BigNum* a, const BigNum* e,
                                               const BigNum* n, BigNum* rr_cache) {
    bignum_x86::set_wide_selection_kernel(static_cast<int>(bignum_x86::Kernel::portable));
#if STATICHEX_BIGNUM_ADX
    const int32_t rc = wide_exp_mod<false>(x, a, e, n, rr_cache);
#else
    const int32_t rc = bignum_wide::exp_mod_wide(x, a, e, n, rr_cache);
#endif
    bignum_x86::set_wide_selection_kernel(0);
    return rc;
}
inline int32_t wide_portable_selection_exp_mod_comb(BigNum* x, const BigNum* a, const BigNum* e,
                                                    const BigNum* n, const BigNumComb* comb) {
    bignum_x86::set_wide_selection_kernel(static_cast<int>(bignum_x86::Kernel::portable));
#if STATICHEX_BIGNUM_ADX
    const int32_t rc = wide_exp_mod_comb<false>(x, a, e, n, comb);
#else
    const int32_t rc = bignum_wide::exp_mod_comb_wide(x, a, e, n, comb);
#endif
    bignum_x86::set_wide_selection_kernel(0);
    return rc;
}
#endif

inline std::vector<ExpModPath> exp_mod_paths() {
#if STATICHEX_BIGNUM_X86_SIMD
    using bignum_x86::Kernel;
    std::vector<ExpModPath> paths{
        {"narrow", narrow_exp_mod<Kernel::portable>, narrow_exp_mod_comb<Kernel::portable>}};
    // Each kernel the processor runs: AVX2 implies SSE2.
    const Kernel best = bignum_x86::best_kernel();
    if (best >= Kernel::sse2)
        paths.push_back(
            {"narrow_sse2", narrow_exp_mod<Kernel::sse2>, narrow_exp_mod_comb<Kernel::sse2>});
    if (best >= Kernel::avx2)
        paths.push_back(
            {"narrow_avx2", narrow_exp_mod<Kernel::avx2>, narrow_exp_mod_comb<Kernel::avx2>});
#else
    std::vector<ExpModPath> paths{
        {"narrow", bignum_detail::exp_mod_narrow, bignum_detail::exp_mod_comb_narrow}};
#endif
#if STATICHEX_BIGNUM_ADX
    paths.push_back({"wide", wide_exp_mod<false>, wide_exp_mod_comb<false>});
    // Only where the processor runs it.
    if (bignum_wide::adx_kernel_usable())
        paths.push_back({"adx", wide_exp_mod<true>, wide_exp_mod_comb<true>});
#elif STATICHEX_BIGNUM_WIDE
    paths.push_back({"wide", bignum_wide::exp_mod_wide, bignum_wide::exp_mod_comb_wide});
#endif
#if STATICHEX_BIGNUM_X86_SIMD && STATICHEX_BIGNUM_WIDE
    if (bignum_x86::wide_selection_kernel() != bignum_x86::Kernel::portable)
        paths.push_back({"wide_portable_selection", wide_portable_selection_exp_mod,
                         wide_portable_selection_exp_mod_comb});
#endif
#if STATICHEX_BIGNUM_IFMA
    // Only where the processor runs it; ifma_path_missing() says so otherwise.
    if (bignum_ifma::usable())
        paths.push_back({"ifma", bignum_ifma::exp_mod_ifma, bignum_ifma::exp_mod_comb_ifma});
#endif
    return paths;
}

// Null when the IFMA comb is among exp_mod_paths(); otherwise why it is not,
// for a test to report as skipped.
inline const char* ifma_path_missing() {
#if STATICHEX_BIGNUM_IFMA
    return bignum_ifma::usable()
               ? nullptr
               : "this processor has no AVX-512 IFMA: the IFMA comb is not tested here";
#else
    return "this build has no IFMA kernels (not x86_64, Windows, or STATICHEX_IFMA=OFF): not "
           "tested here";
#endif
}

// Null when every x86 vector kernel of the 32-bit path is among
// exp_mod_paths(); otherwise why not, for a test to report as skipped.
inline const char* x86_kernel_missing() {
#if STATICHEX_BIGNUM_X86_SIMD
    return bignum_x86::best_kernel() == bignum_x86::Kernel::avx2
               ? nullptr
               : "this processor has no AVX2: the 32-bit path's AVX2 kernel is not tested here";
#else
    return "this build has no x86 vector kernels (not x86 with GCC or Clang): not tested here";
#endif
}

// Whether the path is the 32-bit ladder, on any of its kernels.
inline bool is_narrow(const ExpModPath& path) {
    return std::string(path.name).rfind("narrow", 0) == 0;
}

inline bool wide_path_compiled() { return STATICHEX_BIGNUM_WIDE != 0; }

// For INSTANTIATE_TEST_SUITE_P: the test names end in /narrow and /wide.
struct ExpModPathName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};
