#pragma once

#include "speech/Shared/AudioPCMBuffer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace tolvek::engine::StreamingResampler {

// Fills the buffer (in the file's processing format) with up to `frameCount` frames and
// sets its frame length; may throw.
using Read = std::function<void(kelvane::AudioPCMBuffer& buffer, std::uint32_t frameCount)>;

inline constexpr double outputRate = 16000.0; // Hz

// Frames per read: max(4096, 4/3 s of input).
std::size_t inputChunkFrames(double inputRate);

// The whole file as 16 kHz mono float samples, read and converted chunk by chunk so only
// the output is held whole. Without `read` the file's own reads are used. Opening and
// read errors pass through unchanged; a file ending before its declared length throws
// ProcessError "Unexpected end of audio at frame <n>". Honours the calling task's
// cancellation between chunks.
std::vector<float> resampleTo16kMono(const std::filesystem::path& url, const Read& read = {});

} // namespace tolvek::engine::StreamingResampler
