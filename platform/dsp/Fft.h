#pragma once

#include <cstddef>

namespace tolvek::dsp {

// The forward DFT of real input, unscaled: X[k] = sum over n of x[n] * e^(-2*pi*i*k*n/N),
// for the bins k = 0 ... N/2 (the rest mirror them). Any length of at least 1 works.
//
// One plan per length is made for the whole process, under a lock (the FFTW planner is not
// thread-safe) and kept for its life; each instance has its own buffers, so instances may
// run on different threads at once. One instance is used by one thread at a time.
class RealFft {
public:
    // Throws std::invalid_argument for a length of 0.
    explicit RealFft(std::size_t length);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t length() const { return length_; }
    std::size_t binCount() const { return length_ / 2 + 1; }

    // `input` holds length() samples; `real` and `imag` receive binCount() values each.
    void forward(const float* input, float* real, float* imag);

    // real² + imag² of every bin: binCount() values.
    void power(const float* input, float* power);

private:
    void execute(const float* input);

    std::size_t length_;
    void* plan_; // shared, owned by the process-wide cache
    float* in_;
    void* out_; // fftwf_complex[binCount()]
};

} // namespace tolvek::dsp
