#include "platform/media/FlacReader.h"

#include "platform/media/AudioFileType.h"
#include "platform/media/MediaError.h"

#include <FLAC/stream_decoder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

// Why a decoder stopped, in the words of what happened to the file rather than the name of
// the decoder's state.
const char* stoppedDecoderText(FLAC__StreamDecoderState state) {
    switch (state) {
    case FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR: return "out of memory";
    case FLAC__STREAM_DECODER_SEEK_ERROR: return "the file got shorter while it was read";
    case FLAC__STREAM_DECODER_SEARCH_FOR_METADATA:
    case FLAC__STREAM_DECODER_READ_METADATA: return "its stream header no longer reads";
    default: return "the stream cannot be decoded any further";
    }
}

// The most bytes one audio block can take in any stream: the format's largest block (65535
// frames of 8 channels) stored verbatim, 33 bits a sample for a side channel, plus its
// headers. A run of zeros longer than this cannot lie inside a block. It is the format's
// bound rather than the stream header's largest block: the decoder needs no such field, so
// a wrong one must not change what decodes.
constexpr std::uint64_t kLongestBlock = std::uint64_t{65535} * 8 * 33 / 8 + 8 * 8 + 64;

// The first byte that is not zero: whole cache lines of zeros are passed over a word at a
// time, as fast as memory delivers them.
const unsigned char* firstNonZero(const unsigned char* begin, const unsigned char* end) {
    while (end - begin >= 64) {
        std::uint64_t any = 0;
        for (int i = 0; i < 8; ++i) {
            std::uint64_t word;
            std::memcpy(&word, begin + 8 * i, sizeof word);
            any |= word;
        }
        if (any != 0) break;
        begin += 64;
    }
    return std::find_if(begin, end, [](unsigned char byte) { return byte != 0; });
}

} // namespace

struct FlacReaderCallbacks {
    static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client) {
        auto* self = static_cast<FlacReader*>(client);
        if (!self->readBytes(buffer, *bytes)) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderSeekStatus seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* client) {
        auto* self = static_cast<FlacReader*>(client);
        // The decoder rewinds to byte 0 to read the header again; the stream starts at its
        // marker, past tags the decoder would not pass over itself.
        if (offset == 0) offset = self->streamStart_;
        return self->seekBytes(offset) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client) {
        *offset = static_cast<FlacReader*>(client)->offset_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus length(const FLAC__StreamDecoder*, FLAC__uint64* size, void* client) {
        *size = static_cast<FlacReader*>(client)->fileSize();
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool eof(const FLAC__StreamDecoder*, void* client) { return static_cast<FlacReader*>(client)->atEnd_; }

    static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* client) {
        auto* self = static_cast<FlacReader*>(client);
        // A damaged block whose header still passed its check can claim any layout: it is
        // skipped like any other damaged block rather than ending the read.
        if (frame->header.channels != self->info_.channels) {
            if (!self->probing_) self->noteDamage("a block that does not match the stream's layout");
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }
        // The decoder numbers every block by its first frame in the stream.
        self->takeBlock(frame->header.number.sample_number, frame->header.blocksize, buffer);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
        auto* self = static_cast<FlacReader*>(client);
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        const auto& info = metadata->data.stream_info;
        self->info_ = {info.sample_rate, info.channels, info.bits_per_sample, info.total_samples};
        self->sawInfo_ = true;
    }

    // The decoder passes over damaged blocks on its own; the first one is remembered.
    static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
        auto* self = static_cast<FlacReader*>(client);
        if (self->probing_) return;
        self->noteDamage(damageText(status));
        self->lostBlocks_ = true;
    }
};

FlacReader::FlacReader(const std::string& path) : path_(path) {
    std::string reason;
    file_.reset(io::openRegularFile(path, reason));
    if (!file_) throw MediaError("could not open " + path + ": " + reason, reason);
    readHeader();
}

FlacReader::FlacReader(io::FileDescriptor file, std::string path) : path_(std::move(path)), file_(std::move(file)) { readHeader(); }

