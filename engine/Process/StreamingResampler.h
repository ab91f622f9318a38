#pragma once

#include "speech/Shared/AudioFile.h"
#include "speech/Shared/AudioPCMBuffer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine::StreamingResampler {

// Fills the buffer (in the file's processing format) with up to `frameCount` frames and
// sets its frame length; may throw.
using Read = std::function<void(kelvane::AudioPCMBuffer& buffer, std::uint32_t frameCount)>;

inline constexpr double outputRate = 16000.0; // Hz

// Frames per read: max(4096, 4/3 s of input).
std::size_t inputChunkFrames(double inputRate);

// The frames a file may end short of its declared length and still be read whole: a tenth
// of a second.
std::int64_t toleratedShortfall(double inputRate);

// The whole file as 16 kHz mono float samples, read and converted chunk by chunk so only
// the output is held whole; the header's length never sizes memory before the frames are
// there (a damaged header may claim billions). Without `read` the file's own reads are
// used. Opening and read errors pass through unchanged. A file ending before its declared
// length (a damaged tail) throws ProcessError "Unexpected end of audio at frame <n>: " and
// the file and why it ended ("<path> ends there, before the <length> frames its header
// declares"), unless the shortfall is within toleratedShortfall() (a header overstating the
// length) or `endedEarlyAt` is given: then the samples up to there are returned and it
// holds the input frames read. Honours the calling task's cancellation between chunks.
std::vector<float> resampleTo16kMono(const std::filesystem::path& url, const Read& read = {},
                                     std::optional<std::int64_t>* endedEarlyAt = nullptr);
// The same from a file the caller has open (named `name` in errors), which can then tell
// where reading stopped and what damage it met.
std::vector<float> resampleTo16kMono(kelvane::AudioFile& file, const std::string& name, const Read& read = {},
                                     std::optional<std::int64_t>* endedEarlyAt = nullptr);

} // namespace tolvek::engine::StreamingResampler
