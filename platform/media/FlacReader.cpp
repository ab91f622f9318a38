#include "platform/media/FlacReader.h"

#include "platform/io/RegularFile.h"
#include "platform/media/MediaError.h"

#include <FLAC/stream_decoder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tolvek::media {

namespace {

FLAC__StreamDecoder* codec(void* handle) { return static_cast<FLAC__StreamDecoder*>(handle); }

const char* damageText(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return "bytes that are no FLAC audio";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return "a damaged block header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: return "a block that fails its checksum";
    default: return "a block that cannot be decoded";
    }
}

// Reads exactly `size` bytes at `offset`; false at the end of the file or on an error.
bool readAt(int fd, std::uint64_t offset, unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A FLAC stream starts with its marker, after an ID3v2 tag at most. Bytes that start
// otherwise are refused at once rather than searched to their end for a stream.
bool startsAsFlac(int fd) {
    unsigned char head[10] = {};
    if (!readAt(fd, 0, head, 4)) return false;
    if (std::memcmp(head, "fLaC", 4) == 0) return true;
    if (std::memcmp(head, "ID3", 3) != 0 || !readAt(fd, 0, head, sizeof head)) return false;
    std::uint64_t tagSize = 10;
    for (int i = 6; i < 10; ++i) {
        if (head[i] & 0x80) return false;
        tagSize += static_cast<std::uint64_t>(head[i]) << (7 * (9 - i));
    }
    if (head[5] & 0x10) tagSize += 10; // a footer follows the tag
    unsigned char marker[4] = {};
    return readAt(fd, tagSize, marker, sizeof marker) && std::memcmp(marker, "fLaC", 4) == 0;
}

} // namespace

struct FlacReaderCallbacks {
    static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client) {
        auto* self = static_cast<FlacReader*>(client);
        if (!self->readBytes(buffer, *bytes)) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderSeekStatus seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* client) {
        return static_cast<FlacReader*>(client)->seekBytes(offset) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                                   : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client) {
        *offset = static_cast<FlacReader*>(client)->offset_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus length(const FLAC__StreamDecoder*, FLAC__uint64* size, void* client) {
        *size = static_cast<FlacReader*>(client)->fileSize_;
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool eof(const FLAC__StreamDecoder*, void* client) {
        const auto* self = static_cast<FlacReader*>(client);
        return self->offset_ >= self->fileSize_;
    }

    static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* client) {
        auto* self = static_cast<FlacReader*>(client);
        const unsigned channels = frame->header.channels;
        const std::size_t frames = frame->header.blocksize;
        // A damaged block whose header still passed its check can claim any layout: it is
        // skipped like any other damaged block rather than ending the read.
        if (channels != self->info_.channels) {
            self->noteDamage("a block that does not match the stream's layout");
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }
        // After damage the decoder hands over the silence standing for the lost blocks and
        // the next sound block in one step: the second follows the first instead of taking
        // its place, so that what follows the damage keeps its time.
        const std::size_t at = self->blockFrames_;
        self->block_.resize((at + frames) * channels);
        std::int32_t* target = self->block_.data() + at * channels;
        for (unsigned c = 0; c < channels; ++c) {
            const FLAC__int32* source = buffer[c];
            for (std::size_t i = 0; i < frames; ++i) target[i * channels + c] = source[i];
        }
        self->blockFrames_ = at + frames;
        self->decoded_ += frames;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
        auto* self = static_cast<FlacReader*>(client);
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        const auto& info = metadata->data.stream_info;
        self->info_ = {info.sample_rate, info.channels, info.bits_per_sample, info.total_samples};
        self->sawInfo_ = true;
        // The largest block the stream can hold: as the header says, or as its block size and
        // sample layout allow (a verbatim block, one bit wider for a side channel, plus headers).
        const std::uint64_t verbatim =
            static_cast<std::uint64_t>(info.max_blocksize) * info.channels * (info.bits_per_sample + 1) / 8 + 64 * info.channels + 64;
        self->longestBlock_ = info.max_framesize > 0 ? info.max_framesize : verbatim;
    }

    // The decoder passes over damaged blocks on its own; the first one is remembered.
    static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
        static_cast<FlacReader*>(client)->noteDamage(damageText(status));
    }
};