void FlacReader::readHeader() {
    const auto refuse = [&](const std::string& cause) { throw MediaError("could not read " + path_ + ": " + cause, cause); };
    // The decoder passes over one ID3v2 tag, and only one without a footer: it is handed
    // the stream from its marker on, whatever tags a tagger put before it.
    const auto start = flacStreamStart(file_.get());
    if (!start) refuse("not a FLAC file");
    streamStart_ = offset_ = *start;
    decoder_ = FLAC__stream_decoder_new();
    if (!decoder_) refuse("out of memory");
    const FLAC__StreamDecoderInitStatus status = FLAC__stream_decoder_init_stream(
        codec(decoder_), &FlacReaderCallbacks::read, &FlacReaderCallbacks::seek, &FlacReaderCallbacks::tell,
        &FlacReaderCallbacks::length, &FlacReaderCallbacks::eof, &FlacReaderCallbacks::write, &FlacReaderCallbacks::metadata,
        &FlacReaderCallbacks::error, this);
    const bool read =
        status == FLAC__STREAM_DECODER_INIT_STATUS_OK && FLAC__stream_decoder_process_until_end_of_metadata(codec(decoder_));
    if (!read || !sawInfo_ || info_.channels == 0 || info_.sampleRate == 0) {
        FLAC__stream_decoder_delete(codec(decoder_));
        decoder_ = nullptr;
        if (readError_ != 0) refuse(std::strerror(readError_));
        if (status == FLAC__STREAM_DECODER_INIT_STATUS_MEMORY_ALLOCATION_ERROR) refuse("out of memory");
        refuse("not a FLAC file");
    }
    inAudio_ = true;
    zeroRun_ = 0;
}

FlacReader::~FlacReader() {
    if (decoder_) FLAC__stream_decoder_delete(codec(decoder_));
}

void FlacReader::fail(const std::string& what) const {
    const std::string cause =
        readError_ != 0 ? std::strerror(readError_) : stoppedDecoderText(FLAC__stream_decoder_get_state(codec(decoder_)));
    throw MediaError(what + " " + path_ + ": " + cause, cause);
}

void FlacReader::noteDamage(std::string what) {
    if (!damage_ || decoded_ < damage_->frame) damage_ = AudioDamage{decoded_, std::move(what)};
}

void FlacReader::takeBlock(std::uint64_t at, std::size_t frames, const std::int32_t* const* source) {
    const unsigned channels = info_.channels;
    // Blocks lost to damage since the last block are handed over by the decoder as silence
    // only when a block came before them; lost first blocks become silence here, so that the
    // block after them keeps its time too. Only a block that decoded gives its position,
    // and only one inside the stream's declared length.
    if (lostBlocks_ && at > decoded_ && (info_.totalFrames == 0 || at + frames <= info_.totalFrames)) {
        const std::uint64_t lost = at - decoded_;
        if (blockFrames_ == silence_) silence_ += static_cast<std::size_t>(lost);
        else block_.resize(block_.size() + static_cast<std::size_t>(lost) * channels, 0);
        blockFrames_ += static_cast<std::size_t>(lost);
        decoded_ = at;
    }
    lostBlocks_ = false;
    // After damage the decoder hands over the silence standing for the lost blocks and the
    // next sound block in one step: the second follows the first instead of taking its
    // place, so that what follows the damage keeps its time. Silence before any samples is
    // only counted.
    bool silent = blockFrames_ == silence_;
    for (unsigned c = 0; silent && c < channels; ++c) {
        silent = std::all_of(source[c], source[c] + frames, [](std::int32_t s) { return s == 0; });
    }
    if (silent) {
        silence_ += frames;
    } else {
        const std::size_t start = block_.size();
        block_.resize(start + frames * channels);
        std::int32_t* target = block_.data() + start;
        for (unsigned c = 0; c < channels; ++c) {
            const FLAC__int32* samples = source[c];
            for (std::size_t i = 0; i < frames; ++i) target[i * channels + c] = samples[i];
        }
    }
    blockFrames_ += frames;
    decoded_ += frames;
    blockEnd_ = at + frames;
}

bool FlacReader::readBytes(unsigned char* buffer, std::size_t& size) {
    // Deep enough into a run of zero bytes between audio blocks that no block can still be
    // open: the next block starts after the run, which is skipped at once (a file cut by a
    // crash can end in many megabytes of zeros, which the decoder would otherwise search bit
    // by bit). Within the metadata the stream's own structure says what comes next, and a
    // padding block of any size is read as one.
    if (inAudio_ && zeroRun_ > kLongestBlock) {
        offset_ = nextNonZeroByte(offset_);
        zeroRun_ = 0;
    }
    if (limit_) size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *limit_ > offset_ ? *limit_ - offset_ : 0));
    ssize_t n = 0;
    while (size > 0 && (n = ::pread(file_.get(), buffer, size, static_cast<off_t>(offset_))) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        readError_ = errno;
        size = 0;
        return false;
    }
    size = static_cast<std::size_t>(n);
    atEnd_ = size == 0;
    offset_ += size;
    if (!inAudio_) return true;
    const auto* firstTrailingZero =
        std::find_if(std::make_reverse_iterator(buffer + size), std::make_reverse_iterator(buffer), [](unsigned char byte) {
            return byte != 0;
        }).base();
    const auto trailing = static_cast<std::uint64_t>(buffer + size - firstTrailingZero);
    zeroRun_ = trailing == size ? zeroRun_ + trailing : trailing;
    return true;
}

