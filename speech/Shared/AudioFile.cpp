/*
 * Opens a FLAC or WAV file and hands out its frames in order as float, non-interleaved PCM. The
 * constructor picks a reader by the detected type and throws for any other, so a constructed
 * object has exactly one of flac_ and wav_ set, and read() and damage() choose by testing flac_. A
 * read goes from that reader into a scratch buffer, then channel by channel into the caller's
 * buffer.
 */
#include "speech/Shared/AudioFile.h"

#include "platform/io/RegularFile.h"
#include "platform/media/FlacReader.h"
#include "platform/media/MediaError.h"
#include "platform/media/PcmBuffer.h"
#include "platform/media/WavFile.h"

#include <algorithm>
#include <utility>

namespace kelvane {

using tolvek::media::MediaError;

AudioFile::AudioFile(const std::string& path) : path_(path) {
    // Opened without waiting, so that a named pipe or a device in the file's place is
    // refused instead of stalling the caller.
    std::string reason;
    tolvek::io::FileDescriptor file(tolvek::io::openRegularFile(path, reason));
    if (!file) throw MediaError(path + ": cannot open: " + reason, reason);
    // The type is taken from the open descriptor, not the path, so detection and decoding see the
    // same file even if the path is replaced meanwhile.
    fileType_ = tolvek::media::audioFileType(file.get());
    unsigned rate = 0, channels = 0;
    if (fileType_ == tolvek::media::AudioFileType::flac) {
        flac_ = std::make_unique<tolvek::media::FlacReader>(std::move(file), path);
        rate = flac_->info().sampleRate;
        channels = flac_->info().channels;
        length_ = static_cast<std::int64_t>(flac_->frameCount());
    } else if (fileType_ == tolvek::media::AudioFileType::wav) {
        wav_ = std::make_unique<tolvek::media::WavReader>(std::move(file), path);
        rate = wav_->format().sampleRate;
        channels = wav_->format().channels;
        length_ = static_cast<std::int64_t>(wav_->frameCount());
    } else {
        const std::string cause = "not an audio file this program reads (FLAC or WAV)";
        throw MediaError(path + ": " + cause, cause);
    }
    const auto format = AudioFormat::floatNonInterleaved(rate, channels);
    if (!format) {
        const std::string cause = "the file has no valid sample rate or channels";
        throw MediaError(path + ": " + cause, cause);
    }
    processingFormat_ = *format;
}

AudioFile::~AudioFile() = default;

void AudioFile::read(AudioPCMBuffer& buffer, std::size_t frameCount) {
    // The formats must match in full: the copy below uses the file's channel count as index and
    // needs floatChannelData to be non-null.
    if (buffer.format() != processingFormat_) throw MediaError(path_ + ": read into a buffer of another format");
    const std::size_t wanted = std::min(frameCount, buffer.frameCapacity());
    // The readers fill a buffer up to its capacity, so the scratch buffer holds exactly
    // `wanted` frames (reads come in equal chunks; only the last one differs).
    if (!scratch_ || scratch_->frameCapacity() != wanted) {
        scratch_ = std::make_unique<tolvek::media::PcmBuffer>(processingFormat_.sampleRate, processingFormat_.channelCount, wanted);
    }
    // A request for 0 frames skips the reader and leaves the buffer with length 0.
    const std::size_t got = wanted == 0 ? 0 : (flac_ ? flac_->read(*scratch_) : wav_->read(*scratch_));
    for (unsigned c = 0; c < processingFormat_.channelCount; ++c) {
        std::copy_n(scratch_->channel(c), got, buffer.floatChannelData(c));
    }
    buffer.setFrameLength(got);
    // Advances by the frames delivered, not those asked for, so a short read keeps the position
    // true.
    framePosition_ += static_cast<std::int64_t>(got);
}

std::optional<tolvek::media::AudioDamage> AudioFile::damage() const { return flac_ ? flac_->damage() : wav_->damage(); }

} // namespace kelvane
