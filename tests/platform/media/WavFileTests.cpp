#include "platform/media/MediaError.h"
#include "platform/media/WavFile.h"

#include "tests/platform/media/OutsideFlacFiles.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

using namespace tolvek::media;

namespace {

std::string bytesOf(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string le32(std::uint32_t v) { return bytesOf({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}); }
std::string le16(std::uint32_t v) { return bytesOf({int(v & 0xFF), int(v >> 8 & 0xFF)}); }

// A WAV file by hand: `formatChunk` is the body of the "fmt " chunk.
void writeRaw(const std::string& path, const std::string& formatChunk, const std::string& data, std::uint32_t claimedDataSize,
              const std::string& extraChunk = "") {
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << le32(static_cast<std::uint32_t>(4 + 8 + formatChunk.size() + extraChunk.size() + 8 + data.size())) << "WAVE"
        << extraChunk << "fmt " << le32(static_cast<std::uint32_t>(formatChunk.size())) << formatChunk << "data"
        << le32(claimedDataSize) << data;
}

std::string pcmFormat(int tag, int channels, int rate, int bits) {
    const int block = channels * bits / 8;
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(bits);
}

std::vector<std::vector<float>> readAll(const std::string& path) {
    WavReader reader(path);
    std::vector<std::vector<float>> channels(reader.format().channels);
    PcmBuffer buffer(reader.format().sampleRate, reader.format().channels, 3);
    while (reader.read(buffer) > 0) {
        for (unsigned c = 0; c < channels.size(); ++c)
            channels[c].insert(channels[c].end(), buffer.channel(c), buffer.channel(c) + buffer.frameLength());
    }
    return channels;
}

} // namespace

TEST(WavFile, ReadsIntegerFloatAndExtensibleLayouts) {
    tolvek::testing::TempDir dir;
    // Stereo 16-bit: left 0.5, -1.0; right -0.25, 32767/32768.
    writeRaw(dir.file("s16.wav"), pcmFormat(1, 2, 8000, 16), le16(16384) + le16(0xE000) + le16(0x8000) + le16(32767), 8);
    EXPECT_EQ(readAll(dir.file("s16.wav")), (std::vector<std::vector<float>>{{0.5f, -1.0f}, {-0.25f, 32767.0f / 32768.0f}}));

    // 24-bit mono with an odd-sized unknown chunk before the format.
    writeRaw(dir.file("s24.wav"), pcmFormat(1, 1, 8000, 24), bytesOf({0, 0, 0x40, 0, 0, 0xC0}), 6,
             "LIST" + le32(3) + "abc" + bytesOf({0}));
    EXPECT_EQ(readAll(dir.file("s24.wav")), (std::vector<std::vector<float>>{{0.5f, -0.5f}}));

    // Extensible float: the sub-format's leading tag is 3.
    std::string extensible = pcmFormat(0xFFFE, 1, 16000, 32) + le16(22) + le16(32) + le32(4) + le16(3) + std::string(14, '\0');
    float value = 0.125f;
    std::string sample(reinterpret_cast<const char*>(&value), 4);
    writeRaw(dir.file("ext.wav"), extensible, sample, 4);
    EXPECT_EQ(readAll(dir.file("ext.wav")), (std::vector<std::vector<float>>{{0.125f}}));

    // A writer that never finished its header: the data size claims more than there is.
    writeRaw(dir.file("open.wav"), pcmFormat(1, 1, 8000, 16), le16(16384) + le16(16384) + bytesOf({1}), 0xFFFFFFFF);
    WavReader open(dir.file("open.wav"));
    EXPECT_EQ(open.frameCount(), 2u);
}

TEST(WavFile, RefusesWhatItCannotRead) {
    tolvek::testing::TempDir dir;
    struct Case {
        const char* name;
        std::string contents;
    };
    const Case cases[] = {
        {"text", "hello, not audio"},
        {"mu-law", "RIFF" + le32(40) + "WAVEfmt " + le32(16) + pcmFormat(7, 1, 8000, 8) + "data" + le32(0)},
        {"bad block", "RIFF" + le32(40) + "WAVEfmt " + le32(16) + le16(1) + le16(2) + le32(8000) + le32(32000) + le16(3) + le16(16) +
                          "data" + le32(0)},
        {"no data", "RIFF" + le32(28) + "WAVEfmt " + le32(16) + pcmFormat(1, 1, 8000, 16)},
        {"zero rate", "RIFF" + le32(40) + "WAVEfmt " + le32(16) + pcmFormat(1, 1, 0, 16) + "data" + le32(0)},
    };
    for (const auto& c : cases) {
        std::ofstream(dir.file(c.name), std::ios::binary) << c.contents;
        EXPECT_THROW(WavReader(dir.file(c.name)), MediaError) << c.name;
    }
    EXPECT_THROW(WavReader(dir.file("missing")), MediaError);
}

TEST(WavFile, WriterRoundTripsPrivatelyAndNeverOverwrites) {
    tolvek::testing::TempDir dir;
    const std::vector<float> interleaved = {0.5f, -0.5f, 1.5f, NAN, 0.25f, -1.0f};
    for (auto format : {WavSampleFormat::int16, WavSampleFormat::int24, WavSampleFormat::float32}) {
        const std::string path = dir.file("out" + std::to_string(static_cast<int>(format)) + ".wav");
        {
            WavWriter writer(path, {44100, 2, format});
            writer.write(interleaved.data(), 3);
            writer.finish();
        }
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const auto channels = readAll(path);
        ASSERT_EQ(channels.size(), 2u);
        const float tolerance = format == WavSampleFormat::float32 ? 0.0f : 1e-4f;
        EXPECT_NEAR(channels[0][0], 0.5f, tolerance);
        EXPECT_NEAR(channels[1][2], -1.0f, tolerance);
        if (format != WavSampleFormat::float32) {
            EXPECT_NEAR(channels[0][1], 1.0f, tolerance); // clamped
            EXPECT_EQ(channels[1][1], 0.0f);              // NaN is silence
        }
        EXPECT_THROW(WavWriter(path, {44100, 2, format}), MediaError);
    }
}

// Every format the writer makes is sized as the RIFF form wants it (an odd data size is
// followed by a pad byte, which the file's own size counts), laid out as sox expects it,
// and sox reads back the samples written.
TEST(WavFile, WriterSizesItsFilesAsOutsideToolsReadThem) {
    tolvek::testing::TempDir dir;
    const std::vector<float> samples = {0.5f, -0.25f, 0.75f};
    const std::pair<WavSampleFormat, const char*> formats[] = {
        {WavSampleFormat::uint8, "u8"},  {WavSampleFormat::int16, "s16"},   {WavSampleFormat::int24, "s24"},
        {WavSampleFormat::int32, "s32"}, {WavSampleFormat::float32, "f32"}, {WavSampleFormat::float64, "f64"},
    };
    for (const auto& [format, name] : formats) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(std::string(name) + ".wav");
        {
            WavWriter writer(path, {8000, 1, format});
            writer.write(samples.data(), samples.size());
            writer.finish();
        }
        const std::string bytes = tolvek::testing::readBytes(path);
        ASSERT_GE(bytes.size(), 44u);
        const auto riffSize = static_cast<std::uint32_t>(
            static_cast<unsigned char>(bytes[4]) | static_cast<unsigned char>(bytes[5]) << 8 |
            static_cast<unsigned char>(bytes[6]) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[7])) << 24);
        EXPECT_EQ(riffSize, bytes.size() - 8);
        EXPECT_EQ(bytes.size() % 2, 0u);
        // A float format's chunk carries its extension size and a "fact" chunk the frames.
        if (format == WavSampleFormat::float32 || format == WavSampleFormat::float64) {
            EXPECT_EQ(bytes.substr(16, 4), le32(18));
            EXPECT_EQ(bytes.substr(36, 14), le16(0) + "fact" + le32(4) + le32(samples.size()));
        }
        // sox finds nothing to warn about in the header.
        const auto check = tolvek::testing::runProcess(tolvek::testing::outsideTool("sox"), {"-V2", path, "-n"});
        EXPECT_EQ(check.exitCode, 0);
        EXPECT_EQ(check.err, "");

        const std::string decoded = tolvek::testing::runTool("sox", {"-V1", path, "-t", "f32", "-"});
        ASSERT_EQ(decoded.size(), samples.size() * 4);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            float value;
            std::memcpy(&value, decoded.data() + 4 * i, 4);
            EXPECT_NEAR(value, samples[i], 0.01f) << i;
        }
    }
}

