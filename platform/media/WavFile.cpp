#include "platform/media/WavFile.h"

#include "platform/io/RegularFile.h"
#include "platform/media/AudioFileType.h"
#include "platform/media/MediaError.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tolvek::media {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kHeaderBytes = 44;
// A float format's header also has the format chunk's extension size (0) and a "fact"
// chunk with the frame count, as every format but integer PCM must.
constexpr std::size_t kFloatHeaderBytes = kHeaderBytes + 2 + 12;
constexpr std::uint64_t kSoxUnknownSize = 0x7FFFF000;   // what sox writes as the data size of a stream of unknown length
constexpr std::uint64_t kWrap = std::uint64_t{1} << 32; // where a 32-bit size field wraps

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8 & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

double le64Double(const unsigned char* p) {
    const std::uint64_t bits = le64(p);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

float decodeSample(const unsigned char* p, WavSampleFormat format) {
    switch (format) {
    case WavSampleFormat::uint8: return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case WavSampleFormat::int16: return static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
    case WavSampleFormat::int24: {
        const std::int32_t v =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 | static_cast<std::uint32_t>(p[1]) << 16 |
                                      static_cast<std::uint32_t>(p[2]) << 24) >>
            8;
        return static_cast<float>(v) / 8388608.0f;
    }
    case WavSampleFormat::int32: return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) / 2147483648.0);
    case WavSampleFormat::float32: {
        const std::uint32_t bits = le32(p);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    case WavSampleFormat::float64: return static_cast<float>(le64Double(p));
    }
    return 0;
}

// Why a sample that decoded to no finite float is no sound. A 64-bit float can hold a
// finite value past the 32-bit range (ffmpeg writes one when a gain overflows a float
// track); its level is real, but no 32-bit sample carries it.
const char* unreadableSampleText(const unsigned char* p, WavSampleFormat format) {
    if (format == WavSampleFormat::float64 && std::isfinite(le64Double(p))) return "a sample too large for 32-bit float audio";
    return "a sample that is no finite number";
}

void encodeSample(std::string& out, float sample, WavSampleFormat format) {
    const double s = std::isnan(sample) ? 0.0 : std::clamp(static_cast<double>(sample), -1.0, 1.0);
    switch (format) {
    case WavSampleFormat::uint8: out.push_back(static_cast<char>(std::lround(s * 127.0) + 128)); break;
    case WavSampleFormat::int16: put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0)))); break;
    case WavSampleFormat::int24: {
        const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(s * 8388607.0)));
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8 & 0xFF));
        out.push_back(static_cast<char>(v >> 16 & 0xFF));
        break;
    }
    case WavSampleFormat::int32:
        put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::llround(s * 2147483647.0))));
        break;
    case WavSampleFormat::float32: {
        std::uint32_t bits;
        std::memcpy(&bits, &sample, 4);
        put32(out, bits);
        break;
    }
    case WavSampleFormat::float64: {
        const double v = sample;
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        put32(out, static_cast<std::uint32_t>(bits));
        put32(out, static_cast<std::uint32_t>(bits >> 32));
        break;
    }
    }
}

std::string errnoText() { return std::strerror(errno); }

} // namespace

unsigned WavFormat::bytesPerSample() const {
    switch (sampleFormat) {
    case WavSampleFormat::uint8: return 1;
    case WavSampleFormat::int16: return 2;
    case WavSampleFormat::int24: return 3;
    case WavSampleFormat::int32:
    case WavSampleFormat::float32: return 4;
    case WavSampleFormat::float64: return 8;
    }
    return 0;
}

WavReader::WavReader(const std::string& path) : path_(path) {
    std::string reason;
    file_.reset(io::openRegularFile(path, reason));
    if (!file_) fail("cannot open: " + reason);
    readHeader();
}

WavReader::WavReader(io::FileDescriptor file, std::string path) : path_(std::move(path)), file_(std::move(file)) { readHeader(); }

namespace {

// Reads exactly `size` bytes at `offset`: false at the end of the file, -1 on an error.
int readAt(int fd, std::uint64_t offset, void* bytes, std::size_t size) {
    auto* next = static_cast<unsigned char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::pread(fd, next, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        next += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 1;
}

} // namespace

void WavReader::readHeader() {
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) fail("cannot read: " + errnoText());
    const std::uint64_t fileSize = static_cast<std::uint64_t>(info.st_size);
    const auto read = [&](std::uint64_t offset, void* bytes, std::size_t size) {
        const int got = readAt(file_.get(), offset, bytes, size);
        if (got < 0) fail("cannot read: " + errnoText());
        return got == 1;
    };

