#include "speech/Shared/AudioWAV.h"

#include "platform/text/FloatText.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace kelvane::AudioWAV {

namespace {

constexpr std::uint64_t kHeaderSizeBeforeData = 36; // what the RIFF size counts besides the samples
constexpr std::uint64_t kMaxField = std::numeric_limits<std::uint32_t>::max();

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

void putText(std::vector<std::uint8_t>& out, const char (&text)[5]) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(text[i]));
}

std::int16_t toInt16(float sample) {
    // A NaN carries no level: as full scale it would be a click at the loudest the file
    // holds, so it is silence, as our WAV reader and writer also take it.
    if (std::isnan(sample)) return 0;
    const float clamped = sample < 1.0f ? (sample < -1.0f ? -1.0f : sample) : 1.0f;
    return static_cast<std::int16_t>(clamped * 32767.0f);
}

// The largest magnitude among the finite samples: one infinite sample would otherwise
// divide every other one down to silence.
float finitePeak(std::span<const float> samples) {
    float peak = 0;
    for (float sample : samples) {
        const float magnitude = std::fabs(sample);
        if (magnitude > peak && std::isfinite(magnitude)) peak = magnitude;
    }
    return peak;
}

// The header's rate, truncated as the format counts whole frames a second. Checked before
// any cast: a rate outside the field's range is no number the header can hold.
std::uint32_t headerRate(double sampleRate) {
    if (!(sampleRate >= 1.0) || !(sampleRate * 2 < static_cast<double>(kMaxField) + 1))
        throw std::invalid_argument("WAV sample rate out of range: " + tolvek::text::swiftText(sampleRate));
    return static_cast<std::uint32_t>(sampleRate);
}

} // namespace

std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize) {
    const std::uint32_t rate = headerRate(sampleRate);
    if (samples.size() > (kMaxField - kHeaderSizeBeforeData) / 2)
        throw std::length_error("Too many samples for one WAV file: " + std::to_string(samples.size()));

    const float peak = normalize ? finitePeak(samples) : 0.0f;
    const bool scale = peak > 0;

    std::vector<std::uint8_t> body;
    body.reserve(samples.size() * 2);
    for (float sample : samples) {
        put16(body, static_cast<std::uint16_t>(toInt16(scale ? sample / peak : sample)));
    }

    const auto dataSize = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> file;
    file.reserve(44 + body.size());
    putText(file, "RIFF");
    put32(file, static_cast<std::uint32_t>(kHeaderSizeBeforeData) + dataSize);
    putText(file, "WAVE");
    putText(file, "fmt ");
    put32(file, 16);
    put16(file, 1);
    put16(file, 1);
    put32(file, rate);
    // Bytes a second are the whole rate times the frame's 2 bytes, so the fields agree
    // whatever fraction the rate had.
    put32(file, rate * 2);
    put16(file, 2);
    put16(file, 16);
    putText(file, "data");
    put32(file, dataSize);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

} // namespace kelvane::AudioWAV
