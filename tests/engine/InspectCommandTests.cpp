#include "engine/InspectCommand.h"

#include "platform/media/FlacReader.h"
#include "platform/media/FlacWriter.h"
#include "platform/media/WavFile.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

using namespace tolvek::engine;
using tolvek::media::FlacWriter;
using tolvek::media::WavFormat;
using tolvek::media::WavSampleFormat;
using tolvek::media::WavWriter;
using tolvek::testing::readBytes;
using tolvek::testing::TempDir;
using tolvek::testing::writeBytes;

namespace {

using Signal = std::function<float(std::size_t frame, unsigned channel)>;

void writeWav(const std::string& path, WavFormat format, std::size_t frames, const Signal& signal) {
    WavWriter writer(path, format);
    std::vector<float> interleaved(frames * format.channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < format.channels; ++c) interleaved[i * format.channels + c] = signal(i, c);
    }
    if (frames > 0) writer.write(interleaved.data(), frames);
    writer.finish();
}

void writeFlac(const std::string& path, unsigned rate, unsigned channels, unsigned bits, std::size_t frames, const Signal& signal) {
    FlacWriter writer(path, {rate, channels, bits, 5});
    const double full = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
    std::vector<std::int32_t> interleaved(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            interleaved[i * channels + c] = static_cast<std::int32_t>(std::lround(signal(i, c) * full));
        }
    }
    writer.write(interleaved.data(), frames);
    writer.finish();
}

// What a writer leaves when it never gets to finish its header: the stream info still
// declares 0 samples, though the audio frames are all there.
void clearDeclaredLength(const std::string& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // "fLaC", the block header, then 13 bytes into STREAMINFO the 36-bit sample count.
    char bytes[5];
    file.seekg(4 + 4 + 13);
    file.read(bytes, 5);
    bytes[0] = static_cast<char>(bytes[0] & 0xF0);
    for (int i = 1; i < 5; ++i) bytes[i] = 0;
    file.seekp(4 + 4 + 13);
    file.write(bytes, 5);
}

float square(std::size_t frame, unsigned) { return frame % 2 == 0 ? 1.0f : -1.0f; }
float silence(std::size_t, unsigned) { return 0.0f; }

} // namespace

TEST(Inspect, MeasuresLengthFormatAndLevels) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        double sampleRate;
        std::int64_t channels, bitDepth, frames;
        double peak, rms; // dBFS
    };
    const Case cases[] = {
        {"silent 16-bit WAV",
         [](auto& p) {
             writeWav(p, {16000, 1, WavSampleFormat::int16}, 16000, silence);
         },
         16000, 1, 16, 16000, -160, -160},
        {"empty WAV",
         [](auto& p) {
             writeWav(p, {48000, 1, WavSampleFormat::int16}, 0, silence);
         },
         48000, 1, 16, 0, -160, -160},
        {"full-scale float square",
         [](auto& p) {
             writeWav(p, {48000, 2, WavSampleFormat::float32}, 4800, square);
         },
         48000, 2, 32, 4800, 0, 0},
        // RMS over both channels together: one silent channel halves the mean square.
        {"stereo with one silent channel",
         [](auto& p) {
             writeWav(p, {48000, 2, WavSampleFormat::float32}, 4800,
                      [](std::size_t i, unsigned c) { return c == 0 ? square(i, c) : 0.0f; });
         },
         48000, 2, 32, 4800, 0, -3.0103},
        {"24-bit FLAC half-scale square",
         [](auto& p) { writeFlac(p, 44100, 1, 24, 44100 + 17, [](std::size_t i, unsigned c) { return 0.5f * square(i, c); }); }, 44100,
         1, 24, 44100 + 17, -6.0206, -6.0206},
        {"FLAC whose header declares no samples",
         [](auto& p) {
             writeFlac(p, 48000, 1, 16, 72000, square);
             clearDeclaredLength(p);
         },
         48000, 1, 16, 72000, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("track" + std::to_string(n++));
        c.make(path);
        auto result = Inspect::run(path);
        EXPECT_EQ(result.file, path);
        EXPECT_EQ(result.sampleRate, c.sampleRate);
        EXPECT_EQ(result.channels, c.channels);
        EXPECT_EQ(result.bitDepth, c.bitDepth);
        EXPECT_EQ(result.frames, c.frames);
        EXPECT_DOUBLE_EQ(result.durationS, static_cast<double>(c.frames) / c.sampleRate);
        EXPECT_NEAR(result.peakDbfs, c.peak, 1e-3);
        EXPECT_NEAR(result.rmsDbfs, c.rms, 1e-3);
    }
}

TEST(Inspect, FailuresNameTheStageAndTheAbsolutePath) {
    TempDir dir;
    std::string text = dir.file("notes.flac");
    std::ofstream(text) << "not audio at all";
    std::string truncatedHeader = dir.file("cut.wav");
    std::ofstream(truncatedHeader) << "RIFF";

    for (const std::string& path : {dir.file("missing.flac"), text, truncatedHeader}) {
        try {
            Inspect::run(path);
            ADD_FAILURE() << path << ": no error";
        } catch (const Inspect::Failure& e) {
            EXPECT_EQ(std::string(e.what()).rfind("inspect failed during open " + path + ": ", 0), 0u) << e.what();
        }
    }
}

TEST(Inspect, RelativePathsAreTakenFromTheWorkingDirectory) {
    TempDir dir;
    writeWav(dir.file("a.wav"), {8000, 1, WavSampleFormat::int16}, 80, silence);
    char previous[4096];
    ASSERT_TRUE(::getcwd(previous, sizeof previous));
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    auto result = Inspect::run("a.wav");
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(result.file, dir.file("a.wav"));
    EXPECT_EQ(Inspect::absolutePath("/x/y/"), "/x/y");
}

