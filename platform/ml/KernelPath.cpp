/*
 * Decides which product kernels run. The processor's features are detected once and cached;
 * kernelPath() then combines them with the forced path, if there is one, and yields a path this
 * processor can run. A second decision, whether int8 products go through OpenBLAS, may need a
 * short timing run, made at most once and only when no override or cheaper test has settled the
 * answer. The overrides are independent atomics, so they can be changed while other threads ask.
 * The description string is built from the same queries.
 */
#include "platform/ml/KernelPath.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tolvek::ml {

namespace {

#if defined(__x86_64__)
// Each early return leaves the flags not yet set at false, so a processor or system that fails a
// check ends up on a narrower path.
CpuFeatures detect() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool osxsave = c & (1u << 27), fma = c & (1u << 12), f16c = c & (1u << 29);
    // xgetbv is an illegal instruction unless the OS has set OSXSAVE, so this test has to come
    // before it.
    if (!osxsave) return f;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const bool avxState = (lo & 0x6u) == 0x6u;    // SSE and AVX registers saved by the OS
    const bool wideState = (lo & 0xE6u) == 0xE6u; // and the AVX-512 ones
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    // Kept aside because the query for subleaf 1 writes into the same four variables.
    const unsigned ebx7 = b, ecx7 = c;
    // Stays 0 when leaf 7 cannot be queried for subleaf 1, which turns AVX-VNNI and BF16 off.
    unsigned eax71 = 0;
    if (__get_cpuid_count(7, 1, &a, &b, &c, &d)) eax71 = a;
    // The flags build on one another: avx512 requires avx2, and each extension requires its base.
    // Code that finds avx512 set may therefore use AVX2, FMA and F16C as well.
    f.avx2 = avxState && fma && f16c && (ebx7 & (1u << 5));
    f.avxVnni = f.avx2 && (eax71 & (1u << 4));
    const bool avx512f = ebx7 & (1u << 16), avx512dq = ebx7 & (1u << 17), avx512bw = ebx7 & (1u << 30), avx512vl = ebx7 & (1u << 31);
    f.avx512 = f.avx2 && wideState && avx512f && avx512dq && avx512bw && avx512vl;
    f.avx512Vnni = f.avx512 && (ecx7 & (1u << 11));
    f.avx512Bf16 = f.avx512 && (eax71 & (1u << 5));
    return f;
}
#else
CpuFeatures detect() { return {}; }
#endif

std::atomic<KernelPath> forced{KernelPath::automatic};
std::atomic<bool> dotProducts{true};
std::atomic<int> assumedSlowMultiplies{-1}; // -1: measure

#if defined(__x86_64__)
// Twelve independent multiplies a round, each writing a register of its own, so that only
// how many the processor starts a cycle limits them.
#define TOLVEK_TWELVE(op)                                                                                                             \
    op " %%ymm15, %%ymm14, %%ymm0\n" op " %%ymm15, %%ymm14, %%ymm1\n" op " %%ymm15, %%ymm14, %%ymm2\n" op                             \
       " %%ymm15, %%ymm14, %%ymm3\n" op " %%ymm15, %%ymm14, %%ymm4\n" op " %%ymm15, %%ymm14, %%ymm5\n" op                             \
       " %%ymm15, %%ymm14, %%ymm6\n" op " %%ymm15, %%ymm14, %%ymm7\n" op " %%ymm15, %%ymm14, %%ymm8\n" op                             \
       " %%ymm15, %%ymm14, %%ymm9\n" op " %%ymm15, %%ymm14, %%ymm10\n" op " %%ymm15, %%ymm14, %%ymm11\n"
#define TOLVEK_CLOBBERS                                                                                                               \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm14", "xmm15"

// Returns the seconds taken by the quickest of seven attempts, each of 4096 rounds or 49152
// multiplies. Taking the minimum drops attempts lengthened by an interrupt or by the thread losing
// its core.
template <class Round>
double fastestRounds(Round round) {
    constexpr int kRounds = 4096;
    double best = 1e30;
    for (int attempt = 0; attempt < 7; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) round();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// 16-bit integer multiplies (vpmaddwd, as the int8 kernels without dot-product instructions
// use) against fp32 multiply-adds: the time of one over the other's.
bool measureSlowMultiplies() {
    // The assembly below uses AVX2 and FMA instructions, which would fault on a processor without
    // them.
    if (!cpuFeatures().avx2) return false;
    const auto integer = [] {
        __asm__ volatile("vpxor %%xmm14, %%xmm14, %%xmm14\nvpxor %%xmm15, %%xmm15, %%xmm15\n" TOLVEK_TWELVE("vpmaddwd")::
                             : TOLVEK_CLOBBERS);
    };
    const auto fused = [] {
        __asm__ volatile("vxorps %%xmm14, %%xmm14, %%xmm14\nvxorps %%xmm15, %%xmm15, %%xmm15\n" TOLVEK_TWELVE("vfmadd231ps")::
                             : TOLVEK_CLOBBERS);
    };
    // Zeros in, so that no value slows the multiplies down (a subnormal can, on some).
    double integerTime = 0, fusedTime = 0;
    for (int pass = 0; pass < 2; ++pass) { // the first pass wakes the vector units
        integerTime = fastestRounds(integer);
        fusedTime = fastestRounds(fused);
    }
    // Clears the upper register halves, since leaving them dirty can slow down SSE code that runs
    // afterwards.
    __asm__ volatile("vzeroupper" ::: "memory");
    // Equal throughput gives a ratio near 1, one integer multiplier beside two FMA units a ratio
    // near 2; 1.5 lies between them and leaves room for timing noise.
    return integerTime > 1.5 * fusedTime;
}
#undef TOLVEK_TWELVE
#undef TOLVEK_CLOBBERS
#else
bool measureSlowMultiplies() { return false; }
#endif

// Tests avx512 first, because a processor with it reports avx2 too.
KernelPath widest() {
    const auto& f = cpuFeatures();
    return f.avx512 ? KernelPath::avx512 : f.avx2 ? KernelPath::avx2 : KernelPath::blas;
}

} // namespace

