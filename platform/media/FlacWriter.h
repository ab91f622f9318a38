#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvek::media {

struct FlacWriterFormat {
    unsigned sampleRate = 48000; // frames per second
    unsigned channels = 1;
    unsigned bitsPerSample = 16;
    unsigned compressionLevel = 5; // 0 (fastest) ... 8 (smallest)
};

// Writes a new FLAC file. The file is created exclusively with mode 0600 (it holds user
// audio); an existing file is never overwritten. The stream header gets its final sample
// count and checksum when the writer is finished.
//
// The file refusing bytes (a full disk) costs only the blocks it refused: the file is cut
// back to its last whole block, the refused frames are counted, and the next block is
// written as soon as the file takes bytes again, numbered to follow the last one kept, so
// the file always decodes from start to end. The header's count and checksum describe
// exactly the frames kept.
class FlacWriter {
public:
    // Throws MediaError when the file cannot be created or the format is refused; a file
    // created here is removed again on that path.
    FlacWriter(const std::string& path, const FlacWriterFormat& format);
    // Finishes the file when finish() was not called (a failure then goes unreported).
    ~FlacWriter();
    FlacWriter(const FlacWriter&) = delete;
    FlacWriter& operator=(const FlacWriter&) = delete;

    const std::string& path() const { return path_; }
    const FlacWriterFormat& format() const { return format_; }

    // Appends `frames` interleaved frames; every sample must fit the bit depth. The frames
    // are held until a whole block is encoded. Throws MediaError when the file refused a
    // block during this call (its frames are counted in framesRefused(), which may include
    // frames of earlier calls); the writer stays usable either way.
    void write(const std::int32_t* interleaved, std::size_t frames);

    // Writes the last block, completes the header, cuts the file to its last whole block
    // and closes it. A refused last block is counted like any other; throws MediaError
    // only when the header cannot be completed or the file not closed. Later calls do
    // nothing.
    void finish();

    // Every frame handed to write() is in exactly one of these.
    std::uint64_t framesOnDisk() const { return framesOnDisk_; }   // in whole blocks in the file
    std::uint64_t framesRefused() const { return framesRefused_; } // in blocks the file refused
    std::uint64_t framesHeld() const;                              // waiting for their block

private:
    void startEncoder();
    void dropEncoder();
    void refuseHeld();
    bool writeAt(std::uint64_t offset, const unsigned char* bytes, std::size_t size);
    bool acceptMetadata(const unsigned char* bytes, std::size_t size);
    void acceptFrame(const unsigned char* bytes, std::size_t size, std::uint32_t frames, std::uint32_t frameNumber);
    std::string completeHeader();

    std::string path_;
    FlacWriterFormat format_;
    int fd_ = -1;
    void* encoder_ = nullptr; // the libFLAC encoder, whose type is not forward-declarable
    void* digest_ = nullptr;  // MD5 of the frames kept, as the stream header wants it
    bool finished_ = false;
    bool headerWritten_ = false; // the stream's marker and metadata are in the file

    std::uint64_t end_ = 0;              // bytes of the file that hold whole blocks
    std::uint64_t streamInfoOffset_ = 0; // where the stream information block's body starts
    std::uint32_t nextFrameNumber_ = 0;  // of the next block kept
    std::uint32_t smallestFrame_ = 0;    // bytes of the smallest and largest block kept
    std::uint32_t largestFrame_ = 0;
    std::uint64_t framesOnDisk_ = 0;
    std::uint64_t framesRefused_ = 0;
    int refusal_ = 0; // errno of the last refused block, until reported

    // Frames handed to the encoder but not yet seen in a block, interleaved; the front is
    // what the next block holds.
    std::vector<std::int32_t> held_;
    std::size_t heldStart_ = 0;
    std::vector<unsigned char> scratch_; // a renumbered block, or bytes for the checksum

    friend struct FlacWriterCallbacks;
};

} // namespace tolvek::media
