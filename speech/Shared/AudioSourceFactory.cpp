/*
 * Converts an audio file to mono float samples at a chosen rate in a temporary file, and returns a
 * source over that file with the seconds taken. makeDiskBackedSource opens the input, creates the
 * file and calls streamConvert, which repeats read, down-mix, resample and write, holding blocks
 * instead of the whole recording. The file is then flushed and closed before the source opens it,
 * and kept only once that has worked. Standard exceptions from these steps leave as
 * AudioSourceError.
 */
#include "speech/Shared/AudioSourceFactory.h"

#include "platform/crypto/RandomUUID.h"
#include "platform/io/FileOutput.h"
#include "platform/media/MediaError.h"
#include "platform/text/FloatText.h"
#include "speech/Shared/AudioFile.h"
#include "speech/Shared/AudioPCMBuffer.h"
#include "speech/Shared/AudioSourceError.h"
#include "platform/media/Resampler.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelvane {

using tolvek::text::swiftText;

namespace {

constexpr std::size_t kInputBlockFrames = 16384;

// An unset or empty TMPDIR falls back to /tmp. Trailing slashes go because the caller adds its
// own, but a lone "/" is kept.
std::string temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = dir && *dir ? dir : "/tmp";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The temporary sample file while it is being made: removed again unless the source took
// it over; the descriptor is closed on every path.
class TemporarySampleFile {
public:
    explicit TemporarySampleFile(std::string path) : path_(std::move(path)) {
        // O_EXCL makes the open fail if the name already exists instead of writing into that file;
        // 0600 lets only the owner read the samples.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    ~TemporarySampleFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    TemporarySampleFile(const TemporarySampleFile&) = delete;
    TemporarySampleFile& operator=(const TemporarySampleFile&) = delete;

    bool created() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Flushes to disk and closes; throws on failure.
    void synchronizeAndClose() {
        const int fd = fd_;
        // Cleared before anything can throw, so the destructor does not close the same number
        // again, which might by then belong to another file.
        fd_ = -1;
        if (::fsync(fd) != 0) {
            // Saved first because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot flush " + path_);
        }
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + path_);
    }
    void keep() { kept_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

// Samples are written as raw native floats without a header, so sample i starts at byte i *
// sizeof(float).
void writeSamples(int fd, const float* samples, std::size_t count, const std::string& path) {
    if (!tolvek::io::writeAll(fd, samples, count * sizeof(float)))
        throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

// One block down-mixed to mono: the first channel of one or two, the mean of three or more
// (the same rule as AudioConverter).
void downMix(const AudioPCMBuffer& block, std::vector<float>& mono) {
    const unsigned channels = block.format().channelCount;
    const std::size_t frames = block.frameLength();
    // Not null, because blocks are made in the file's processing format, which is float and
    // non-interleaved.
    const float* first = block.floatChannelData(0);
    mono.assign(first, first + frames);
    if (channels < 3) return;
    for (unsigned c = 1; c < channels; ++c) {
        const float* data = block.floatChannelData(c);
        for (std::size_t i = 0; i < frames; ++i) mono[i] += data[i];
    }
    const float scale = 1.0f / static_cast<float>(channels);
    for (float& v : mono) v *= scale;
}

} // namespace

// Estimates the output of one input block, rounded up and at least 1024. From 48000 to 16000 Hz,
// 16384 frames give 5461.33, so 5462; from 384000 Hz the result would be 683, so 1024 is used.
std::size_t AudioSourceFactory::outputBlockFrames(double inputRate, double outputRate) {
    const double frames = std::ceil(outputRate * static_cast<double>(kInputBlockFrames) / inputRate);
    return frames > 1024 ? static_cast<std::size_t>(frames) : 1024;
}

std::size_t AudioSourceFactory::streamConvert(AudioFile& file, double outputRate, int fd) const {
    const AudioFormat& input = file.processingFormat();
    std::optional<tolvek::media::Resampler> converter;
    // With equal rates there is no converter and the samples pass through unchanged. Otherwise it
    // works on one channel, since down-mixing comes first.
    if (input.sampleRate != outputRate) {
        converter.emplace(input.sampleRate, outputRate, 1);
    }
    const std::size_t blockFrames = outputBlockFrames(input.sampleRate, outputRate);
    AudioPCMBuffer block(input, kInputBlockFrames);
    std::vector<float> mono, output;
    output.reserve(blockFrames * 2);
    std::size_t total = 0;
    // Converted samples go to the file in blocks of `blockFrames`.
    const auto drain = [&](bool all) {
        std::size_t at = 0;
        // Without `all`, a remainder shorter than a block waits for the next pass: 12000 samples
        // in blocks of 5462 write two blocks and leave 1076. With `all` the remainder is written
        // too.
        while (output.size() - at >= blockFrames || (all && at < output.size())) {
            const std::size_t n = std::min(blockFrames, output.size() - at);
            writeSamples(fd, output.data() + at, n, "the temporary sample file");
            total += n;
            at += n;
        }
        // Moves the remainder to the front once per call instead of after each block.
        output.erase(output.begin(), output.begin() + static_cast<long>(at));
    };
    for (;;) {
        // Clamped before the cast, as a negative difference would become a huge unsigned count.
        const auto left = static_cast<std::size_t>(std::max<std::int64_t>(file.length() - file.framePosition(), 0));
        const std::size_t n = std::min(kInputBlockFrames, left);
        if (n == 0) break;
        try {
            file.read(block, n);
        } catch (const tolvek::media::MediaError& error) {
            throw AudioSourceError::processingFailed(std::string("Failed while reading audio: ") + error.what());
        }
        // Ends the loop when the file yields fewer frames than its length promised. The position
        // would no longer advance, so the test above alone would never stop it.
        if (block.frameLength() == 0) break;
        downMix(block, mono);
        try {
            if (converter) {
                converter->process(mono, output);
            } else {
                output.insert(output.end(), mono.begin(), mono.end());
            }
        } catch (const tolvek::media::MediaError& error) {
            throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + error.what());
        }
        drain(false);
    }
    try {
        // Must come before the last drain, so that the samples it appends reach the file as well.
        if (converter) converter->finish(output);
    } catch (const tolvek::media::MediaError& error) {
        throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + error.what());
    }
    drain(true);
    return total;
}

std::pair<DiskBackedAudioSampleSource, double> AudioSourceFactory::makeDiskBackedSource(const std::string& path,
                                                                                        int targetSampleRate) const {
    // A steady clock, so changes to the system time do not distort the measured duration.
    const auto start = std::chrono::steady_clock::now();
    try {
        AudioFile file(path);
        const AudioFormat& input = file.processingFormat();
        const auto output = AudioFormat::floatNonInterleaved(targetSampleRate);
        if (!output) {
            throw AudioSourceError::processingFailed("Unsupported audio format " + input.description() +
                                                     "; failed to create converter");
        }
        // From here on, an exception also removes the temporary file, through this object's
        // destructor.
        TemporarySampleFile temporary(temporaryDirectory() + "/kelvane-streaming-" + tolvek::crypto::randomUUID() + ".raw");
        if (!temporary.created()) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + temporary.path());
        }
        logger_.debug("Streaming conversion " + swiftText(input.sampleRate) + "Hz\u00D7" + std::to_string(input.channelCount) +
                      "ch \u2192 " + swiftText(output->sampleRate) + "Hz\u00D7" + std::to_string(output->channelCount) + "ch");