    unsigned char riff[12];
    if (!read(0, riff, 12) || !isWaveHeader(riff)) fail("not a WAV file");
    // RF64 and BW64 (WAV past 4 GiB) keep the data's real size in a "ds64" chunk that comes
    // first, and 0xFFFFFFFF in the data chunk's own size field.
    const bool wide = std::memcmp(riff, "RIFF", 4) != 0;
    std::optional<std::uint64_t> wideDataSize;
    bool sawFormat = false;
    std::uint64_t offset = 12;
    for (;;) {
        unsigned char chunk[8];
        if (!read(offset, chunk, 8)) fail(sawFormat ? "no data chunk" : "no format chunk");
        const std::uint32_t size = le32(chunk + 4);
        offset += 8;
        if (wide && std::memcmp(chunk, "ds64", 4) == 0) {
            unsigned char sizes[16];
            if (size < 28 || !read(offset, sizes, sizeof sizes)) fail("malformed ds64 chunk");
            wideDataSize = le64(sizes + 8);
            offset += size + (size % 2);
        } else if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > 1024) fail("malformed format chunk");
            unsigned char fmt[1024];
            if (!read(offset, fmt, size)) fail("malformed format chunk");
            std::uint16_t tag = le16(fmt);
            const unsigned channels = le16(fmt + 2);
            const std::uint32_t rate = le32(fmt + 4);
            const unsigned blockAlign = le16(fmt + 12);
            const unsigned bits = le16(fmt + 14);
            if (tag == kFormatExtensible) {
                if (size < 40) fail("malformed extensible format chunk");
                tag = le16(fmt + 24); // the sub-format GUID starts with the plain tag
            }
            if (tag == kFormatPcm && bits == 8) format_.sampleFormat = WavSampleFormat::uint8;
            else if (tag == kFormatPcm && bits == 16) format_.sampleFormat = WavSampleFormat::int16;
            else if (tag == kFormatPcm && bits == 24) format_.sampleFormat = WavSampleFormat::int24;
            else if (tag == kFormatPcm && bits == 32) format_.sampleFormat = WavSampleFormat::int32;
            else if (tag == kFormatFloat && bits == 32) format_.sampleFormat = WavSampleFormat::float32;
            else if (tag == kFormatFloat && bits == 64) format_.sampleFormat = WavSampleFormat::float64;
            else fail("unsupported sample format (tag " + std::to_string(tag) + ", " + std::to_string(bits) + " bits)");
            if (channels == 0 || rate == 0) fail("malformed format chunk");
            if (blockAlign != channels * format_.bytesPerSample()) fail("malformed format chunk");
            format_.channels = channels;
            format_.sampleRate = rate;
            sawFormat = true;
            offset += size + (size % 2);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!sawFormat) fail("data chunk before the format chunk");
            if (wide && !wideDataSize) fail("no ds64 chunk before the data");
            const std::uint64_t available = fileSize > offset ? fileSize - offset : 0;
            const std::uint64_t declared = wide && size == 0xFFFFFFFFu ? *wideDataSize : size;
            const std::uint64_t frameBytes = format_.channels * format_.bytesPerSample();
            // A streaming writer that never came back to its header left a placeholder there:
            // the data runs to the end of the file. sox writes the largest size it allows,
            // cut to whole frames.
            const bool placeholder = declared == 0 || (!wide && declared == 0xFFFFFFFFu) ||
                                     (!wide && declared == kSoxUnknownSize / frameBytes * frameBytes);
            // sox writes a plain WAV past 4 GiB with each size cut to its low 32 bits: data
            // that runs on past the size by whole 4 GiB is that file's audio, not a chunk
            // (no chunk after the data comes near that size).
            const std::uint64_t dataSize =
                wide || placeholder || available <= declared ? declared : declared + (available - declared) / kWrap * kWrap;
            const std::uint64_t bytes = placeholder ? available : std::min(dataSize, available);
            dataOffset_ = offset;
            frameCount_ = bytes / frameBytes;
            if (!placeholder) declaredFrames_ = dataSize / frameBytes;
            return;
        } else {
            offset += size + (size % 2);
        }
    }
}

void WavReader::fail(const std::string& what) const { throw MediaError(path_ + ": " + what, what); }

