#pragma once

// A generated preprocessor for the whole-utterance recognizers whose feature frames are the
// samples themselves: "waveform" [1, N] (any N) scaled back by 1/32768 and cut into frames
// of 560, so a test writes the frames it wants as audio (N a multiple of 560).

#include "tools/modelgen/ModelBuilder.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kelvane::testing {

inline constexpr std::int64_t frameWidth = 560;

inline void writeFramePreprocessor(const std::filesystem::path& bundle) {
    using namespace tolvek::modelgen;
    ModelBuilder b;
    const Var waveform = b.input("waveform", MLMultiArrayDataType::float32, {1, frameWidth}, ShapeFlex{{}, {{1, 1}, {1, -1}}});
    const Var samples = b.op("mul", {{"x", waveform}, {"y", b.scalar(1.0f / 32768.0f)}}, OutType{ScalarType::fp32, {1, -1}});
    b.output(b.op("reshape", {{"x", samples}, {"shape", b.ints({1, -1, static_cast<std::int32_t>(frameWidth)})}},
                  OutType{ScalarType::fp32, {1, -1, frameWidth}}, "features"));
    b.write(bundle);
}

// Frames of 560 values laid end to end as samples.
inline std::vector<float> framesAsAudio(const std::vector<std::vector<float>>& frames) {
    std::vector<float> audio;
    audio.reserve(frames.size() * frameWidth);
    for (const auto& frame : frames) {
        audio.insert(audio.end(), frame.begin(), frame.end());
        audio.resize(audio.size() + static_cast<std::size_t>(frameWidth) - frame.size(), 0.0f);
    }
    return audio;
}

} // namespace kelvane::testing