// A format whose frame or byte rate does not fit the header's 16- and 32-bit fields is
// refused before a file is made, rather than written under fields that wrapped around.
TEST(WavFile, WriterRefusesAFormatItsHeaderCannotState) {
    tolvek::testing::TempDir dir;
    const WavFormat refused[] = {
        {8000, 0, WavSampleFormat::int16},        {0, 1, WavSampleFormat::int16},           {8000, 65535, WavSampleFormat::float64},
        {8000, 8192, WavSampleFormat::float64}, // 65536-byte frames
        {2147483648u, 1, WavSampleFormat::int16}, {1073741824u, 2, WavSampleFormat::int16}, {0xFFFFFFFFu, 1, WavSampleFormat::float32},
    };
    for (const WavFormat& format : refused) {
        SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channels) + " channels");
        EXPECT_THROW(WavWriter(dir.file("refused.wav"), format), MediaError);
        EXPECT_FALSE(std::filesystem::exists(dir.file("refused.wav")));
    }
    // The largest that fit are written as stated.
    const WavFormat held[] = {{8000, 8191, WavSampleFormat::float64}, {2147483647u, 1, WavSampleFormat::int16}};
    for (const WavFormat& format : held) {
        const std::string path = dir.file(std::to_string(format.channels) + ".wav");
        {
            WavWriter writer(path, format);
            writer.finish();
        }
        const std::string bytes = tolvek::testing::readBytes(path);
        ASSERT_GE(bytes.size(), 44u);
        const std::uint32_t blockAlign = format.channels * format.bytesPerSample();
        EXPECT_EQ(bytes.substr(24, 12), le32(format.sampleRate) + le32(format.sampleRate * blockAlign) + le16(blockAlign) +
                                            le16(format.bytesPerSample() * 8));
    }
}

