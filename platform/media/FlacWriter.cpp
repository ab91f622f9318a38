#include "platform/media/FlacWriter.h"

#include "platform/media/MediaError.h"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvek::media {

namespace {
FLAC__StreamEncoder* codec(void* handle) { return static_cast<FLAC__StreamEncoder*>(handle); }
} // namespace

struct FlacWriterCallbacks {
    static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                uint32_t, uint32_t, void* client) {
        auto* self = static_cast<FlacWriter*>(client);
        while (bytes > 0) {
            ssize_t n = ::write(self->fd_, buffer, bytes);
            if (n < 0) {
                if (errno == EINTR) continue;
                self->ioError_ = errno;
                return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
            }
            buffer += n;
            bytes -= static_cast<size_t>(n);
        }
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }

    static FLAC__StreamEncoderSeekStatus seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
        auto* self = static_cast<FlacWriter*>(client);
        if (::lseek(self->fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
            self->ioError_ = errno;
            return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        }
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }

    static FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
        auto* self = static_cast<FlacWriter*>(client);
        off_t at = ::lseek(self->fd_, 0, SEEK_CUR);
        if (at < 0) {
            self->ioError_ = errno;
            return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
        }
        *offset = static_cast<FLAC__uint64>(at);
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }
};

FlacWriter::FlacWriter(const std::string& path, const FlacWriterFormat& format) : path_(path), format_(format) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw MediaError("could not create " + path + ": " + std::strerror(errno));

    auto discard = [&](const std::string& message) {
        if (encoder_) FLAC__stream_encoder_delete(codec(encoder_));
        encoder_ = nullptr;
        ::close(fd_);
        ::unlink(path.c_str());
        throw MediaError(message);
    };
    encoder_ = FLAC__stream_encoder_new();
    if (!encoder_) discard("could not create a FLAC encoder for " + path);
    FLAC__stream_encoder_set_channels(codec(encoder_), format.channels);
    FLAC__stream_encoder_set_bits_per_sample(codec(encoder_), format.bitsPerSample);
    FLAC__stream_encoder_set_sample_rate(codec(encoder_), format.sampleRate);
    FLAC__stream_encoder_set_compression_level(codec(encoder_), format.compressionLevel);
    FLAC__StreamEncoderInitStatus status =
        FLAC__stream_encoder_init_stream(codec(encoder_), &FlacWriterCallbacks::write, &FlacWriterCallbacks::seek,
                                         &FlacWriterCallbacks::tell, nullptr, this);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        std::string cause = status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                                ? FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(codec(encoder_))]
                                : FLAC__StreamEncoderInitStatusString[status];
        discard("could not start writing " + path + ": " + cause);
    }
}

FlacWriter::~FlacWriter() {
    try {
        finish();
    } catch (const MediaError&) {
    }
}

std::string FlacWriter::failureCause() const {
    return ioError_ != 0 ? std::strerror(ioError_)
                         : FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(codec(encoder_))];
}

void FlacWriter::fail(const std::string& what) { throw MediaError(what + " " + path_ + ": " + failureCause()); }

void FlacWriter::write(const std::int32_t* interleaved, std::size_t frames) {
    if (finished_) throw MediaError("could not write " + path_ + ": the file is closed");
    // The encoder counts samples in 32 bits; feed very long runs in pieces.
    constexpr std::size_t piece = 1u << 20;
    while (frames > 0) {
        std::size_t n = std::min(frames, piece);
        if (!FLAC__stream_encoder_process_interleaved(codec(encoder_), interleaved, static_cast<uint32_t>(n))) {
            fail("could not write");
        }
        interleaved += n * format_.channels;
        frames -= n;
    }
}

void FlacWriter::finish() {
    if (finished_) return;
    finished_ = true;
    // An encoder that failed earlier "finishes" successfully without writing anything more.
    const bool healthy = FLAC__stream_encoder_get_state(codec(encoder_)) == FLAC__STREAM_ENCODER_OK;
    std::string cause = healthy ? "" : failureCause();
    if (!FLAC__stream_encoder_finish(codec(encoder_)) && cause.empty()) cause = failureCause();
    FLAC__stream_encoder_delete(codec(encoder_));
    encoder_ = nullptr;
    if (::close(fd_) != 0 && cause.empty()) cause = std::strerror(errno);
    fd_ = -1;
    if (!cause.empty()) throw MediaError("could not finish " + path_ + ": " + cause);
}

} // namespace tolvek::media
