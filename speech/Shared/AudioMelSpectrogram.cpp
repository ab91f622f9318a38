/*
 * Turns mono samples into log-mel features. The constructor prepares the window, the filterbank
 * with its non-zero spans, and the DFT. For each frame the flat forms then call framePower, which
 * windows samples into frame_ and leaves their power in powerSpec_, and applyLogMel, which weights
 * that power per band and takes the logarithm. Both scratch buffers are overwritten frame by
 * frame, so the two calls must alternate. compute() follows the same steps with local buffers.
 */
#include "speech/Shared/AudioMelSpectrogram.h"

#include "platform/dsp/Fft.h"
#include "platform/dsp/VectorOps.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

// Slaney mel scale, in 32-bit float with these exact constants: linear below 1000 Hz
// (200/3 Hz per mel), logarithmic above with a step of ln(6.4)/27.
constexpr float kHzPerMel = 200.0f / 3.0f;       // 66.666664
constexpr float kBreakMel = 1000.0f / kHzPerMel; // 15.000001
constexpr float kLogStep = 0.068751775f;         // ln(6.4) / 27
constexpr float kTwoPi = 6.283185f;

// The branches meet at 1000 Hz, about 15 mel, so the scale has no jump there. For example, 500 Hz
// gives 7.5 mel, and 6400 Hz gives 15 + 27 = 42.
float hzToMel(float hz) { return hz < 1000.0f ? hz / kHzPerMel : kBreakMel + std::log(hz / 1000.0f) / kLogStep; }

float melToHz(float mel) { return mel < kBreakMel ? kHzPerMel * mel : 1000.0f * std::exp(kLogStep * (mel - kBreakMel)); }

// Stops a negative size from turning into a huge unsigned one when a vector is allocated.
std::size_t atLeastZero(long value) { return value > 0 ? static_cast<std::size_t>(value) : 0; }

} // namespace

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    std::vector<float> window(atLeastZero(length));
    // Dividing by length makes the window repeat with that period; dividing by length - 1 brings
    // both ends to 0. For length 4 the periodic window is 0, 0.5, 1, 0.5 and the symmetric one 0,
    // 0.75, 0.75, 0.
    const float denominator = static_cast<float>(periodic ? length : length - 1);
    for (int i = 0; i < length; ++i) {
        // A symmetric window of one sample would divide by zero; it passes the sample.
        window[i] = denominator == 0.0f ? 1.0f : (1.0f - std::cos((static_cast<float>(i) * kTwoPi) / denominator)) * 0.5f;
    }
    return window;
}

// Builds one triangle per band over three neighbouring points that are equally spaced in mel.
// Neighbouring bands share two of their points, so nMels bands need nMels + 2 points.
std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin, float fMax) {
    const std::size_t bins = atLeastZero(nFFT / 2 + 1);
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> points(atLeastZero(nMels + 2));
    for (std::size_t k = 0; k < points.size(); ++k) {
        points[k] = melToHz(melMin + ((melMax - melMin) * static_cast<float>(k)) / static_cast<float>(nMels + 1));
    }
    std::vector<float> binHz(bins);
    for (std::size_t j = 0; j < bins; ++j) {
        // At 16000 Hz and nFFT 512 the bins lie 31.25 Hz apart, and the last one, bin 256, is at
        // 8000 Hz.
        binHz[j] = static_cast<float>(j) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    }
    std::vector<std::vector<float>> bank(atLeastZero(nMels), std::vector<float>(bins, 0.0f));
    for (std::size_t band = 0; band < bank.size(); ++band) {
        const float lower = points[band], centre = points[band + 1], upper = points[band + 2];
        // A peak of 2 / width gives each triangle an area of 1 in Hz, so the wide high bands do
        // not outweigh the narrow low ones.
        const float norm = 2.0f / (upper - lower);
        for (std::size_t j = 0; j < bins; ++j) {
            const float f = binHz[j];
            if (lower <= f && f < centre) {
                bank[band][j] = norm * (f - lower) / (centre - lower);
            } else if (centre <= f && f <= upper) {
                bank[band][j] = norm * (upper - f) / (upper - centre);
            }
        }
    }
    return bank;
}

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Parameters{}) {}