std::uint64_t FlacReader::fileSize() const {
    // The size as it is now: a recording still being written grows while it is read.
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return offset_;
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t FlacReader::endOfData() const {
    const int fd = file_.get();
    const std::uint64_t size = fileSize();
    // The end of the last stretch the file stores: the holes of a sparse file are zeros
    // that take no reading.
    std::uint64_t end = size;
    if (::lseek(fd, 0, SEEK_HOLE) >= 0) {
        end = 0;
        for (off_t at = 0;;) {
            const off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) break;
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole < 0) {
                end = size;
                break;
            }
            end = static_cast<std::uint64_t>(hole);
            at = hole;
        }
    }
    // Then back over the zeros it stores.
    std::vector<unsigned char> chunk(std::size_t{1} << 20);
    while (end > 0) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end));
        const ssize_t n = ::pread(fd, chunk.data(), length, static_cast<off_t>(end - length));
        if (n != static_cast<ssize_t>(length)) return end;
        if (firstNonZero(chunk.data(), chunk.data() + length) != chunk.data() + length) {
            const auto last = std::find_if(chunk.rbegin() + static_cast<long>(chunk.size() - length), chunk.rend(),
                                           [](unsigned char byte) { return byte != 0; });
            return end - length + static_cast<std::uint64_t>(chunk.rend() - last);
        }
        end -= length;
    }
    return 0;
}

std::uint64_t FlacReader::nextNonZeroByte(std::uint64_t from) const {
    std::vector<unsigned char> chunk(std::size_t{1} << 20);
    const std::uint64_t size = limit_ ? *limit_ : fileSize();
    while (from < size) {
        // Holes of a sparse file read as zeros without being stored: they are jumped over.
        const off_t data = ::lseek(file_.get(), static_cast<off_t>(from), SEEK_DATA);
        if (data < 0) return errno == ENXIO ? size : from;
        from = static_cast<std::uint64_t>(data);
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - from));
        const ssize_t n = ::pread(file_.get(), chunk.data(), length, static_cast<off_t>(from));
        if (n <= 0) return from; // the decoder's own read meets the error or the end
        const unsigned char* begin = chunk.data();
        const unsigned char* end = begin + n;
        const unsigned char* found = firstNonZero(begin, end);
        if (found != end) return from + static_cast<std::uint64_t>(found - begin);
        from += static_cast<std::uint64_t>(n);
    }
    return size;
}

bool FlacReader::seekBytes(std::uint64_t offset) {
    if (offset > fileSize()) return false;
    offset_ = offset;
    zeroRun_ = 0;
    atEnd_ = false;
    return true;
}

