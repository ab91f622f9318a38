#pragma once

#include "platform/io/RegularFile.h"
#include "platform/media/AudioDamage.h"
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

// Reads a FLAC file of any rate, channel count and bit depth, frame by frame in order, with
// whatever metadata blocks stand before the audio (and ID3v2 tags before the stream).
// A file cut short (a recording that ended abruptly) reads up to its last whole block, and
// a file still being written up to the end of what it holds at each read. Damaged blocks
// come out silent, the first one included, so that the audio after them keeps its time;
// only blocks lost at the very end leave the stream shorter. The first place where the
// stream did not decode is kept for callers that must tell a sound file from a damaged one.
// Only a regular file is opened, and never in a way that waits.
class FlacReader {
public:
    // Opens the file and reads the header. Throws MediaError when the file cannot be opened
    // or is not FLAC.
    explicit FlacReader(const std::string& path);
    // Reads the header of the file open at `file`, from its start; `path` names it in errors.
    // Throws MediaError when it holds no FLAC stream.
    FlacReader(io::FileDescriptor file, std::string path);
    ~FlacReader();
    FlacReader(const FlacReader&) = delete;
    FlacReader& operator=(const FlacReader&) = delete;

    const FlacStreamInfo& info() const { return info_; }

    // The number of frames: the header's count, or, when the header says 0, the count
    // found by decoding the whole file (the read position is then back at the start).
    std::uint64_t frameCount();

    // The frames up to the end of the last block that decodes, never more than frameCount():
    // less when the file ends before its header's count (cut short, or a header claiming
    // more than it holds). Found from the file's tail, whether or not the header gives a
    // count; the read position is kept.
    std::uint64_t decodableFrameCount();

    // Decodes up to `maxFrames` frames as interleaved integer samples. Returns the frames
    // read; 0 at the end. Throws MediaError when the file cannot be read any further.
    std::size_t readInterleaved(std::int32_t* out, std::size_t maxFrames);

    // Decodes into `output` (one channel per file channel) up to its capacity, as floats
    // scaled so that full scale of the bit depth is 1.0. Sets its frame length; returns it.
    std::size_t read(PcmBuffer& output);

    // Moves the read position to frame `frame` (clamped to the end).
    void seek(std::uint64_t frame);

    // The first place, of those decoded so far, where the stream did not decode.
    const std::optional<AudioDamage>& damage() const { return damage_; }

private:
    void readHeader();
    bool decodeNextBlock();
    void restart();
    void skip(std::uint64_t frames);
    void noteDamage(std::string what);
    void takeBlock(std::uint64_t at, std::size_t frames, const std::int32_t* const* channels);
    template <class Sink>
    std::size_t drain(std::size_t frames, Sink&& sink);
    [[noreturn]] void fail(const std::string& what) const;

    // The byte source of the decoder: the file as it is at each read, with runs of zero
    // bytes between audio blocks that are too long to lie inside one passed over at once
    // instead of searched byte by byte for a block.
    bool readBytes(unsigned char* buffer, std::size_t& size);
    bool seekBytes(std::uint64_t offset);
    std::uint64_t fileSize() const;
    std::uint64_t endOfData() const; // just past the last byte that is not zero
    std::uint64_t nextNonZeroByte(std::uint64_t from) const;

    std::string path_;
    io::FileDescriptor file_;
    std::uint64_t streamStart_ = 0;      // of the "fLaC" marker, after any tags before it
    std::uint64_t offset_ = 0;           // of the next byte handed to the decoder
    std::uint64_t zeroRun_ = 0;          // zero bytes just handed to the decoder, counted between audio blocks
    bool inAudio_ = false;               // the metadata is behind the decoder: what follows is audio blocks
    bool atEnd_ = false;                 // the last read found the end of the file
    std::optional<std::uint64_t> limit_; // where the bytes end for the decoder, when not at the file's end
    int readError_ = 0;
    void* decoder_ = nullptr; // the libFLAC decoder, whose type is not forward-declarable
    FlacStreamInfo info_;
    bool sawInfo_ = false;
    // What the last step of the decoder gave: `silence_` silent frames, then the interleaved
    // samples of `block_`; `blockFrames_` frames in all. Silence standing for lost blocks is
    // only counted, however long the stretch it fills.
    std::vector<std::int32_t> block_;
    std::size_t silence_ = 0;
    std::size_t blockFrames_ = 0;
    std::size_t blockPosition_ = 0;
    std::uint64_t position_ = 0; // frames handed out since the start
    std::uint64_t decoded_ = 0;  // frames in the blocks decoded since the start
    bool lostBlocks_ = false;    // damage met since the last block decoded
    std::uint64_t blockEnd_ = 0; // the frame after the last block decoded, by its own number
    bool probing_ = false;       // decoding from a byte position of our choosing: no damage is noted
    std::uint64_t counted_ = 0;  // frame count found by decoding, 0 until known
    std::optional<AudioDamage> damage_;
    friend struct FlacReaderCallbacks;
};

} // namespace tolvek::media
