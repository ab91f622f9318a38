#pragma once

#include "platform/media/FlacReader.h"
#include "speech/Shared/AudioFormat.h"
#include "speech/Shared/AudioPCMBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvek::media {
class WavReader;
class PcmBuffer;
} // namespace tolvek::media

namespace kelvane {

// An audio file open for reading, FLAC or WAV (told apart by their leading bytes). Reads
// hand out 32-bit float, non-interleaved frames at the file's own rate, in order.
// Errors are tolvek::media::MediaError, naming the file and the cause.
class AudioFile {
public:
    explicit AudioFile(const std::string& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    // 32-bit float, non-interleaved, the file's rate and channel count.
    const AudioFormat& processingFormat() const { return processingFormat_; }
    // Frames in the file.
    std::int64_t length() const { return length_; }
    // The next frame a read returns.
    std::int64_t framePosition() const { return framePosition_; }

    // Reads up to `frameCount` frames (at most the buffer's capacity) into `buffer`, which
    // must be in the processing format; sets its frame length. 0 frames at the end.
    void read(AudioPCMBuffer& buffer, std::size_t frameCount);

    // The first place, of those read so far, where a FLAC stream did not decode (reading
    // passes over it); none for a sound stream and for WAV files.
    std::optional<tolvek::media::FlacDamage> damage() const;

private:
    std::string path_;
    std::unique_ptr<tolvek::media::FlacReader> flac_;
    std::unique_ptr<tolvek::media::WavReader> wav_;
    std::unique_ptr<tolvek::media::PcmBuffer> scratch_;
    AudioFormat processingFormat_;
    std::int64_t length_ = 0;
    std::int64_t framePosition_ = 0;
};

} // namespace kelvane