namespace {

// A tone whose blocks FLAC cannot shrink to nothing, so that each one holds some bytes.
float tone(std::size_t frame, unsigned) { return 0.4f * static_cast<float>(std::sin(0.031 * static_cast<double>(frame))); }

std::string failureOf(const std::string& path) {
    try {
        Inspect::run(path);
    } catch (const Inspect::Failure& e) {
        return e.what();
    }
    return "";
}

// Five seconds of tone in a FLAC file of more than 40 blocks, its bytes and where each block
// starts: the material the damaged copies are cut from.
struct FiveSecondFlac {
    std::string bytes;
    std::vector<std::size_t> blocks;
    explicit FiveSecondFlac(TempDir& dir) {
        const std::string whole = dir.file("whole.flac");
        writeFlac(whole, 48000, 1, 16, 240000, tone);
        bytes = readBytes(whole);
        blocks = tolvek::testing::flacBlockHeaders(bytes);
    }
};

} // namespace

// A file whose stream stops decoding before its declared length, or anywhere but at its
// very end, is no sound recording: the read fails there and nothing is measured.
TEST(Inspect, AReadThatFailsPartWayIsAFailureAtItsFrame) {
    TempDir dir;
    const FiveSecondFlac flac(dir);
    const std::string& bytes = flac.bytes;
    const auto& blocks = flac.blocks;
    ASSERT_GT(blocks.size(), 40u);

    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::function<std::string(const std::string& path)> failure; // a prefix
    };
    const auto endsAt = [](const std::string& path) {
        return "inspect failed during read at frame " + std::to_string(tolvek::testing::decodableFrames(path)) + ": ";
    };
    // A flipped bit in a block's audio fails its checksum, or throws the block's end off.
    const std::string checksum = "the stream is damaged there: ";
    const Case cases[] = {
        {"cut inside a block", [&](const std::string& p) { writeBytes(p, bytes.substr(0, blocks[20] + 100)); }, endsAt},
        {"cut between blocks", [&](const std::string& p) { writeBytes(p, bytes.substr(0, blocks[20])); },
         [](const std::string&) {
             return "inspect failed during read at frame 81920: the file ends there, before the 240000 frames its header declares";
         }},
        // The decoder hands a block failing its checksum on as silence, so the count alone
        // would not tell.
        {"a damaged block in the middle",
         [&](const std::string& p) {
             std::string damaged = bytes;
             damaged[blocks[10] + 200] ^= 0x10;
             writeBytes(p, damaged);
         },
         [&](const std::string&) { return "inspect failed during read at frame 40960: " + checksum; }},
        {"a damaged block in the middle, without a declared length",
         [&](const std::string& p) {
             std::string damaged = bytes;
             damaged[blocks[10] + 200] ^= 0x10;
             writeBytes(p, damaged);
             clearDeclaredLength(p);
         },
         [&](const std::string&) { return "inspect failed during read at frame 40960: " + checksum; }},
        {"a WAV data chunk claiming more than the file holds",
         [&](const std::string& p) {
             writeWav(p, {16000, 1, WavSampleFormat::int16}, 16000, silence);
             std::filesystem::resize_file(p, 44 + 2 * 6000);
         },
         [](const std::string&) {
             return "inspect failed during read at frame 6000: the file ends there, before the 16000 frames its header declares";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".flac");
        c.make(path);
        const std::string expected = c.failure(path);
        const std::string failure = failureOf(path);
        EXPECT_EQ(failure.substr(0, expected.size()), expected) << failure;
    }
}

// A recording cut off by a crash never got its length into the header: it is as long as
// its blocks that decode, whatever follows them (a partial block, or zeros where the file
// system had reserved room).
TEST(Inspect, ARecordingWithoutADeclaredLengthIsReadToItsLastBlock) {
    TempDir dir;
    const FiveSecondFlac flac(dir);
    const std::string& bytes = flac.bytes;
    const auto& blocks = flac.blocks;
    ASSERT_GT(blocks.size(), 40u);
    struct Case {
        const char* name;
        std::string bytes;
        std::int64_t frames;
    };
    const Case cases[] = {
        {"cut inside a block", bytes.substr(0, blocks[30] + 500), 30 * 4096},
        {"then 8 MB of zeros", bytes.substr(0, blocks[30]) + std::string(8 << 20, '\0'), 30 * 4096},
        {"whole, then zeros", bytes + std::string(1 << 20, '\0'), 240000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".flac");
        writeBytes(path, c.bytes);
        clearDeclaredLength(path);
        const auto result = Inspect::run(path);
        EXPECT_EQ(result.frames, c.frames);
    }
}

// A declared length is where reading stops: what lies beyond (here a sparse tail of 2 GiB
// of zeros) is never searched for audio. Neither a named pipe nor a folder is opened as
// a file, so nothing waits for a writer.
TEST(Inspect, StopsAtTheDeclaredLengthAndOpensOnlyRegularFiles) {
    TempDir dir;
    const std::string tail = dir.file("tail.flac");
    writeFlac(tail, 48000, 1, 16, 144000, tone);
    std::filesystem::resize_file(tail, std::uintmax_t{2} << 30);
    EXPECT_EQ(Inspect::run(tail).frames, 144000);

    const std::string pipe = dir.file("pipe.flac"), folder = dir.file("folder.flac");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    EXPECT_EQ(failureOf(pipe), "inspect failed during open " + pipe + ": a named pipe, not a file");
    EXPECT_EQ(failureOf(folder), "inspect failed during open " + folder + ": a folder, not a file");
}
