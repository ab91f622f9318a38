#pragma once

#include "platform/media/PcmBuffer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::media {

struct FlacStreamInfo {
    unsigned sampleRate = 0; // frames per second
    unsigned channels = 0;
    unsigned bitsPerSample = 0;
    std::uint64_t totalFrames = 0; // as the header says; 0 when the writer did not know it
};

// A place where the stream does not decode: bytes that are no FLAC audio, a damaged block
// header, or a block that fails its checksum.
struct FlacDamage {
    std::uint64_t frame = 0; // frames decoded before it
    std::string what;        // "a block that fails its checksum"
};

// Reads a FLAC file of any rate, channel count and bit depth, frame by frame in order.
// A file cut short (a recording that ended abruptly) reads up to its last whole block.
// Damaged blocks come out silent (the decoder gives a block that fails its checksum, and
// blocks it could not read at all, back as silence), so that the audio after them keeps
// its time. The first place where the stream did not decode is kept for callers that must
// tell a sound file from a damaged one. Only a regular file is opened, and never in a way
// that waits.
class FlacReader {
public:
    // Reads the header. Throws MediaError when the file cannot be opened or is not FLAC.
    explicit FlacReader(const std::string& path);
    ~FlacReader();
    FlacReader(const FlacReader&) = delete;
    FlacReader& operator=(const FlacReader&) = delete;

    const FlacStreamInfo& info() const { return info_; }

    // The number of frames: the header's count, or, when the header says 0, the count
    // found by decoding the whole file (the read position is then back at the start).
    std::uint64_t frameCount();

    // Decodes up to `maxFrames` frames as interleaved integer samples. Returns the frames
    // read; 0 at the end. Throws MediaError when the file cannot be read any further.
    std::size_t readInterleaved(std::int32_t* out, std::size_t maxFrames);

    // Decodes into `output` (one channel per file channel) up to its capacity, as floats
    // scaled so that full scale of the bit depth is 1.0. Sets its frame length; returns it.
    std::size_t read(PcmBuffer& output);

    // Moves the read position to frame `frame` (clamped to the end).
    void seek(std::uint64_t frame);

    // The first place, of those decoded so far, where the stream did not decode.
    const std::optional<FlacDamage>& damage() const { return damage_; }

private:
    bool decodeNextBlock();
    void restart();
    void skip(std::uint64_t frames);
    void noteDamage(std::string what);
    [[noreturn]] void fail(const std::string& what) const;

    // The byte source of the decoder: the file, with runs of zero bytes too long to lie
    // inside a block passed over at once instead of searched byte by byte for a block.
    bool readBytes(unsigned char* buffer, std::size_t& size);
    bool seekBytes(std::uint64_t offset);
    std::uint64_t nextNonZeroByte(std::uint64_t from) const;

    std::string path_;
    int fd_ = -1;
    std::uint64_t fileSize_ = 0;
    std::uint64_t offset_ = 0;       // of the next byte handed to the decoder
    std::uint64_t zeroRun_ = 0;      // zero bytes just handed to the decoder
    std::uint64_t longestBlock_ = 0; // bytes: no block is larger
    int readError_ = 0;
    void* decoder_ = nullptr; // the libFLAC decoder, whose type is not forward-declarable
    FlacStreamInfo info_;
    bool sawInfo_ = false;
    std::vector<std::int32_t> block_; // interleaved samples of the decoded block
    std::size_t blockFrames_ = 0;
    std::size_t blockPosition_ = 0;
    std::uint64_t position_ = 0; // frames handed out since the start
    std::uint64_t decoded_ = 0;  // frames in the blocks decoded since the start
    std::uint64_t counted_ = 0;  // frame count found by decoding, 0 until known
    std::optional<FlacDamage> damage_;
    friend struct FlacReaderCallbacks;
};

} // namespace tolvek::media
