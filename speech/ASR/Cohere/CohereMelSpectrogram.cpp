/*
 * Turns audio samples into normalised log-mel rows for the recognizer's encoder. The constructor
 * prepares the padded window, the filter bank, each band's non-zero span and the FFT once; compute
 * then takes the samples through padding, windowed transforms, band sums, the logarithm and
 * per-band normalisation. padOrTruncate afterwards fits the rows to a fixed frame count. compute
 * runs its transforms through the one FFT object the instance holds, so two calls on an instance
 * must not overlap.
 */
#include "speech/ASR/Cohere/CohereMelSpectrogram.h"

#include "platform/dsp/Fft.h"
#include "platform/text/ConfigText.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/Shared/AudioMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kelvane {

namespace {

// Smallest power of two that holds the window: 400 gives 512, and 512 stays 512. A window under 2
// gives 1, which the constructor turns into an exception.
int fftSizeFor(int winLength) {
    if (winLength < 2) return 1;
    int n = 2;
    while (n < winLength) n *= 2;
    return n;
}

} // namespace

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config), nFFT_(fftSizeFor(config.winLength)) {
    config.validate();
    // The spectrum's bin layout assumes a power-of-two transform of at least two points.
    if (nFFT_ < 2) throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));

    const std::vector<float> window = AudioMelSpectrogram::createHannWindow(config.winLength, false);
    // nFFT_ is never below winLength here, so this branch means the window length is itself a
    // power of two and needs no padding.
    if (config.winLength >= nFFT_) {
        paddedWindow_ = window;
        paddedWindow_.resize(static_cast<std::size_t>(nFFT_));
    } else {
        paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
        // Centres the window: 400 samples in 512 points start at index 56 and leave 56 zeros on
        // either side.
        std::copy(window.begin(), window.end(), paddedWindow_.begin() + (nFFT_ - config.winLength) / 2);
    }
    melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
    for (const auto& band : melFilter_) {
        // The span is the half-open bin range from the first to the last non-zero weight, so
        // compute can skip the zeros outside a triangle. end == 0 means that no weight has been
        // found yet; a band without any keeps {0, 0} and gathers no energy.
        std::size_t first = 0, end = 0;
        for (std::size_t k = 0; k < band.size(); ++k) {
            if (band[k] == 0.0f) continue;
            if (end == 0) first = k;
            end = k + 1;
        }
        bandSpans_.emplace_back(first, end);
    }
    fftSetup_ = std::make_unique<tolvek::dsp::RealFft>(static_cast<std::size_t>(nFFT_));
}

// Defined here rather than in the header, which only forward-declares RealFft: destroying the
// unique_ptr needs the complete type.
CohereMelSpectrogram::~CohereMelSpectrogram() = default;

void CohereMelSpectrogram::Config::validate() const {
    // Frame and valid-frame counts divide by the hop.
    if (hopLength < 1) throw CohereAsrError::invalidInput("hopLength must be at least 1");
    // Written so that NaN fails it.
    if (!(fMax > fMin))
        throw CohereAsrError::invalidInput("fMax must be above fMin, got fMin=" + tolvek::text::swiftText(fMin) +
                                           ", fMax=" + tolvek::text::swiftText(fMax));
}

std::string CohereMelSpectrogram::Config::description() const {
    return tolvek::text::ConfigText("CohereMelSpectrogram::Config")
        .field("sampleRate", sampleRate)
        .field("winLength", winLength)
        .field("hopLength", hopLength)
        .field("nMels", nMels)
        .field("fMin", fMin)
        .field("fMax", fMax)
        .field("preemph", preemph)
        .field("magPower", magPower)
        .field("logZeroGuard", logZeroGuard)
        .field("cmvnEpsilon", cmvnEpsilon)
        .str();
}

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax) {
    // The package's Slaney bank: the same scale constants, triangles and area normalisation.
    return AudioMelSpectrogram::createMelFilterbank(nFFT, nMels, sampleRate, fMin, fMax);
}

