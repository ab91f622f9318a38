#pragma once

#include "platform/io/RegularFile.h"
#include "platform/media/AudioDamage.h"
#include "platform/media/PcmBuffer.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tolvek::media {

enum class WavSampleFormat { uint8, int16, int24, int32, float32, float64 };

struct WavFormat {
    unsigned sampleRate = 16000; // frames per second
    unsigned channels = 1;
    WavSampleFormat sampleFormat = WavSampleFormat::int16;

    unsigned bytesPerSample() const;
};

// Reads a RIFF/WAVE file of integer PCM (8, 16, 24 or 32 bits) or IEEE float (32 or 64
// bits), plain or in the extensible layout, frame by frame in order. A data chunk that
// claims more than the file holds (a writer that never finished its header) is read up to
// the file's last whole frame; one whose size is a streaming writer's placeholder (0,
// 0xFFFFFFFF, or sox's 0x7FFFF000 cut to whole frames) up to the end of the file; one that
// runs on past its size by whole 4 GiB (sox cuts the sizes of a plain WAV past 4 GiB to 32
// bits) up to that length. A float sample that is no finite number, or a 64-bit one past
// the 32-bit float range, is damage: it reads as silence, and the first one is kept, as a
// FLAC reader keeps its first damaged block.
class WavReader {
public:
    // Opens the file and reads the header. Throws MediaError when the file cannot be opened
    // or is not a WAV file this reader understands.
    explicit WavReader(const std::string& path);
    // Reads the header of the file open at `file`, from its start; `path` names it in errors.
    WavReader(io::FileDescriptor file, std::string path);
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    const WavFormat& format() const { return format_; }
    std::uint64_t frameCount() const { return frameCount_; }
    // The frames the data chunk claims, more than frameCount() when the file was cut short;
    // 0 when its size is a streaming writer's placeholder.
    std::uint64_t declaredFrameCount() const { return declaredFrames_; }
    std::uint64_t position() const { return position_; }

    // Decodes into `output` (one channel per file channel) up to its capacity, as floats
    // where full scale is 1.0. Sets its frame length and returns it; 0 at the end. Throws
    // MediaError when the file cannot be read.
    std::size_t read(PcmBuffer& output);

    // The first sample, of those read so far, that is no finite 32-bit float.
    const std::optional<AudioDamage>& damage() const { return damage_; }

private:
    void readHeader();
    [[noreturn]] void fail(const std::string& what) const;

    std::string path_;
    io::FileDescriptor file_;
    WavFormat format_;
    std::uint64_t dataOffset_ = 0; // where the first frame starts
    std::uint64_t frameCount_ = 0;
    std::uint64_t declaredFrames_ = 0;
    std::uint64_t position_ = 0;
    std::string bytes_; // one block of raw frames
    std::optional<AudioDamage> damage_;
};

// The RIFF and data size fields of a plain WAV file of `headerBytes` of header (up to the
// data chunk's size field included) and `dataBytes` bytes of frames (the RIFF size counts
// the pad byte after odd data). Past what 32 bits hold, both are
// 0xFFFFFFFF, a streaming writer's placeholder, which readers (ffmpeg's, WavReader) take as
// data running to the end of the file.
struct WavSizeFields {
    std::uint32_t riff = 0;
    std::uint32_t data = 0;
};
WavSizeFields wavSizeFields(std::uint64_t dataBytes, std::uint64_t headerBytes = 44);

// Writes a new WAV file. The file is created exclusively with mode 0600 (it may hold user
// audio); an existing file is never overwritten. A file whose writing failed is removed.
class WavWriter {
public:
    // Throws MediaError when the file cannot be created or the format does not fit the
    // header's fields.
    WavWriter(const std::string& path, const WavFormat& format);
    // Finishes the file when finish() was not called (a failure then goes unreported).
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends `frames` interleaved frames of floats (full scale 1.0; integer formats clamp
    // to their range). Throws MediaError when the file refuses them, after removing the file.
    void write(const float* interleaved, std::size_t frames);

    // Completes the header's sizes and closes the file. Throws MediaError on failure,
    // after removing the file. Later calls do nothing.
    void finish();

private:
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    WavFormat format_;
    std::FILE* file_ = nullptr;
    std::uint64_t dataBytes_ = 0;
    bool finished_ = false;
};

} // namespace tolvek::media
