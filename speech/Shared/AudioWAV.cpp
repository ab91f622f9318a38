#include "speech/Shared/AudioWAV.h"

#include "platform/dsp/VectorOps.h"

#include <cmath>

namespace kelvane::AudioWAV {

namespace {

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
    // A sample that is not below 1, NaN included, encodes as full scale: readers of these
    // files (and their tests) rely on that fixed mapping.
    const float clamped = !(sample < 1.0f) ? 1.0f : (sample < -1.0f ? -1.0f : sample);
    return static_cast<std::int16_t>(clamped * 32767.0f);
}

} // namespace

std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize) {
    const float peak = tolvek::dsp::maxMagnitude(samples.data(), samples.size());
    const bool scale = normalize && peak > 0;

    std::vector<std::uint8_t> body;
    body.reserve(samples.size() * 2);
    for (float sample : samples) {
        put16(body, static_cast<std::uint16_t>(toInt16(scale ? sample / peak : sample)));
    }

    const auto dataSize = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> file;
    file.reserve(44 + body.size());
    putText(file, "RIFF");
    put32(file, 36 + dataSize);
    putText(file, "WAVE");
    putText(file, "fmt ");
    put32(file, 16);
    put16(file, 1);
    put16(file, 1);
    put32(file, static_cast<std::uint32_t>(sampleRate));
    put32(file, static_cast<std::uint32_t>(sampleRate * 2));
    put16(file, 2);
    put16(file, 16);
    putText(file, "data");
    put32(file, dataSize);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

} // namespace kelvane::AudioWAV