bool FlacReader::decodeNextBlock() {
    block_.clear();
    silence_ = 0;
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

template <class Sink>
std::size_t FlacReader::drain(std::size_t frames, Sink&& sink) {
    const unsigned channels = info_.channels;
    std::size_t done = 0;
    while (done < frames) {
        if (blockPosition_ == blockFrames_ && !decodeNextBlock()) break;
        std::size_t n = std::min(frames - done, blockFrames_ - blockPosition_);
        if (blockPosition_ < silence_) {
            n = std::min(n, silence_ - blockPosition_);
            sink(done, nullptr, n);
        } else {
            sink(done, block_.data() + (blockPosition_ - silence_) * channels, n);
        }
        blockPosition_ += n;
        done += n;
    }
    position_ += done;
    return done;
}

std::size_t FlacReader::readInterleaved(std::int32_t* out, std::size_t maxFrames) {
    const unsigned channels = info_.channels;
    return drain(maxFrames, [&](std::size_t at, const std::int32_t* samples, std::size_t n) {
        std::int32_t* target = out + at * channels;
        if (samples) std::copy_n(samples, n * channels, target);
        else std::fill_n(target, n * channels, 0);
    });
}

std::size_t FlacReader::read(PcmBuffer& output) {
    const unsigned channels = std::min(info_.channels, output.channelCount());
    const float scale = 1.0f / static_cast<float>(1u << (info_.bitsPerSample - 1));
    const std::size_t done = drain(output.frameCapacity(), [&](std::size_t at, const std::int32_t* samples, std::size_t n) {
        for (unsigned c = 0; c < channels; ++c) {
            float* target = output.channel(c) + at;
            if (!samples) {
                std::fill_n(target, n, 0.0f);
                continue;
            }
            for (std::size_t i = 0; i < n; ++i) target[i] = static_cast<float>(samples[i * info_.channels + c]) * scale;
        }
    });
    output.setFrameLength(done);
    return done;
}

void FlacReader::restart() {
    inAudio_ = false;
    if (!FLAC__stream_decoder_reset(codec(decoder_)) || !FLAC__stream_decoder_process_until_end_of_metadata(codec(decoder_))) {
        fail("could not rewind");
    }
    inAudio_ = true;
    zeroRun_ = 0;
    block_.clear();
    silence_ = 0;
    blockFrames_ = 0;
    blockPosition_ = 0;
    position_ = 0;
    decoded_ = 0;
    lostBlocks_ = false;
}

void FlacReader::skip(std::uint64_t frames) {
    while (frames > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(frames, std::uint64_t{1} << 30));
        const std::size_t n = drain(step, [](std::size_t, const std::int32_t*, std::size_t) {});
        if (n == 0) break;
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

std::uint64_t FlacReader::decodableFrameCount() {
    // A header without a length (a recording cut off by a crash, a piped encode) is measured
    // from the tail all the same: decoding hours of audio to count them takes longer than a
    // listener waits for playback to start.
    if (info_.totalFrames == 0 && counted_ > 0) return counted_;
    const std::uint64_t resumeAt = position_;
    restart();
    FLAC__uint64 audioStart = 0;
    if (!FLAC__stream_decoder_get_decode_position(codec(decoder_), &audioStart)) audioStart = 0;
    // The last blocks of the file, decoded from a point before them (the decoder finds its
    // way into the stream at the next block); further back while none decodes there. Zeros
    // after the last block (a crash's tail, room a file system reserved) are no audio and
    // are never searched.
    const std::uint64_t size = endOfData();
    std::uint64_t end = 0;
    probing_ = true;
    limit_ = size;
    try {
        for (std::uint64_t tail = std::uint64_t{1} << 16; size > audioStart; tail *= 2) {
            const std::uint64_t from = size > audioStart + tail ? size - tail : audioStart;
            FLAC__stream_decoder_flush(codec(decoder_));
            seekBytes(from);
            blockEnd_ = 0;
            while (decodeNextBlock()) end = std::max(end, blockEnd_);
            if (end > 0 || from == audioStart) break;
        }
    } catch (...) {
        probing_ = false;
        limit_.reset();
        throw;
    }
    probing_ = false;
    limit_.reset();
    restart();
    seek(resumeAt);
    return info_.totalFrames > 0 ? std::min(end, info_.totalFrames) : end;
}

void FlacReader::seek(std::uint64_t frame) {
    if (info_.totalFrames > 0) frame = std::min(frame, info_.totalFrames);
    else if (counted_ > 0) frame = std::min(frame, counted_);
    // A header without a length (a piped encode, a recording cut off by a crash) leaves the
    // decoder to search the file all the same: walking from the start would decode up to the
    // whole file at every seek. The end of the stream, or of what decodes, is no frame to
    // search for: the search goes to the last frame before it, which is then read.
    const bool inside = info_.totalFrames > 0 ? frame < info_.totalFrames : counted_ == 0 || frame < counted_;
    for (const std::uint64_t before : {0, 1}) {
        if (frame == 0 || (before == 0 && !inside)) continue;
        // A failed search leaves the decoder stopped until it is flushed.
        if (before == 1) FLAC__stream_decoder_flush(codec(decoder_));
        const std::uint64_t target = frame - before;
        // A successful search hands the block holding the target, cut to start there, to the
        // write callback before it returns.
        block_.clear();
        silence_ = 0;
        blockFrames_ = 0;
        blockPosition_ = 0;
        decoded_ = target;
        lostBlocks_ = false;
        if (FLAC__stream_decoder_seek_absolute(codec(decoder_), target)) {
            position_ = target;
            decoded_ = target + blockFrames_;
            skip(before);
            return;
        }
    }
    // At the start, or after failed searches, walk there from the start.
    restart();
    skip(frame);
}

} // namespace tolvek::media
