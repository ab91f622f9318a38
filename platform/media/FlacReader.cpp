#include "platform/media/FlacReader.h"

#include "platform/media/MediaError.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tolvek::media {

namespace {
FLAC__StreamDecoder* codec(void* handle) { return static_cast<FLAC__StreamDecoder*>(handle); }
} // namespace

struct FlacReaderCallbacks {
    static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* client) {
        auto* self = static_cast<FlacReader*>(client);
        const unsigned channels = frame->header.channels;
        const std::size_t frames = frame->header.blocksize;
        // A damaged block whose header still passed its check can claim any layout: it is
        // skipped like any other damaged block rather than ending the read.
        if (channels != self->info_.channels) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        self->block_.resize(frames * channels);
        for (unsigned c = 0; c < channels; ++c) {
            const FLAC__int32* source = buffer[c];
            for (std::size_t i = 0; i < frames; ++i) self->block_[i * channels + c] = source[i];
        }
        self->blockFrames_ = frames;
        self->blockPosition_ = 0;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
        auto* self = static_cast<FlacReader*>(client);
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        const auto& info = metadata->data.stream_info;
        self->info_ = {info.sample_rate, info.channels, info.bits_per_sample, info.total_samples};
        self->sawInfo_ = true;
    }

    // Damaged blocks are skipped by the decoder; a file cut off mid-block ends there.
    static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}
};

FlacReader::FlacReader(const std::string& path) : path_(path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw MediaError("could not open " + path + ": " + std::strerror(errno));
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        int error = errno;
        ::close(fd);
        throw MediaError("could not open " + path + ": " + std::strerror(error));
    }
    decoder_ = FLAC__stream_decoder_new();
    if (!decoder_) {
        std::fclose(file);
        throw MediaError("could not create a FLAC decoder for " + path);
    }
    // From here on the decoder owns the file and closes it.
    FLAC__StreamDecoderInitStatus status = FLAC__stream_decoder_init_FILE(
        codec(decoder_), file, &FlacReaderCallbacks::write, &FlacReaderCallbacks::metadata, &FlacReaderCallbacks::error, this);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(codec(decoder_));
        throw MediaError("could not read " + path + ": " + FLAC__StreamDecoderInitStatusString[status]);
    }
    if (!FLAC__stream_decoder_process_until_end_of_metadata(codec(decoder_)) || !sawInfo_ || info_.channels == 0 ||
        info_.sampleRate == 0) {
        FLAC__stream_decoder_delete(codec(decoder_));
        throw MediaError("could not read " + path + ": not a FLAC file");
    }
}

FlacReader::~FlacReader() { FLAC__stream_decoder_delete(codec(decoder_)); }

void FlacReader::fail(const std::string& what) const {
    throw MediaError(what + " " + path_ + ": " + FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(codec(decoder_))]);
}

bool FlacReader::decodeNextBlock() {
    blockFrames_ = 0;
    blockPosition_ = 0;
    while (blockFrames_ == 0) {
        if (FLAC__stream_decoder_get_state(codec(decoder_)) == FLAC__STREAM_DECODER_END_OF_STREAM) return false;
        if (!FLAC__stream_decoder_process_single(codec(decoder_))) {
            if (FLAC__stream_decoder_get_state(codec(decoder_)) == FLAC__STREAM_DECODER_END_OF_STREAM) return false;
            fail("could not decode");
        }
    }
    return true;
}

std::size_t FlacReader::readInterleaved(std::int32_t* out, std::size_t maxFrames) {
    const unsigned channels = info_.channels;
    std::size_t done = 0;
    while (done < maxFrames) {
        if (blockPosition_ == blockFrames_ && !decodeNextBlock()) break;
        std::size_t n = std::min(maxFrames - done, blockFrames_ - blockPosition_);
        std::copy_n(block_.data() + blockPosition_ * channels, n * channels, out + done * channels);
        blockPosition_ += n;
        done += n;
    }
    position_ += done;
    return done;
}

std::size_t FlacReader::read(PcmBuffer& output) {
    const unsigned channels = std::min(info_.channels, output.channelCount());
    const float scale = 1.0f / static_cast<float>(1u << (info_.bitsPerSample - 1));
    std::size_t done = 0;
    while (done < output.frameCapacity()) {
        if (blockPosition_ == blockFrames_ && !decodeNextBlock()) break;
        std::size_t n = std::min(output.frameCapacity() - done, blockFrames_ - blockPosition_);
        for (unsigned c = 0; c < channels; ++c) {
            float* target = output.channel(c) + done;
            const std::int32_t* source = block_.data() + blockPosition_ * info_.channels + c;
            for (std::size_t i = 0; i < n; ++i) target[i] = static_cast<float>(source[i * info_.channels]) * scale;
        }
        blockPosition_ += n;
        done += n;
    }
    position_ += done;
    output.setFrameLength(done);
    return done;
}

void FlacReader::restart() {
    if (!FLAC__stream_decoder_reset(codec(decoder_)) || !FLAC__stream_decoder_process_until_end_of_metadata(codec(decoder_))) {
        fail("could not rewind");
    }
    blockFrames_ = 0;
    blockPosition_ = 0;
    position_ = 0;
}

void FlacReader::skip(std::uint64_t frames) {
    while (frames > 0) {
        if (blockPosition_ == blockFrames_ && !decodeNextBlock()) break;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, blockFrames_ - blockPosition_));
        blockPosition_ += n;
        position_ += n;
        frames -= n;
    }
}

std::uint64_t FlacReader::frameCount() {
    if (info_.totalFrames > 0) return info_.totalFrames;
    if (counted_ > 0) return counted_;
    const std::uint64_t resumeAt = position_;
    restart();
    std::uint64_t total = 0;
    while (decodeNextBlock()) total += blockFrames_;
    counted_ = total;
    seek(resumeAt);
    return total;
}

void FlacReader::seek(std::uint64_t frame) {
    if (info_.totalFrames > 0) frame = std::min(frame, info_.totalFrames);
    else if (counted_ > 0) frame = std::min(frame, counted_);
    // A successful seek hands the block holding the target, cut to start there, to the
    // write callback before it returns.
    blockFrames_ = 0;
    blockPosition_ = 0;
    if (frame > 0 && frame < info_.totalFrames && FLAC__stream_decoder_seek_absolute(codec(decoder_), frame)) {
        position_ = frame;
        return;
    }
    // Without a known length (or after a failed seek) walk there from the start.
    restart();
    skip(frame);
}

} // namespace tolvek::media
