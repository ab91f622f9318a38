#include "platform/media/FlacWriter.h"

#include "platform/media/MediaError.h"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvek::media {

namespace {

FLAC__StreamEncoder* codec(void* handle) { return static_cast<FLAC__StreamEncoder*>(handle); }
EVP_MD_CTX* md5(void* handle) { return static_cast<EVP_MD_CTX*>(handle); }

// The stream information block's body follows the four-byte marker and its own four-byte
// block header; the encoder always writes it first.
constexpr std::uint64_t streamInfoBodyOffset = 8;

// Checksums of a block: CRC-8 (x^8 + x^2 + x + 1) over its header, CRC-16 (x^16 + x^15 +
// x^2 + 1) over the whole block; both start at 0, most significant bit first.
std::uint8_t crc8(const unsigned char* bytes, std::size_t size) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

std::uint16_t crc16(const unsigned char* bytes, std::size_t size) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint16_t>(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
        }
    }
    return crc;
}

// A block's number is coded like UTF-8, extended to seven bytes: the count of leading ones
// of the first byte is the length.
std::size_t codedNumberLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    for (std::size_t n = 2; n <= 7; ++n) {
        const unsigned mask = (0xFF00u >> (n + 1)) & 0xFFu; // n ones and a zero
        const unsigned ones = (0xFF00u >> n) & 0xFFu;
        if ((lead & mask) == ones) return n;
    }
    return 0;
}

void appendCodedNumber(std::vector<unsigned char>& out, std::uint64_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<unsigned char>(value));
        return;
    }
    std::size_t n = 2; // n bytes carry 5n + 1 bits
    while (n < 7 && value >= (std::uint64_t{1} << (5 * n + 1))) ++n;
    out.push_back(static_cast<unsigned char>(((0xFF00u >> n) & 0xFFu) | (value >> (6 * (n - 1)))));
    for (std::size_t i = n - 1; i-- > 0;) out.push_back(static_cast<unsigned char>(0x80 | ((value >> (6 * i)) & 0x3F)));
}

// The block with its number replaced (the number's length may change) and both checksums
// made again. False when the bytes do not look like a block header.
bool renumber(const unsigned char* block, std::size_t size, std::uint32_t number, std::vector<unsigned char>& out) {
    if (size < 8 || block[0] != 0xFF || (block[1] & 0xFE) != 0xF8) return false;
    const std::size_t numberLength = codedNumberLength(block[4]);
    if (numberLength == 0) return false;
    const unsigned sizeCode = block[2] >> 4;
    const unsigned rateCode = block[2] & 0x0F;
    const std::size_t extra = (sizeCode == 6   ? 1
                               : sizeCode == 7 ? 2
                                               : 0) +
                              (rateCode == 12                       ? 1
                               : (rateCode == 13 || rateCode == 14) ? 2
                                                                    : 0);
    const std::size_t headerEnd = 4 + numberLength + extra; // where the header's CRC-8 sits
    if (headerEnd + 1 + 2 > size) return false;
    out.assign(block, block + 4);
    appendCodedNumber(out, number);
    out.insert(out.end(), block + 4 + numberLength, block + headerEnd);
    out.push_back(crc8(out.data(), out.size()));
    out.insert(out.end(), block + headerEnd + 1, block + size - 2);
    const std::uint16_t crc = crc16(out.data(), out.size());
    out.push_back(static_cast<unsigned char>(crc >> 8));
    out.push_back(static_cast<unsigned char>(crc & 0xFF));
    return true;
}

} // namespace

struct FlacWriterCallbacks {
    static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t samples,
                                                uint32_t currentFrame, void* client) {
        auto* self = static_cast<FlacWriter*>(client);
        if (samples == 0) {
            return self->acceptMetadata(buffer, bytes) ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                                       : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        // A refused block is the file's loss, not the encoder's: it goes on with the next.
        self->acceptFrame(buffer, bytes, samples, currentFrame);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
};

FlacWriter::FlacWriter(const std::string& path, const FlacWriterFormat& format) : path_(path), format_(format) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw MediaError("could not create " + path + ": " + std::strerror(errno));
    try {
        digest_ = EVP_MD_CTX_new();
        if (!digest_ || EVP_DigestInit_ex(md5(digest_), EVP_md5(), nullptr) != 1) {
            throw MediaError("could not start the checksum of " + path);
        }
        startEncoder();
    } catch (const MediaError&) {
        dropEncoder();
        EVP_MD_CTX_free(md5(digest_));
        ::close(fd_);
        ::unlink(path.c_str());
        throw;
    }
    headerWritten_ = true;
}

