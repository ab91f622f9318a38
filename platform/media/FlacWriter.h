#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvek::media {

struct FlacWriterFormat {
    unsigned sampleRate = 48000;   // frames per second
    unsigned channels = 1;
    unsigned bitsPerSample = 16;
    unsigned compressionLevel = 5; // 0 (fastest) ... 8 (smallest)
};

// Writes a new FLAC file. The file is created exclusively with mode 0600 (it holds user
// audio); an existing file is never overwritten. The stream header gets its final sample
// count and checksum when the writer is finished.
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

    // Appends `frames` interleaved frames; every sample must fit the bit depth. Throws
    // MediaError when the encoder or the file refuses them; after a failure the file
    // accepts nothing more.
    void write(const std::int32_t* interleaved, std::size_t frames);

    // Flushes the last block, completes the header and closes the file. Throws MediaError
    // when any of that fails. Later calls do nothing.
    void finish();

private:
    std::string failureCause() const;
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    FlacWriterFormat format_;
    int fd_ = -1;
    void* encoder_ = nullptr; // the libFLAC encoder, whose type is not forward-declarable
    int ioError_ = 0;    // errno of the last failed file operation
    bool finished_ = false;
    friend struct FlacWriterCallbacks;
};

} // namespace tolvek::media
