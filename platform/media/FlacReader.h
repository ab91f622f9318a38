#pragma once

#include "platform/media/PcmBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvek::media {

struct FlacStreamInfo {
    unsigned sampleRate = 0; // frames per second
    unsigned channels = 0;
    unsigned bitsPerSample = 0;
    std::uint64_t totalFrames = 0; // as the header says; 0 when the writer did not know it
};

// Reads a FLAC file of any rate, channel count and bit depth, frame by frame in order.
// A file cut short (a recording that ended abruptly) reads up to its last whole block.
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
    // read; 0 at the end. Throws MediaError when the stream is broken beyond the end of a block.
    std::size_t readInterleaved(std::int32_t* out, std::size_t maxFrames);

    // Decodes into `output` (one channel per file channel) up to its capacity, as floats
    // scaled so that full scale of the bit depth is 1.0. Sets its frame length; returns it.
    std::size_t read(PcmBuffer& output);

    // Moves the read position to frame `frame` (clamped to the end).
    void seek(std::uint64_t frame);

private:
    bool decodeNextBlock();
    void restart();
    void skip(std::uint64_t frames);
    [[noreturn]] void fail(const std::string& what) const;

    std::string path_;
    void* decoder_ = nullptr; // the libFLAC decoder, whose type is not forward-declarable
    FlacStreamInfo info_;
    bool sawInfo_ = false;
    std::vector<std::int32_t> block_; // interleaved samples of the decoded block
    std::size_t blockFrames_ = 0;
    std::size_t blockPosition_ = 0;
    std::uint64_t position_ = 0; // frames handed out since the start
    std::uint64_t counted_ = 0;  // frame count found by decoding, 0 until known
    friend struct FlacReaderCallbacks;
};

} // namespace tolvek::media