// Initialisation of a function-local static runs once even when several threads arrive together,
// so the reference stays valid and its contents never change.
const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = detect();
    return features;
}

// Reads the request on each call, so a path forced later affects later calls. A forced avx512
// drops to avx2 or blas and a forced avx2 to blas, while scalar and blas need no processor
// feature.
KernelPath kernelPath() {
    const KernelPath request = forced.load(std::memory_order_relaxed);
    const auto& f = cpuFeatures();
    switch (request) {
    case KernelPath::avx512: return f.avx512 ? KernelPath::avx512 : widest();
    case KernelPath::avx2: return f.avx2 ? KernelPath::avx2 : KernelPath::blas;
    case KernelPath::scalar: return KernelPath::scalar;
    case KernelPath::blas: return KernelPath::blas;
    case KernelPath::automatic: break;
    }
    return widest();
}

// The order matters: an assumed answer wins over everything, then a forced path or disallowed dot
// products answer false, and only then is the timing run made. The measured value is kept for the
// life of the process, but the tests before it are repeated on each call.
bool slowIntegerMultiplies() {
    const int assumed = assumedSlowMultiplies.load(std::memory_order_relaxed);
    if (assumed >= 0) return assumed != 0;
    // A forced path or emulated dot products ask for those kernels, whatever would be faster.
    if (forced.load(std::memory_order_relaxed) != KernelPath::automatic || !dotProductInstructionsAllowed()) return false;
    static const bool measured = measureSlowMultiplies();
    return measured;
}

// A bool is stored as 0 or 1, and nullopt as -1, which hands the decision back to the other rules.
void assumeSlowIntegerMultiplies(std::optional<bool> slow) { assumedSlowMultiplies.store(slow ? *slow : -1); }

// slowIntegerMultiplies() comes last so that short-circuiting spares the timing run on other paths
// and wherever usable AVX-VNNI settles the matter.
bool int8ThroughBlas(KernelPath path) {
    return path == KernelPath::avx2 && !(cpuFeatures().avxVnni && dotProductInstructionsAllowed()) && slowIntegerMultiplies();
}

void forceKernelPath(KernelPath path) { forced.store(path); }
void allowDotProductInstructions(bool allowed) { dotProducts.store(allowed); }
bool dotProductInstructionsAllowed() { return dotProducts.load(std::memory_order_relaxed); }

const char* kernelPathName(KernelPath path) {
    switch (path) {
    case KernelPath::automatic: return "automatic";
    case KernelPath::avx512: return "avx512";
    case KernelPath::avx2: return "avx2";
    case KernelPath::scalar: return "scalar";
    case KernelPath::blas: return "blas";
    }
    // Reached only by a value outside the enumeration, as the switch covers every enumerator.
    return "?";
}

// Names the path in force, then in brackets the extras that apply to it, such as "avx2
// (avx-vnni)"; without extras the brackets are left out. The dot-product extras disappear while
// those instructions are disallowed, whereas bf16 depends on the processor alone. On the avx2 path
// this call may trigger the timing run.
std::string kernelPathDescription() {
    const KernelPath path = kernelPath();
    const auto& f = cpuFeatures();
    std::string extras;
    auto add = [&](bool present, const char* name) {
        if (present) extras += (extras.empty() ? "" : ", ") + std::string(name);
    };
    if (path == KernelPath::avx512) {
        add(f.avx512Vnni && dotProductInstructionsAllowed(), "vnni");
        add(f.avx512Bf16, "bf16");
    } else if (path == KernelPath::avx2) {
        add(f.avxVnni && dotProductInstructionsAllowed(), "avx-vnni");
        add(int8ThroughBlas(path), "int8 weights through OpenBLAS: one integer multiplier");
    } else if (path == KernelPath::blas) {
        add(true, openblas_get_corename()); // the kernels OpenBLAS chose for this processor
    }
    return std::string(kernelPathName(path)) + (extras.empty() ? "" : " (" + extras + ")");
}

} // namespace tolvek::ml