FlacWriter::~FlacWriter() {
    try {
        finish();
    } catch (const MediaError&) {
    }
}

// A new encoder on the same file: the first one writes the stream's marker and metadata;
// one started again after a failure writes only blocks, numbered on from the last kept.
void FlacWriter::startEncoder() {
    encoder_ = FLAC__stream_encoder_new();
    if (!encoder_) throw MediaError("could not create a FLAC encoder for " + path_);
    FLAC__stream_encoder_set_channels(codec(encoder_), format_.channels);
    FLAC__stream_encoder_set_bits_per_sample(codec(encoder_), format_.bitsPerSample);
    FLAC__stream_encoder_set_sample_rate(codec(encoder_), format_.sampleRate);
    FLAC__stream_encoder_set_compression_level(codec(encoder_), format_.compressionLevel);
    // Without a seek callback the encoder never rewrites the stream header: its count and
    // checksum are this writer's, covering only what is kept.
    const FLAC__StreamEncoderInitStatus status =
        FLAC__stream_encoder_init_stream(codec(encoder_), &FlacWriterCallbacks::write, nullptr, nullptr, nullptr, this);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        std::string cause = status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                                ? FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(codec(encoder_))]
                                : FLAC__StreamEncoderInitStatusString[status];
        if (refusal_ != 0) cause = std::strerror(refusal_);
        dropEncoder();
        throw MediaError("could not start writing " + path_ + ": " + cause);
    }
}

void FlacWriter::dropEncoder() {
    if (encoder_) FLAC__stream_encoder_delete(codec(encoder_));
    encoder_ = nullptr;
}

std::uint64_t FlacWriter::framesHeld() const { return (held_.size() - heldStart_) / format_.channels; }

void FlacWriter::refuseHeld() {
    framesRefused_ += framesHeld();
    held_.clear();
    heldStart_ = 0;
}

bool FlacWriter::writeAt(std::uint64_t offset, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool FlacWriter::acceptMetadata(const unsigned char* bytes, std::size_t size) {
    if (headerWritten_) return true; // an encoder started again: the file has its header
    if (!writeAt(end_, bytes, size)) {
        refusal_ = errno;
        return false;
    }
    end_ += size;
    return true;
}

void FlacWriter::acceptFrame(const unsigned char* bytes, std::size_t size, std::uint32_t frames, std::uint32_t frameNumber) {
    const unsigned char* block = bytes;
    std::size_t blockSize = size;
    if (frameNumber != nextFrameNumber_ && renumber(bytes, size, nextFrameNumber_, scratch_)) {
        block = scratch_.data();
        blockSize = scratch_.size();
    }
    const std::size_t samples = std::min<std::size_t>(std::size_t{frames} * format_.channels, held_.size() - heldStart_);
    if (writeAt(end_, block, blockSize)) {
        end_ += blockSize;
        ++nextFrameNumber_;
        framesOnDisk_ += frames;
        const auto frameBytes = static_cast<std::uint32_t>(blockSize);
        smallestFrame_ = smallestFrame_ == 0 ? frameBytes : std::min(smallestFrame_, frameBytes);
        largestFrame_ = std::max(largestFrame_, frameBytes);
        // The checksum covers the samples as little-endian integers of whole bytes.
        const unsigned width = (format_.bitsPerSample + 7) / 8;
        scratch_.resize(samples * width);
        for (std::size_t i = 0; i < samples; ++i) {
            const auto value = static_cast<std::uint32_t>(held_[heldStart_ + i]);
            for (unsigned b = 0; b < width; ++b) scratch_[i * width + b] = static_cast<unsigned char>(value >> (8 * b));
        }
        EVP_DigestUpdate(md5(digest_), scratch_.data(), scratch_.size());
    } else {
        refusal_ = errno;
        framesRefused_ += frames;
        // Whatever part of the block got in is cut off again, so the file ends at its last
        // whole block; should that fail, the next block is written over it all the same.
        [[maybe_unused]] int cut = ::ftruncate(fd_, static_cast<off_t>(end_));
    }
    heldStart_ += samples;
    if (heldStart_ == held_.size()) {
        held_.clear();
        heldStart_ = 0;
    } else if (heldStart_ > 65536 && heldStart_ * 2 > held_.size()) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(heldStart_));
        heldStart_ = 0;
    }
}