// Past 4 GiB of data the sizes are the streaming placeholder, which ffmpeg and the reader
// take to the end of the file, so such a file reads whole; below, they count the data (and
// the pad byte). Shown on a sparse file with that header, as no test writes 4 GiB.
TEST(WavFile, WriterSizesPast4GiBAreThePlaceholderReadToTheEnd) {
    constexpr std::uint64_t wrap = std::uint64_t{1} << 32;
    const struct {
        std::uint64_t data;
        std::uint32_t riff, field;
        std::uint64_t header = 44;
    } cases[] = {
        {0, 36, 0},
        {3, 40, 3},
        {3, 54, 3, 58},
        {0xFFFFFFCCu, 0xFFFFFFFEu, 0xFFFFFFCCu, 58},
        {0xFFFFFFCEu, 0xFFFFFFFFu, 0xFFFFFFFFu, 58},
        {0xFFFFFFDAu, 0xFFFFFFFEu, 0xFFFFFFDAu},
        {0xFFFFFFDBu, 0xFFFFFFFFu, 0xFFFFFFFFu}, // its pad byte takes the file past 32 bits
        {0xFFFFFFDCu, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {wrap, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {wrap + 8000, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const WavSizeFields sizes = wavSizeFields(c.data, c.header);
        EXPECT_EQ(sizes.riff, c.riff);
        EXPECT_EQ(sizes.data, c.field);
    }

    tolvek::testing::TempDir dir;
    const std::string path = dir.file("long.wav");
    const std::uint64_t data = wrap + 8000;
    const WavSizeFields sizes = wavSizeFields(data);
    {
        std::ofstream out(path, std::ios::binary);
        out << "RIFF" << le32(sizes.riff) << "WAVEfmt " << le32(16) << pcmFormat(1, 1, 8000, 16) << "data" << le32(sizes.data);
    }
    std::filesystem::resize_file(path, 44 + data);
    EXPECT_EQ(WavReader(path).frameCount(), data / 2);
    EXPECT_EQ(
        tolvek::testing::runTool("ffprobe", {"-v", "error", "-show_entries", "stream=duration_ts", "-of", "default=nw=1:nk=1", path}),
        std::to_string(data / 2) + "\n");
}

// A disk that fills while a WAV file is written: the writer reports it, whether the write,
// the finish or the destructor met it, and leaves no file behind (its header would still be
// the blank one no reader takes for WAV). With room again, the same path takes a whole file.
TEST(WavFile, AFileTheDiskRefusedIsReportedAndRemoved) {
    using tolvek::testing::SmallDisk;
    const std::vector<float> second(16000, 0.25f);
    const struct {
        const char* name;
        int secondsBefore; // written before the disk fills
        int secondsAfter;
        bool finish;
    } cases[] = {
        {"refused by a write", 1, 4, true}, {"refused at the finish", 0, 0, true}, {"refused in the destructor", 0, 0, false}};
    for (auto kind : SmallDisk::everyKind()) {
        SmallDisk disk(kind);
        for (const auto& c : cases) {
            SCOPED_TRACE(disk.kindName() + ", " + c.name);
            const std::string path = disk.file("a.wav");
            bool refused = false;
            {
                WavWriter writer(path, {16000, 1, WavSampleFormat::int16});
                for (int i = 0; i < c.secondsBefore; ++i) writer.write(second.data(), second.size());
                disk.fill({path});
                try {
                    writer.write(second.data(), 100);
                    for (int i = 0; i < c.secondsAfter; ++i) writer.write(second.data(), second.size());
                    if (c.finish) writer.finish();
                } catch (const MediaError& error) {
                    refused = true;
                    EXPECT_NE(std::string(error.what()).find(path + ": "), std::string::npos) << error.what();
                }
            }
            EXPECT_EQ(refused, c.finish);
            EXPECT_FALSE(std::filesystem::exists(path));
            disk.free();

            {
                WavWriter writer(path, {16000, 1, WavSampleFormat::int16});
                writer.write(second.data(), second.size());
                writer.finish();
            }
            EXPECT_EQ(tolvek::testing::runTool("sox", {"--i", "-s", path}), "16000\n");
            std::filesystem::remove(path);
        }
    }
}

// A streaming writer puts a placeholder where the data size goes (0, 0xFFFFFFFF as ffmpeg
// writes into a pipe, 0x7FFFF000 cut to whole frames as sox does) and never comes back to
// it: the data runs to the end of the file, whichever placeholder it is.
TEST(WavFile, APlaceholderDataSizeReadsToTheEndOfTheFile) {
    tolvek::testing::TempDir dir;
    for (std::uint32_t placeholder : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(placeholder);
        writeRaw(dir.file("open.wav"), pcmFormat(1, 1, 8000, 16), le16(16384) + le16(0xC000) + le16(8192) + bytesOf({1}), placeholder);
        WavReader reader(dir.file("open.wav"));
        EXPECT_EQ(reader.frameCount(), 3u);
        EXPECT_EQ(reader.declaredFrameCount(), 0u);
        EXPECT_EQ(readAll(dir.file("open.wav")), (std::vector<std::vector<float>>{{0.5f, -0.5f, 0.25f}}));
    }
    const std::string source = dir.file("source.wav");
    tolvek::testing::runTool("sox", {"-R", "-D", "-n", "-r", "16000", "-b", "16", "-c", "1", source, "synth", "1", "sine", "440"});
    const std::string piped = tolvek::testing::runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", source, "-f", "wav", "-"});
    std::ofstream(dir.file("piped.wav"), std::ios::binary) << piped;
    std::string zeroed = piped;
    const std::size_t data = zeroed.find("data");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(zeroed.substr(data + 4, 4), std::string(4, '\xFF'));
    zeroed.replace(data + 4, 4, std::string(4, '\0'));
    std::ofstream(dir.file("zeroed.wav"), std::ios::binary) << zeroed;
    EXPECT_EQ(WavReader(dir.file("piped.wav")).frameCount(), 16000u);
    EXPECT_EQ(WavReader(dir.file("zeroed.wav")).frameCount(), 16000u);

    // sox, fed from a pipe and writing into one, knows no length: each layout its own size.
    const std::string raw = tolvek::testing::runTool("sox", {source, "-t", "f32", "-"});
    const std::vector<std::vector<std::string>> layouts = {
        {"-b", "16", "-e", "signed", "-c", "2"}, {"-b", "24", "-e", "signed", "-c", "1"}, {"-b", "32", "-e", "float", "-c", "3"}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout[1] + " bits, " + layout[5] + " channels");
        std::vector<std::string> arguments = {"-t", "f32", "-r", "16000", "-c", "1", "-", "-t", "wav"};
        arguments.insert(arguments.end(), layout.begin(), layout.end());
        arguments.push_back("-");
        const std::string streamed = tolvek::testing::runTool("sox", arguments, raw);
        ASSERT_EQ(streamed.substr(0, 4), "RIFF");
        std::ofstream(dir.file("streamed.wav"), std::ios::binary) << streamed;
        WavReader reader(dir.file("streamed.wav"));
        EXPECT_EQ(reader.format().channels, static_cast<unsigned>(std::stoi(layout[5])));
        EXPECT_EQ(reader.frameCount(), 16000u);
        EXPECT_EQ(reader.declaredFrameCount(), 0u);
    }
}

// RF64 and BW64, the WAV forms for files past 4 GiB that ffmpeg and broadcast recorders
// write, keep the data's size in a "ds64" chunk. They read as the plain WAV of the same
// audio does; the ds64 size bounds the data as the plain size would, and 0 there is a
// placeholder like the plain one.
TEST(WavFile, ReadsTheRf64AndBw64FormsAsThePlainOne) {
    tolvek::testing::TempDir dir;
    const std::string source = dir.file("source.wav");
    tolvek::testing::runTool(
        "sox", {"-R", "-D", "-n", "-r", "16000", "-b", "24", "-c", "2", source, "synth", "1", "sine", "440", "sine", "660"});
    const std::string plain = dir.file("plain.wav"), rf64 = dir.file("rf64.wav");
    tolvek::testing::runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", source, "-c:a", "pcm_s24le", plain});
    tolvek::testing::runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", source, "-c:a", "pcm_s24le", "-rf64", "always", rf64});
    std::ifstream in(rf64, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.substr(0, 4), "RF64");
    const std::size_t ds64 = bytes.find("ds64"), data = bytes.find("data");
    ASSERT_NE(ds64, std::string::npos);
    ASSERT_NE(data, std::string::npos);
    const auto expected = readAll(plain);
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(expected[0].size(), 16000u);
    EXPECT_EQ(readAll(rf64), expected);
    std::ofstream(dir.file("bw64.wav"), std::ios::binary) << "BW64" + bytes.substr(4);
    EXPECT_EQ(readAll(dir.file("bw64.wav")), expected);

    // The data's size at offset 8 of the ds64 body: a chunk after the data is no audio...
    std::ofstream(dir.file("trailing.wav"), std::ios::binary) << bytes + "LIST" + le32(4) + "INFO";
    EXPECT_EQ(WavReader(dir.file("trailing.wav")).frameCount(), 16000u);
    // ...a smaller size bounds the audio, and 0 runs it to the end of the file.
    std::string shorter = bytes;
    shorter.replace(ds64 + 16, 8, le32(600) + le32(0));
    std::ofstream(dir.file("shorter.wav"), std::ios::binary) << shorter;
    EXPECT_EQ(WavReader(dir.file("shorter.wav")).frameCount(), 100u);
    EXPECT_EQ(WavReader(dir.file("shorter.wav")).declaredFrameCount(), 100u);
    std::string unfinished = bytes;
    unfinished.replace(ds64 + 16, 8, std::string(8, '\0'));
    std::ofstream(dir.file("unfinished.wav"), std::ios::binary) << unfinished + std::string(6, '\0');
    EXPECT_EQ(WavReader(dir.file("unfinished.wav")).frameCount(), 16001u);
    EXPECT_EQ(WavReader(dir.file("unfinished.wav")).declaredFrameCount(), 0u);

    // Without its ds64 chunk an RF64 file has no data size at all.
    std::string bare = bytes;
    bare.replace(ds64, 4, "JUNK");
    std::ofstream(dir.file("bare.wav"), std::ios::binary) << bare;
    try {
        WavReader reader(dir.file("bare.wav"));
        ADD_FAILURE() << "read without a ds64 chunk";
    } catch (const MediaError& error) {
        EXPECT_NE(std::string(error.what()).find("no ds64 chunk"), std::string::npos) << error.what();
    }
}

// sox writes a plain WAV past 4 GiB with its sizes cut to their low 32 bits: the header
// of 4 GiB and 8000 bytes of audio is the header of the 8000 bytes alone. The data running
// on by whole 4 GiB past that size is the file's audio (here sparse: the file holds 2^31 and
// 2^32 frames more, past the 32-bit frame counts too); data ending before it, or running on
// by less, keeps the size the header gives.
TEST(WavFile, ASoxFilePast4GiBReadsWholeThoughItsSizesWrapped) {
    tolvek::testing::TempDir dir;
    const std::string small = dir.file("small.wav");
    tolvek::testing::runTool("sox", {"-R", "-D", "-n", "-r", "8000", "-b", "16", "-c", "1", small, "synth", "0.5", "sine", "440"});
    ASSERT_EQ(WavReader(small).frameCount(), 4000u);
    constexpr std::uint64_t wrap = std::uint64_t{1} << 32;
    const std::uint64_t smallSize = std::filesystem::file_size(small);
    struct Case {
        std::uint64_t extra; // bytes after sox's own
        std::uint64_t frames;
    };
    for (const Case& c : {Case{wrap, 4000 + wrap / 2}, Case{2 * wrap + 3, 4000 + wrap}, Case{wrap - 2, 4000}, Case{4096, 4000}}) {
        SCOPED_TRACE(c.extra);
        const std::string path = dir.file("long.wav");
        std::filesystem::remove(path);
        std::filesystem::copy_file(small, path);
        std::filesystem::resize_file(path, smallSize + c.extra);
        WavReader reader(path);
        EXPECT_EQ(reader.frameCount(), c.frames);
        EXPECT_EQ(reader.declaredFrameCount(), c.frames);
    }
    // Cut short, it reads what it holds.
    std::filesystem::resize_file(small, smallSize - 1000);
    EXPECT_EQ(WavReader(small).frameCount(), 3500u);
    EXPECT_EQ(WavReader(small).declaredFrameCount(), 4000u);
}

// A float sample that is no finite number, or a 64-bit one past what a 32-bit sample holds,
// is no sound: it reads as silence, and the reader
// tells where the first one is, as damage.
TEST(WavFile, ASampleThatIsNoFiniteNumberIsDamageReadAsSilence) {
    tolvek::testing::TempDir dir;
    std::string data;
    for (float v : {0.5f, -0.25f, INFINITY, 0.125f, NAN, -INFINITY}) data.append(reinterpret_cast<const char*>(&v), 4);
    writeRaw(dir.file("float.wav"), pcmFormat(3, 1, 8000, 32), data, static_cast<std::uint32_t>(data.size()));
    WavReader reader(dir.file("float.wav"));
    PcmBuffer buffer(8000, 1, 2);
    ASSERT_EQ(reader.read(buffer), 2u);
    EXPECT_FALSE(reader.damage().has_value());
    EXPECT_EQ(readAll(dir.file("float.wav")), (std::vector<std::vector<float>>{{0.5f, -0.25f, 0.0f, 0.125f, 0.0f, 0.0f}}));
    while (reader.read(buffer) > 0) {
    }
    ASSERT_TRUE(reader.damage().has_value());
    EXPECT_EQ(reader.damage()->frame, 2u);
    EXPECT_EQ(reader.damage()->what, "a sample that is no finite number");

    // A 64-bit float past the 32-bit range is a number, just not one a sample holds.
    std::string wide;
    for (double v : {0.5, 1e300, -1e39, std::nan("")}) wide.append(reinterpret_cast<const char*>(&v), 8);
    writeRaw(dir.file("double.wav"), pcmFormat(3, 1, 8000, 64), wide, static_cast<std::uint32_t>(wide.size()));
    EXPECT_EQ(readAll(dir.file("double.wav")), (std::vector<std::vector<float>>{{0.5f, 0.0f, 0.0f, 0.0f}}));
    WavReader wideReader(dir.file("double.wav"));
    while (wideReader.read(buffer) > 0) {
    }
    ASSERT_TRUE(wideReader.damage().has_value());
    EXPECT_EQ(wideReader.damage()->frame, 1u);
    EXPECT_EQ(wideReader.damage()->what, "a sample too large for 32-bit float audio");
}

// A refused file leaves no descriptor open behind it, whatever step refused it.
TEST(WavFile, ARefusedFileLeavesNoDescriptorOpen) {
    tolvek::testing::TempDir dir;
    const auto openDescriptors = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    const std::string refused[] = {
        "not audio at all",
        "RIFF" + le32(40) + "WAVEfmt " + le32(16) + pcmFormat(7, 1, 8000, 8) + "data" + le32(0),
        "RIFF" + le32(28) + "WAVEfmt " + le32(16) + pcmFormat(1, 1, 8000, 16),
        "RIFF" + le32(40) + "WAVEfmt " + le32(16) + pcmFormat(1, 1, 0, 16) + "data" + le32(0),
    };
    const std::size_t before = openDescriptors();
    for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < std::size(refused); ++i) {
            const std::string path = dir.file(std::to_string(i) + ".wav");
            if (round == 0) std::ofstream(path, std::ios::binary) << refused[i];
            EXPECT_THROW(WavReader{path}, MediaError);
        }
    }
    EXPECT_EQ(openDescriptors(), before);
}