        std::size_t written = 0;
        try {
            written = streamConvert(file, output->sampleRate, temporary.fd());
        } catch (const std::exception& error) {
            // message() lacks the "Processing failed: " prefix that what() carries, so the log
            // gets the bare cause.
            const auto* sourceError = dynamic_cast<const AudioSourceError*>(&error);
            logger_.error(std::string("Streaming conversion failed before file mapping: ") +
                          (sourceError ? sourceError->message() : error.what()));
            // Rethrown with its type intact, because the outer handlers treat AudioSourceError
            // differently from the rest.
            throw;
        }
        // Done before the source opens the file, so a failed flush or close is reported instead of
        // a source being returned.
        temporary.synchronizeAndClose();

        struct stat info {};
        if (::stat(temporary.path().c_str(), &info) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot read " + temporary.path());
        }
        logger_.debug("Streaming audio temp file size=" + std::to_string(info.st_size) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(written));

        DiskBackedAudioSampleSource source(temporary.path());
        // A mismatch is only logged; the source is still returned and goes by its own count.
        if (source.sampleCount() != static_cast<std::int64_t>(written)) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(written) + "); continuing");
        }
        // Called only after the source exists, so any earlier failure still deletes the file. Past
        // this point the destructor leaves it in place.
        temporary.keep();
        const double loadDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return {std::move(source), loadDuration};
    } catch (const AudioSourceError&) {
        // This handler must precede the general one, which would also catch AudioSourceError and
        // wrap its text a second time.
        throw;
    } catch (const std::exception& error) {
        const std::string message = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

} // namespace kelvane