FlacReader::FlacReader(const std::string& path) : path_(path) {
    std::string reason;
    fd_ = io::openRegularFile(path, reason);
    if (fd_ < 0) throw MediaError("could not open " + path + ": " + reason);
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !startsAsFlac(fd_)) {
        ::close(fd_);
        throw MediaError("could not read " + path + ": not a FLAC file");
    }
    fileSize_ = static_cast<std::uint64_t>(info.st_size);
    decoder_ = FLAC__stream_decoder_new();
    if (!decoder_) {
        ::close(fd_);
        throw MediaError("could not create a FLAC decoder for " + path);
    }
    FLAC__StreamDecoderInitStatus status = FLAC__stream_decoder_init_stream(
        codec(decoder_), &FlacReaderCallbacks::read, &FlacReaderCallbacks::seek, &FlacReaderCallbacks::tell,
        &FlacReaderCallbacks::length, &FlacReaderCallbacks::eof, &FlacReaderCallbacks::write, &FlacReaderCallbacks::metadata,
        &FlacReaderCallbacks::error, this);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(codec(decoder_));
        ::close(fd_);
        throw MediaError("could not read " + path + ": " + FLAC__StreamDecoderInitStatusString[status]);
    }
    if (!FLAC__stream_decoder_process_until_end_of_metadata(codec(decoder_)) || !sawInfo_ || info_.channels == 0 ||
        info_.sampleRate == 0) {
        FLAC__stream_decoder_delete(codec(decoder_));
        ::close(fd_);
        throw MediaError("could not read " + path + ": not a FLAC file");
    }
}

FlacReader::~FlacReader() {
    FLAC__stream_decoder_delete(codec(decoder_));
    ::close(fd_);
}

void FlacReader::fail(const std::string& what) const {
    if (readError_ != 0) throw MediaError("could not read " + path_ + ": " + std::strerror(readError_));
    throw MediaError(what + " " + path_ + ": " + FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(codec(decoder_))]);
}

void FlacReader::noteDamage(std::string what) {
    if (!damage_ || decoded_ < damage_->frame) damage_ = FlacDamage{decoded_, std::move(what)};
}

bool FlacReader::readBytes(unsigned char* buffer, std::size_t& size) {
    // Deep enough into a run of zero bytes that no block can still be open: the next block
    // starts after the run, which is skipped at once (a file cut by a crash can end in many
    // megabytes of zeros, which the decoder would otherwise search bit by bit).
    if (longestBlock_ > 0 && zeroRun_ > longestBlock_) {
        offset_ = nextNonZeroByte(offset_);
        zeroRun_ = 0;
    }
    ssize_t n;
    do {
        n = ::pread(fd_, buffer, size, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        readError_ = errno;
        size = 0;
        return false;
    }
    size = static_cast<std::size_t>(n);
    offset_ += size;
    const auto* firstTrailingZero =
        std::find_if(std::make_reverse_iterator(buffer + size), std::make_reverse_iterator(buffer), [](unsigned char byte) {
            return byte != 0;
        }).base();
    const auto trailing = static_cast<std::uint64_t>(buffer + size - firstTrailingZero);
    zeroRun_ = trailing == size ? zeroRun_ + trailing : trailing;
    return true;
}

std::uint64_t FlacReader::nextNonZeroByte(std::uint64_t from) const {
    std::array<unsigned char, 1 << 16> chunk;
    while (from < fileSize_) {
        // Holes of a sparse file read as zeros without being stored: they are jumped over.
        const off_t data = ::lseek(fd_, static_cast<off_t>(from), SEEK_DATA);
        if (data < 0) return errno == ENXIO ? fileSize_ : from;
        from = static_cast<std::uint64_t>(data);
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), fileSize_ - from));
        const ssize_t n = ::pread(fd_, chunk.data(), size, static_cast<off_t>(from));
        if (n <= 0) return from; // the decoder's own read meets the error or the end
        const unsigned char* begin = chunk.data();
        const unsigned char* end = begin + n;
        const unsigned char* found = std::find_if(begin, end, [](unsigned char byte) { return byte != 0; });
        if (found != end) return from + static_cast<std::uint64_t>(found - begin);
        from += static_cast<std::uint64_t>(n);
    }
    return fileSize_;
}

bool FlacReader::seekBytes(std::uint64_t offset) {
    if (offset > fileSize_) return false;
    offset_ = offset;
    zeroRun_ = 0;
    return true;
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
    decoded_ = 0;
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
    decoded_ = frame;
    if (frame > 0 && frame < info_.totalFrames && FLAC__stream_decoder_seek_absolute(codec(decoder_), frame)) {
        position_ = frame;
        decoded_ = frame + blockFrames_;
        return;
    }
    // Without a known length (or after a failed seek) walk there from the start.
    restart();
    skip(frame);
}

} // namespace tolvek::media
