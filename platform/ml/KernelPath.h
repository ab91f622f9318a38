#pragma once

#include <optional>
#include <string>

// Which instruction sets the runtime's own product kernels and vector loops use. Chosen once
// from what the processor (and the OS, for the wide registers) supports; tests and
// benchmarks may force a narrower path to compare every path on the same inputs.
namespace tolvek::ml {

enum class KernelPath {
    automatic, // the widest path this processor runs (only as a request to `forceKernelPath`)
    avx512,    // AVX-512 F/BW/VL/DQ, with VNNI and BF16 where present
    avx2,      // AVX2 + FMA + F16C, with AVX-VNNI where present; fp32 weights through OpenBLAS
    scalar,    // plain loops: the reference every other path is measured against
    blas,      // a processor without AVX2: plain loops, but products on fp32 weights in OpenBLAS
               // (its kernels suit every processor), weights expanded while memory allows
};

struct CpuFeatures {
    bool avx2 = false;    // AVX2, FMA and F16C, with the OS saving the AVX state
    bool avxVnni = false; // the VEX-encoded 256-bit int8 dot products
    bool avx512 = false;  // AVX-512 F, BW, VL and DQ, with the OS saving its state
    bool avx512Vnni = false;
    bool avx512Bf16 = false;
};

const CpuFeatures& cpuFeatures();

// The path in force: the forced one when the processor can run it, else the widest one
// (`blas` where there is no AVX2).
KernelPath kernelPath();
// For tests and benchmarks: forces a path (`automatic` undoes it). A path the processor
// cannot run falls back to the next narrower one.
void forceKernelPath(KernelPath path);
// Lets the integer kernels use (true) or ignore (false) the dot-product instructions (VNNI,
// AVX-VNNI), so their emulation is tested on a processor that has them.
void allowDotProductInstructions(bool allowed);
bool dotProductInstructionsAllowed();

// Whether this processor runs 16-bit integer multiplies at less than two thirds the rate of
// fp32 multiply-adds (one integer multiplier beside two FMA units): there the int8 products
// without dot-product instructions lose to OpenBLAS on fp32 weights. Measured once, in about
// a millisecond, and taken as false while a path is forced or dot-product instructions are
// disallowed (tests and benchmarks asking for those kernels); `assumeSlowIntegerMultiplies`
// gives tests either answer (nullopt: as above).
bool slowIntegerMultiplies();
void assumeSlowIntegerMultiplies(std::optional<bool> slow);
// Whether int8 products with activations quantised on the fly take weights expanded to fp32
// through OpenBLAS on `path` (memory allowing): AVX2 without dot-product instructions on a
// processor with slow integer multiplies.
bool int8ThroughBlas(KernelPath path);

// The paths with the runtime's own vector kernels, which pack the weights for them.
inline bool hasVectorKernels(KernelPath path) { return path == KernelPath::avx512 || path == KernelPath::avx2; }

const char* kernelPathName(KernelPath path);
// "avx512 (vnni, bf16)" and the like, for logs and benchmark lines.
std::string kernelPathDescription();

} // namespace tolvek::ml