std::size_t WavReader::read(PcmBuffer& output) {
    const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(output.frameCapacity(), frameCount_ - position_));
    const std::size_t frameBytes = format_.channels * format_.bytesPerSample();
    bytes_.resize(frames * frameBytes);
    const int got = frames == 0 ? 1 : readAt(file_.get(), dataOffset_ + position_ * frameBytes, bytes_.data(), bytes_.size());
    if (got < 0) fail("read failed: " + errnoText());
    if (got == 0) fail("file ended early");
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
    const unsigned sampleBytes = format_.bytesPerSample();
    for (unsigned c = 0; c < output.channelCount(); ++c) {
        float* out = output.channel(c);
        if (c >= format_.channels) {
            std::fill(out, out + frames, 0.0f);
            continue;
        }
        for (std::size_t i = 0; i < frames; ++i) {
            out[i] = decodeSample(p + i * frameBytes + c * sampleBytes, format_.sampleFormat);
            if (!std::isfinite(out[i])) {
                if (!damage_ || position_ + i < damage_->frame)
                    damage_ =
                        AudioDamage{position_ + i, unreadableSampleText(p + i * frameBytes + c * sampleBytes, format_.sampleFormat)};
                out[i] = 0.0f;
            }
        }
    }
    output.setFrameLength(frames);
    position_ += frames;
    return frames;
}

WavSizeFields wavSizeFields(std::uint64_t dataBytes, std::uint64_t headerBytes) {
    // An odd data size is followed by a pad byte, which the file's own size counts.
    const std::uint64_t riff = headerBytes - 8 + dataBytes + dataBytes % 2;
    if (riff > 0xFFFFFFFFu) return {0xFFFFFFFFu, 0xFFFFFFFFu};
    return {static_cast<std::uint32_t>(riff), static_cast<std::uint32_t>(dataBytes)};
}

WavWriter::WavWriter(const std::string& path, const WavFormat& format) : path_(path), format_(format) {
    // The frame's bytes and the bytes a second have 16 and 32 bits in the header.
    const std::uint64_t blockAlign = std::uint64_t{format.channels} * format.bytesPerSample();
    if (format.channels == 0 || format.sampleRate == 0 || blockAlign > 0xFFFF || blockAlign * format.sampleRate > 0xFFFFFFFFu) {
        throw MediaError(path + ": unsupported WAV format");
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw MediaError(path + ": cannot create: " + errnoText());
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        ::close(fd);
        ::unlink(path.c_str());
        throw MediaError(path + ": cannot create: " + errnoText());
    }
    const bool isFloat = format.sampleFormat == WavSampleFormat::float32 || format.sampleFormat == WavSampleFormat::float64;
    const std::string header(isFloat ? kFloatHeaderBytes : kHeaderBytes, '\0'); // the sizes are known at finish()
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) fail("write failed: " + errnoText());
}

WavWriter::~WavWriter() {
    try {
        finish();
    } catch (const MediaError&) {
    }
}

// The file is incomplete once a write failed (its header is still the blank one made at
// creation, which no reader takes for WAV), so it goes: it was made here, exclusively.
void WavWriter::fail(const std::string& what) {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    finished_ = true;
    ::unlink(path_.c_str());
    throw MediaError(path_ + ": " + what);
}

void WavWriter::write(const float* interleaved, std::size_t frames) {
    if (finished_) throw MediaError(path_ + ": the file is finished");
    std::string bytes;
    bytes.reserve(frames * format_.channels * format_.bytesPerSample());
    for (std::size_t i = 0; i < frames * format_.channels; ++i) encodeSample(bytes, interleaved[i], format_.sampleFormat);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail("write failed: " + errnoText());
    dataBytes_ += bytes.size();
}

void WavWriter::finish() {
    if (finished_) return;
    const bool isFloat = format_.sampleFormat == WavSampleFormat::float32 || format_.sampleFormat == WavSampleFormat::float64;
    const unsigned blockAlign = format_.channels * format_.bytesPerSample();
    const WavSizeFields sizes = wavSizeFields(dataBytes_, isFloat ? kFloatHeaderBytes : kHeaderBytes);
    const std::uint64_t pad = dataBytes_ % 2;
    std::string header;
    header.append("RIFF");
    put32(header, sizes.riff);
    header.append("WAVEfmt ");
    put32(header, isFloat ? 18 : 16);
    put16(header, isFloat ? kFormatFloat : kFormatPcm);
    put16(header, format_.channels);
    put32(header, format_.sampleRate);
    put32(header, format_.sampleRate * blockAlign);
    put16(header, blockAlign);
    put16(header, format_.bytesPerSample() * 8);
    if (isFloat) {
        put16(header, 0);
        header.append("fact");
        put32(header, 4);
        put32(header, sizes.data == 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dataBytes_ / blockAlign));
    }
    header.append("data");
    put32(header, sizes.data);
    if (pad == 1 && std::fputc(0, file_) == EOF) fail("write failed: " + errnoText());
    if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
        fail("write failed: " + errnoText());
    }
    std::FILE* file = file_;
    file_ = nullptr;
    finished_ = true;
    // Closing writes out what the stream still held: failing, it leaves a file cut short.
    if (std::fclose(file) != 0) {
        const std::string cause = errnoText();
        ::unlink(path_.c_str());
        throw MediaError(path_ + ": close failed: " + cause);
    }
}

} // namespace tolvek::media
