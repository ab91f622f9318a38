// Log-mel features of one hour of 16 kHz audio with the recognizers' default front end,
// on the calling thread. Prints one JSON line per figure; the reference figure is the bare
// DFT work of the same frames, measured in the same run.
#include "platform/dsp/Fft.h"
#include "speech/Shared/AudioMelSpectrogram.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    constexpr std::size_t kSamples = 3600u * 16000u;
    std::vector<float> audio(kSamples);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < kSamples; ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        audio[i] = 0.3f * std::sin(static_cast<float>(i) * 0.1f) + 0.1f * noise;
    }

    kelvane::AudioMelSpectrogram mel;
    auto start = std::chrono::steady_clock::now();
    const auto features = mel.computeFlatTransposed(audio);
    const double melSeconds = secondsSince(start);

    // The same hour in the recognizers' 15 s windows: the output is reused memory, so this
    // is the compute alone, without first-touch page faults of a 184 MB result.
    start = std::chrono::steady_clock::now();
    std::size_t windowFrames = 0;
    for (std::size_t at = 0; at < kSamples; at += 240000) {
        const std::size_t n = std::min<std::size_t>(240000, kSamples - at);
        const float last = at == 0 ? 0.0f : audio[at - 1];
        windowFrames += static_cast<std::size_t>(mel.computeFlatTransposed(std::span(audio).subspan(at, n), last).melLength);
    }
    const double windowSeconds = secondsSince(start);

    tolvek::dsp::RealFft fft(512);
    std::vector<float> frame(512, 0.0f), power(257);
    float sink = 0;
    start = std::chrono::steady_clock::now();
    for (int t = 0; t < features.melLength; ++t) {
        frame[0] = audio[static_cast<std::size_t>(t) * 160];
        fft.power(frame.data(), power.data());
        sink += power[1];
    }
    const double fftSeconds = secondsSince(start);

    std::printf("{\"what\":\"mel spectrogram, 1 hour of 16 kHz audio, defaults, one thread\",\"value\":%.3f,"
                "\"unit\":\"s\",\"frames\":%d,\"goal\":3.0}\n",
                melSeconds, features.melLength);
    std::printf("{\"what\":\"mel spectrogram, 1 hour of 16 kHz audio in 15 s windows, one thread\",\"value\":%.3f,"
                "\"unit\":\"s\",\"frames\":%zu}\n",
                windowSeconds, windowFrames);
    std::printf("{\"what\":\"reference: 512-point real DFT power of the same frame count\",\"value\":%.3f,"
                "\"unit\":\"s\",\"checksum\":%g}\n",
                fftSeconds, static_cast<double>(sink));
    return 0;
}
