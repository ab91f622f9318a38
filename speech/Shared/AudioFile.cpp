#include "speech/Shared/AudioFile.h"

#include "platform/io/RegularFile.h"
#include "platform/media/FlacReader.h"
#include "platform/media/MediaError.h"
#include "platform/media/PcmBuffer.h"
#include "platform/media/WavFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kelvane {

using tolvek::media::MediaError;

AudioFile::AudioFile(const std::string& path) : path_(path) {
    // Opened without waiting, so that a named pipe or a device in the file's place is
    // refused instead of stalling the caller.
    std::string reason;
    const int fd = tolvek::io::openRegularFile(path, reason);
    if (fd < 0) throw MediaError(path + ": cannot open: " + reason);
    char magic[12] = {};
    const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
    ::close(fd);
    unsigned rate = 0, channels = 0;
    if (got >= 4 && std::memcmp(magic, "fLaC", 4) == 0) {
        flac_ = std::make_unique<tolvek::media::FlacReader>(path);
        rate = flac_->info().sampleRate;
        channels = flac_->info().channels;
        length_ = static_cast<std::int64_t>(flac_->frameCount());
    } else if (got == 12 && std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WAVE", 4) == 0) {
        wav_ = std::make_unique<tolvek::media::WavReader>(path);
        rate = wav_->format().sampleRate;
        channels = wav_->format().channels;
        length_ = static_cast<std::int64_t>(wav_->frameCount());
    } else {
        throw MediaError(path + ": not an audio file this program reads (FLAC or WAV)");
    }
    const auto format = AudioFormat::floatNonInterleaved(rate, channels);
    if (!format) throw MediaError(path + ": the file has no valid sample rate or channels");
    processingFormat_ = *format;
}

AudioFile::~AudioFile() = default;

void AudioFile::read(AudioPCMBuffer& buffer, std::size_t frameCount) {
    if (buffer.format() != processingFormat_) throw MediaError(path_ + ": read into a buffer of another format");
    const std::size_t wanted = std::min(frameCount, buffer.frameCapacity());
    // The readers fill a buffer up to its capacity, so the scratch buffer holds exactly
    // `wanted` frames (reads come in equal chunks; only the last one differs).
    if (!scratch_ || scratch_->frameCapacity() != wanted) {
        scratch_ = std::make_unique<tolvek::media::PcmBuffer>(processingFormat_.sampleRate, processingFormat_.channelCount, wanted);
    }
    const std::size_t got = wanted == 0 ? 0 : (flac_ ? flac_->read(*scratch_) : wav_->read(*scratch_));
    for (unsigned c = 0; c < processingFormat_.channelCount; ++c) {
        std::copy_n(scratch_->channel(c), got, buffer.floatChannelData(c));
    }
    buffer.setFrameLength(got);
    framePosition_ += static_cast<std::int64_t>(got);
}

std::optional<tolvek::media::FlacDamage> AudioFile::damage() const {
    if (!flac_) return std::nullopt;
    return flac_->damage();
}

} // namespace kelvane
