#include "platform/dsp/Fft.h"

#include <fftw3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tolvek::dsp {

namespace {

// Plans are created with FFTW_ESTIMATE: the same plan, and so the same rounding, on every
// run and machine, and no measuring pass at start-up.
fftwf_plan sharedPlan(std::size_t length) {
    // Never destroyed: plans stay valid for instances alive while the process exits.
    static auto* const mutex = new std::mutex;
    static auto* const plans = new std::map<std::size_t, fftwf_plan>;
    std::lock_guard lock(*mutex);
    auto found = plans->find(length);
    if (found != plans->end()) return found->second;
    float* in = fftwf_alloc_real(length);
    fftwf_complex* out = fftwf_alloc_complex(length / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(length), in, out, FFTW_ESTIMATE);
    fftwf_free(in);
    fftwf_free(out);
    if (!plan) throw std::runtime_error("no DFT plan for length " + std::to_string(length));
    plans->emplace(length, plan);
    return plan;
}

} // namespace

RealFft::RealFft(std::size_t length) : length_(length) {
    if (length == 0) throw std::invalid_argument("DFT length must be at least 1");
    plan_ = sharedPlan(length);
    // fftwf_malloc gives the alignment the shared plan was made for.
    in_ = fftwf_alloc_real(length);
    out_ = fftwf_alloc_complex(binCount());
    if (!in_ || !out_) {
        fftwf_free(in_);
        fftwf_free(out_);
        throw std::bad_alloc();
    }
}

RealFft::~RealFft() {
    fftwf_free(in_);
    fftwf_free(out_);
}

void RealFft::execute(const float* input) {
    std::memcpy(in_, input, length_ * sizeof(float));
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in_, static_cast<fftwf_complex*>(out_));
}

void RealFft::forward(const float* input, float* real, float* imag) {
    execute(input);
    const auto* out = static_cast<const fftwf_complex*>(out_);
    for (std::size_t k = 0; k < binCount(); ++k) {
        real[k] = out[k][0];
        imag[k] = out[k][1];
    }
}

void RealFft::power(const float* input, float* power) {
    execute(input);
    const auto* out = static_cast<const fftwf_complex*>(out_);
    for (std::size_t k = 0; k < binCount(); ++k) power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
}

} // namespace tolvek::dsp