// A padTo below 2 becomes 1, which keeps the rounding in the flat forms from dividing by zero. The
// filterbank reaches up to half the sample rate, 8000 Hz for 16000.
AudioMelSpectrogram::AudioMelSpectrogram(const Parameters& p)
    : sampleRate_(p.sampleRate), nFFT_(p.nFFT), hopLength_(p.hopLength), winLength_(p.winLength),
      fMax_(static_cast<float>(p.sampleRate) * 0.5f), preemph_(p.preemph), logFloor_(p.logFloor), logFloorMode_(p.logFloorMode),
      nMels_(p.nMels), padTo_(p.padTo < 2 ? 1 : p.padTo), windowPeriodic_(p.windowPeriodic) {
    hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
    melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
    const std::size_t bins = atLeastZero(nFFT_ / 2 + 1);
    for (const auto& band : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), band.begin(), band.end());
        std::size_t first = 0, end = 0;
        for (std::size_t j = 0; j < band.size(); ++j) {
            // `end == 0` means no non-zero weight has been met yet, so `first` is set once while
            // `end` keeps moving. Weights 0, 0, 0.1, 0.2, 0 give the span [2, 4); a band without
            // weights keeps [0, 0).
            if (band[j] != 0.0f) {
                if (end == 0) first = j;
                end = j + 1;
            }
        }
        bandSpans_.emplace_back(first, end);
    }
    if (nFFT_ > 0) fftSetup_ = std::make_unique<tolvek::dsp::RealFft>(static_cast<std::size_t>(nFFT_));
    powerSpec_.assign(bins, 0.0f);
    frame_.assign(atLeastZero(nFFT_), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

float AudioMelSpectrogram::logOf(float energy) const {
    // An energy of 0 gives ln(logFloor) in both modes, about -16.6 with the default. Above the
    // floor, clamped mode leaves the energy as it is, while additive mode still shifts it
    // slightly.
    return logFloorMode_ == LogFloorMode::additive ? std::log(energy + logFloor_) : std::log(std::max(energy, logFloor_));
}

void AudioMelSpectrogram::applyLogMel(const float* power, float* out, std::size_t stride) const {
    const std::size_t bins = powerSpec_.size();
    for (std::size_t band = 0; band < bandSpans_.size(); ++band) {
        const auto [first, end] = bandSpans_[band];
        // The weights and the power are both advanced by `first`, so that each weight still meets
        // its own bin.
        const float energy = tolvek::dsp::dot(&melFilterbankFlat_[band * bins + first], power + first, end - first);
        out[band * stride] = logOf(energy);
    }
}

void AudioMelSpectrogram::computePowerSpectrumInPlace() {
    if (!fftSetup_) return; // no DFT: the power stays all zeros
    fftSetup_->power(frame_.data(), powerSpec_.data());
}

// The padded, pre-emphasised signal, produced piece by piece as the frames need it rather
// than built whole: for an hour of audio that copy alone would be 230 MB. Position q holds
// 0 outside [side, side + L), else sample q - side after pre-emphasis (the first sample
// against `last`), or unchanged when `emphasise` is off.
struct AudioMelSpectrogram::PaddedSignal {
    // A view only: the caller's samples must stay alive while the frames are computed.
    std::span<const float> audio;
    float last;
    long side;
    float preemph;
    bool emphasise;

    long length() const { return static_cast<long>(audio.size()) + 2 * side; }

    // Fills `out` for any range, stepping one position at a time through padding and in whole runs
    // through audio. With side 256, start 56 and count 400, the first 200 values are 0, the next
    // is the first sample against `last`, and the other 199 come from one run.
    void copy(long start, long count, float* out) const {
        const long size = static_cast<long>(audio.size());
        for (long i = 0; i < count;) {
            const long k = start + i - side;
            if (k < 0 || k >= size) {
                out[i++] = 0.0f;
            } else if (!emphasise) {
                const long run = std::min(count - i, size - k);
                std::copy_n(audio.data() + k, run, out + i);
                i += run;
            } else if (k == 0) {
                // The sample before audio[0] lies outside the span, so this position cannot be
                // part of the run below, which reads audio[k - 1].
                out[i++] = audio[0] - preemph * last;
            } else {
                // audio[k - 1] * (-preemph) + audio[k], over the whole run at once.
                const long run = std::min(count - i, size - k);
                tolvek::dsp::multiplyScalarAdd(audio.data() + k - 1, -preemph, audio.data() + k, out + i,
                                               static_cast<std::size_t>(run));
                i += run;
            }
        }
    }
};

void AudioMelSpectrogram::framePower(const PaddedSignal& signal, long start) {
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    // Centres the window in the DFT frame: 400 samples in 512 leave 56 zeros on either side.
    const long offset = (nFFT_ - winLength_) / 2;
    const long s = start + offset;
    // Near the end of the signal fewer samples remain than the window holds, and the rest of the
    // frame keeps its zeros. For a start past the end n is negative and nothing is copied.
    long n = std::min<long>(signal.length() - s, winLength_);
    // A window longer than the frame is cut at the frame's end.
    n = std::min<long>(n, nFFT_ - offset);
    if (n > 0 && offset >= 0) {
        float* windowed = frame_.data() + offset;
        signal.copy(s, n, windowed);
        tolvek::dsp::multiply(windowed, hannWindow_.data(), windowed, static_cast<std::size_t>(n));
    }
    computePowerSpectrumInPlace();
}

// Reports no computed frames but a layout of one all-zero frame, so the size of `mel` still equals
// nMels * numFrames.
AudioMelSpectrogram::FlatResult AudioMelSpectrogram::emptyResult() const {
    return {std::vector<float>(atLeastZero(nMels_), 0.0f), 0, 1};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    const long length = static_cast<long>(audio.size());
    const long side = nFFT_ / 2;
    // One second at the defaults gives (16000 + 512 - 400) / 160 + 1 = 101 frames, the division
    // rounding down.
    const long frames = (length + 2 * side - winLength_) / hopLength_ + 1;
    if (frames <= 0 || audio.empty()) return emptyResult();
    // Rounds up to a multiple of padTo_: 101 frames with padTo 16 become 16 * (100 / 16 + 1) =
    // 112. The added frames stay at 0, not at the logarithm of the floor.
    const long total = padTo_ * ((frames - 1) / padTo_ + 1);
    // The pre-emphasis formula applies even with a coefficient of 0, where it is a copy.
    const PaddedSignal signal{audio, lastAudioSample, side, preemph_, true};

    FlatResult result{std::vector<float>(static_cast<std::size_t>(nMels_ * total), 0.0f), static_cast<int>(frames),
                      static_cast<int>(total)};
    for (long t = 0; t < frames; ++t) {
        framePower(signal, t * hopLength_);
        // Starting at column t and stepping by `total` puts band b at b * total + t.
        applyLogMel(powerSpec_.data(), result.mel.data() + t, static_cast<std::size_t>(total));
    }
    return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    const long length = static_cast<long>(audio.size());
    // Pre-padded audio gets no further padding, so whole DFT frames are counted: 16000 samples at
    // the defaults give (16000 - 512) / 160 + 1 = 97.
    const long computed = paddingMode == PaddingMode::prePadded ? std::max<long>(0, (length - nFFT_) / hopLength_ + 1)
                                                                : (length + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
    // An expected count replaces the computed one, even if larger; the extra frames then read
    // zeros through framePower.
    const long frames = expectedFrameCount ? *expectedFrameCount : computed;
    if (frames <= 0 || audio.empty()) return emptyResult();
    const long total = (frames + padTo_ - 1) / padTo_ * padTo_;
    const long side = paddingMode == PaddingMode::prePadded ? 0 : nFFT_ / 2;
    // With a coefficient of 0 the samples are copied directly and `last` has no effect.
    const PaddedSignal signal{audio, lastAudioSample, side, preemph_, preemph_ != 0.0f};

    FlatResult result{std::vector<float>(static_cast<std::size_t>(total * nMels_), 0.0f), static_cast<int>(frames),
                      static_cast<int>(total)};
    for (long t = 0; t < frames; ++t) {
        framePower(signal, t * hopLength_);
        applyLogMel(powerSpec_.data(), result.mel.data() + t * nMels_, 1);
    }
    return result;
}

// Unlike the flat forms, this puts the window at the start of the DFT frame instead of its centre,
// and returns an empty result when there are no frames. 16000 samples at the defaults give (16000
// - 400) / 160 + 1 = 98 frames.
AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> audio) {
    const long length = static_cast<long>(audio.size());
    const long frames = (length - winLength_) / hopLength_ + 1;
    if (frames <= 0) return {};
    const std::size_t bins = powerSpec_.size();
    Result result;
    result.melLength = static_cast<int>(frames);
    result.mel.assign(1, std::vector<std::vector<float>>(melFilterbank_.size(), std::vector<float>(static_cast<std::size_t>(frames))));
    std::vector<float> buffer(frame_.size());
    std::vector<float> power(bins);
    std::vector<float> energies(melFilterbank_.size());
    for (long t = 0; t < frames; ++t) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        std::fill(power.begin(), power.end(), 0.0f);
        const long start = t * hopLength_;
        const long n = std::min<long>({winLength_, length - start, nFFT_});
        for (long j = 0; j < n; ++j) buffer[j] = audio[start + j] * hannWindow_[j];
        if (fftSetup_) fftSetup_->power(buffer.data(), power.data());
        applyLogMel(power.data(), energies.data(), 1);
        for (std::size_t band = 0; band < energies.size(); ++band) result.mel[0][band][t] = energies[band];
    }
    return result;
}

} // namespace kelvane
