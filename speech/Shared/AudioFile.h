#pragma once

#include "platform/media/AudioDamage.h"
#include "platform/media/AudioFileType.h"
#include "speech/Shared/AudioFormat.h"
#include "speech/Shared/AudioPCMBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvek::media {
class FlacReader;
class WavReader;
class PcmBuffer;
} // namespace tolvek::media

namespace kelvane {

// An audio file open for reading, FLAC (with or without an ID3v2 tag before it) or WAV,
// told apart by their leading bytes; the file is opened once, never in a way that waits.
// Reads hand out 32-bit float, non-interleaved frames at the file's own rate, in order.
// Errors are tolvek::media::MediaError, naming the file and the cause.
class AudioFile {
public:
    explicit AudioFile(const std::string& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::string& path() const { return path_; }
    tolvek::media::AudioFileType fileType() const { return fileType_; }
    // 32-bit float, non-interleaved, the file's rate and channel count.
    const AudioFormat& processingFormat() const { return processingFormat_; }
    // Frames in the file.
    std::int64_t length() const { return length_; }
    // The next frame a read returns.
    std::int64_t framePosition() const { return framePosition_; }

    // Reads up to `frameCount` frames (at most the buffer's capacity) into `buffer`, which
    // must be in the processing format; sets its frame length. 0 frames at the end.
    void read(AudioPCMBuffer& buffer, std::size_t frameCount);

    // The first place, of those read so far, where the file did not decode (reading passes
    // over it as silence); none for a sound file.
    std::optional<tolvek::media::AudioDamage> damage() const;

private:
    std::string path_;
    tolvek::media::AudioFileType fileType_ = tolvek::media::AudioFileType::other;
    std::unique_ptr<tolvek::media::FlacReader> flac_;
    std::unique_ptr<tolvek::media::WavReader> wav_;
    std::unique_ptr<tolvek::media::PcmBuffer> scratch_;
    AudioFormat processingFormat_;
    std::int64_t length_ = 0;
    std::int64_t framePosition_ = 0;
};

} // namespace kelvane