void FlacWriter::write(const std::int32_t* interleaved, std::size_t frames) {
    if (finished_) throw MediaError("could not write " + path_ + ": the file is closed");
    if (frames == 0) return;
    refusal_ = 0;
    if (!encoder_) {
        // An earlier failure took the encoder; a new one continues the file.
        try {
            startEncoder();
        } catch (const MediaError&) {
            framesRefused_ += frames;
            throw;
        }
    }
    held_.insert(held_.end(), interleaved, interleaved + frames * format_.channels);
    // The encoder counts samples in 32 bits; feed very long runs in pieces.
    constexpr std::size_t piece = 1u << 20;
    while (frames > 0) {
        const std::size_t n = std::min(frames, piece);
        if (!FLAC__stream_encoder_process_interleaved(codec(encoder_), interleaved, static_cast<uint32_t>(n))) {
            // An encoder in its error state never leaves it: what it held is lost, and the
            // next write starts a new one on the same file.
            const std::string cause = FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(codec(encoder_))];
            dropEncoder();
            refuseHeld();
            throw MediaError("could not write " + path_ + ": " + cause);
        }
        interleaved += n * format_.channels;
        frames -= n;
    }
    if (refusal_ != 0) throw MediaError("could not write " + path_ + ": " + std::strerror(refusal_));
}

// The stream information after the block sizes: smallest and largest block in bytes (24
// bits each), then rate (20), channels - 1 (3), bits - 1 (5) and frames (36), then the MD5.
// Returns what went wrong, empty when nothing did.
std::string FlacWriter::completeHeader() {
    unsigned char body[30] = {};
    const std::uint64_t frames = framesOnDisk_ & ((std::uint64_t{1} << 36) - 1);
    const std::uint32_t smallest = framesOnDisk_ ? smallestFrame_ : 0;
    const std::uint32_t largest = framesOnDisk_ ? largestFrame_ : 0;
    for (int i = 0; i < 3; ++i) {
        body[i] = static_cast<unsigned char>(smallest >> (16 - 8 * i));
        body[3 + i] = static_cast<unsigned char>(largest >> (16 - 8 * i));
    }
    const std::uint64_t packed = (std::uint64_t{format_.sampleRate} << 44) | (std::uint64_t{format_.channels - 1} << 41) |
                                 (std::uint64_t{format_.bitsPerSample - 1} << 36) | frames;
    for (int i = 0; i < 8; ++i) body[6 + i] = static_cast<unsigned char>(packed >> (56 - 8 * i));
    // No frames: the checksum stays unset, as for a stream of unknown content.
    unsigned char sum[EVP_MAX_MD_SIZE] = {};
    unsigned int sumSize = 0;
    if (EVP_DigestFinal_ex(md5(digest_), sum, &sumSize) != 1 || sumSize != 16) return "checksum failed";
    if (framesOnDisk_ > 0) std::memcpy(body + 14, sum, 16);
    if (!writeAt(streamInfoBodyOffset + 4, body, sizeof body)) return std::strerror(errno);
    return {};
}

void FlacWriter::finish() {
    if (finished_) return;
    finished_ = true;
    std::string cause;
    refusal_ = 0;
    if (encoder_) {
        // Writes the last, shorter block; refusing it only counts its frames.
        if (!FLAC__stream_encoder_finish(codec(encoder_)) && refusal_ == 0) {
            cause = FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(codec(encoder_))];
        }
        dropEncoder();
    }
    refuseHeld();
    const std::string headerFailure = completeHeader();
    if (cause.empty()) cause = headerFailure;
    EVP_MD_CTX_free(md5(digest_));
    digest_ = nullptr;
    if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0 && cause.empty()) cause = std::strerror(errno);
    if (::close(fd_) != 0 && cause.empty()) cause = std::strerror(errno);
    fd_ = -1;
    if (!cause.empty()) throw MediaError("could not finish " + path_ + ": " + cause);
}

} // namespace tolvek::media