// A negative count is clamped to 0 before the division. compute derives the same number itself as
// n / hop, so the two must change together.
int CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    return static_cast<int>(std::max<std::int64_t>(samples, 0) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(const std::vector<float>& audio) {
    const std::size_t n = audio.size();
    const std::size_t fftSize = static_cast<std::size_t>(nFFT_);
    const std::size_t half = fftSize / 2;
    const std::size_t hop = static_cast<std::size_t>(config_.hopLength);
    const std::size_t bins = half + 1;

    // Pre-emphasis and centre padding with zeros, in one buffer.
    std::vector<float> padded(n + 2 * half, 0.0f);
    // The first sample has no predecessor and is kept as it is. The size test also keeps audio[0]
    // from being read on empty input; a single sample comes out the same through the plain copy.
    if (config_.preemph != 0.0f && n >= 2) {
        padded[half] = audio[0];
        for (std::size_t i = 1; i < n; ++i) padded[half + i] = audio[i] - config_.preemph * audio[i - 1];
    } else {
        std::copy(audio.begin(), audio.end(), padded.begin() + static_cast<std::ptrdiff_t>(half));
    }
    // With half zeros on each side, frame t is centred on sample t * hop. The padding equals
    // fftSize, so this is n / hop + 1: 16000 samples at hop 160 give 101 frames, and empty input
    // still gives one.
    const std::size_t frames = (padded.size() - fftSize) / hop + 1;

    // Bin-major magnitudes of the unscaled DFT (bins 0 ... N/2 as they are); the per-frame
    // buffers are reused.
    std::vector<float> spectrum(bins * frames);
    std::vector<float> frame(fftSize), real(bins), imag(bins);
    const bool power = config_.magPower == 2.0f;
    for (std::size_t t = 0; t < frames; ++t) {
        const float* source = padded.data() + t * hop;
        for (std::size_t i = 0; i < fftSize; ++i) frame[i] = source[i] * paddedWindow_[i];
        fftSetup_->forward(frame.data(), real.data(), imag.data());
        for (std::size_t k = 0; k < bins; ++k) {
            const float squared = real[k] * real[k] + imag[k] * imag[k];
            // One bin's values lie side by side across frames, so the band sums below read memory
            // in order. An exponent of 2 needs neither the square root nor pow.
            spectrum[k * frames + t] = power ? squared : std::pow(std::sqrt(squared), config_.magPower);
        }
    }

    const std::size_t mels = melFilter_.size();
    Output output;
    output.mel.assign(mels, std::vector<float>(frames, 0.0f));
    for (std::size_t j = 0; j < mels; ++j) {
        std::vector<float>& row = output.mel[j];
        const auto [first, end] = bandSpans_[j];
        for (std::size_t k = first; k < end; ++k) {
            const float weight = melFilter_[j][k];
            const float* bin = spectrum.data() + k * frames;
            for (std::size_t t = 0; t < frames; ++t) row[t] += weight * bin[t];
        }
        for (float& value : row) value = std::log(config_.logZeroGuard + value);
    }

    // One fewer than frames: for 16000 samples at hop 160, frames 0 to 99 are valid and frame 100
    // is zeroed below.
    const std::size_t valid = n / hop;
    output.validFrames = static_cast<int>(valid);
    for (std::vector<float>& row : output.mel) {
        // The unbiased deviation divides by valid - 1, so it takes two frames. A single valid
        // frame keeps its log energy unnormalised.
        if (valid >= 2) {
            double sum = 0;
            for (std::size_t t = 0; t < valid; ++t) sum += row[t];
            const float mean = static_cast<float>(sum / static_cast<double>(valid));
            double squares = 0;
            for (std::size_t t = 0; t < valid; ++t) squares += static_cast<double>(row[t] - mean) * (row[t] - mean);
            float deviation = static_cast<float>(std::sqrt(squares / static_cast<double>(valid - 1)));
            if (!std::isfinite(deviation)) deviation = 0.0f;
            // The epsilon keeps the divisor above zero for a constant band, whose values then
            // become 0.
            const float scale = deviation + config_.cmvnEpsilon;
            for (std::size_t t = 0; t < valid; ++t) row[t] = (row[t] - mean) / scale;
        }
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(std::min(valid, frames)), row.end(), 0.0f);
    }
    return output;
}

std::pair<std::vector<std::vector<float>>, int> CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                                    int validFrames, int fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    const std::size_t wanted = static_cast<std::size_t>(std::max(fixedFrames, 0));
    // The first row's length decides for every row, so the rows must be equally long, as compute
    // returns them.
    const std::size_t length = mel.front().size();
    if (length > wanted) {
        for (auto& row : mel) row.resize(std::min(row.size(), wanted));
    } else if (length < wanted) {
        for (auto& row : mel) row.insert(row.end(), wanted - length, 0.0f);
    }
    return {std::move(mel), std::min(fixedFrames, validFrames)};
}

} // namespace kelvane
