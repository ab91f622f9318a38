#include "engine/InspectCommand.h"

#include "platform/media/FlacReader.h"
#include "platform/media/FlacWriter.h"
#include "platform/media/WavFile.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/platform/media/OutsideFlacFiles.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// The failure's text, or "" when the file was measured.
std::string failureOf(const std::string& path) {
    try {
        Inspect::run(path);
    } catch (const Inspect::Failure& e) {
        return e.what();
    }
    return "";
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
        // A streaming writer's placeholder for the data size: the data runs to the file's end.
        {"WAV whose data size is a placeholder 0",
         [](auto& p) {
             writeWav(p, {16000, 1, WavSampleFormat::int16}, 16000, square);
             std::string bytes = readBytes(p);
             bytes.replace(40, 4, std::string(4, '\0'));
             writeBytes(p, bytes);
         },
         16000, 1, 16, 16000, 0, 0},
        {"WAV that sox wrote into a pipe, its data size a placeholder",
         [](auto& p) {
             writeWav(p + ".source", {16000, 1, WavSampleFormat::int16}, 16000, square);
             const std::string raw = tolvek::testing::runTool("sox", {p + ".source", "-t", "raw", "-"});
             writeBytes(p, tolvek::testing::runTool(
                               "sox",
                               {"-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-", "-t", "wav", "-c", "2", "-"},
                               raw));
         },
         16000, 2, 16, 16000, 0, 0},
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

// An open that fails names the file once, with the cause alone after it.
TEST(Inspect, AnOpenThatFailsNamesTheFileOnceAndTheCause) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::string cause;
    };
    const Case cases[] = {
        {"text", "not audio at all", "not a FLAC or WAV audio file"},
        {"a FLAC marker, then no stream", "fLaC" + std::string(300, 'x'), "not a FLAC file"},
        {"a RIFF header cut short", std::string("RIFF\x10\0\0\0WAVE", 12), "no format chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        writeBytes(path, c.bytes);
        EXPECT_EQ(failureOf(path), "inspect failed during open " + path + ": " + c.cause);
    }
    EXPECT_EQ(failureOf(dir.file("missing.flac")),
              "inspect failed during open " + dir.file("missing.flac") + ": No such file or directory");
}

// A header whose rate no read buffer can hold says so, beside the fixed text.
TEST(Inspect, AnAbsurdRateIsNamed) {
    TempDir dir;
    const std::string path = dir.file("fast.wav");
    writeWav(path, {16000, 1, WavSampleFormat::int16}, 100, silence);
    std::string bytes = readBytes(path);
    bytes.replace(24, 4, std::string(4, '\xFF')); // the rate: 4294967295 Hz
    writeBytes(path, bytes);
    EXPECT_EQ(failureOf(path), "cannot allocate a read buffer for " + path +
                                   ": its header gives a sample rate of 4294967295 Hz, and one second of it is more than a read "
                                   "buffer of 67108864 samples holds");
}

// The table of files the usual encoders write: each measures as the reference decoder
// decodes it.
TEST(Inspect, MeasuresWhatOutsideEncodersWriteAsTheReferenceDecoderDecodesIt) {
    TempDir dir;
    for (const auto& file : tolvek::testing::makeOutsideFlacFiles(dir, tolvek::testing::makeOutsideSourceWav(dir))) {
        SCOPED_TRACE(file.name);
        const auto reference = tolvek::testing::referenceSamples(dir, file.path);
        float peak = 0;
        double sumOfSquares = 0;
        for (std::int32_t sample : reference) {
            const float x = static_cast<float>(sample) / 32768.0f;
            peak = std::max(peak, std::fabs(x));
            sumOfSquares += static_cast<double>(x) * static_cast<double>(x);
        }
        const auto result = Inspect::run(file.path);
        EXPECT_EQ(result.frames, static_cast<std::int64_t>(reference.size()));
        EXPECT_EQ(result.sampleRate, 48000);
        EXPECT_EQ(result.channels, 1);
        EXPECT_EQ(result.bitDepth, 16);
        EXPECT_NEAR(result.peakDbfs, 20 * std::log10(static_cast<double>(peak)), 1e-9);
        EXPECT_NEAR(result.rmsDbfs, 20 * std::log10(std::sqrt(sumOfSquares / static_cast<double>(reference.size()))), 1e-9);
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
        return "inspect failed during read at frame " + std::to_string(tolvek::testing::decodableFrames(path)) + ": " + path;
    };
    // A flipped bit in a block's audio fails its checksum, or throws the block's end off.
    const auto damagedAt = [](const std::string& frame) {
        return [frame](const std::string& path) {
            return "inspect failed during read at frame " + frame + ": " + path + " is damaged there: ";
        };
    };
    // A copy with a bit flipped in one block, with or without its declared length.
    const auto flipped = [&](std::size_t block, bool declared) {
        return [&, block, declared](const std::string& p) {
            std::string damaged = bytes;
            damaged[blocks[block] + 200] ^= 0x10;
            writeBytes(p, damaged);
            if (!declared) clearDeclaredLength(p);
        };
    };
    const Case cases[] = {
        {"cut inside a block", [&](const std::string& p) { writeBytes(p, bytes.substr(0, blocks[20] + 100)); }, endsAt},
        {"cut between blocks", [&](const std::string& p) { writeBytes(p, bytes.substr(0, blocks[20])); },
         [](const std::string& path) {
             return "inspect failed during read at frame 81920: " + path + " ends there, before the 240000 frames its header declares";
         }},
        // The decoder hands a block failing its checksum on as silence, so the count alone
        // would not tell.
        {"a damaged block in the middle", flipped(10, true), damagedAt("40960")},
        {"a damaged block in the middle, without a declared length", flipped(10, false), damagedAt("40960")},
        // A damaged first block costs its own frames too, at the start.
        {"a damaged first block", flipped(0, true), damagedAt("0")},
        // A float sample that is no number, or an infinite one, has no level: it is damage.
        {"a float WAV holding an infinite sample",
         [&](const std::string& p) {
             writeWav(p, {48000, 1, WavSampleFormat::float32}, 4800,
                      [](std::size_t i, unsigned) { return i == 1000 ? INFINITY : 0.5f; });
         },
         damagedAt("1000")},
        {"a float WAV holding a sample that is no number",
         [&](const std::string& p) {
             writeWav(p, {48000, 2, WavSampleFormat::float32}, 4800,
                      [](std::size_t i, unsigned c) { return i == 3000 && c == 1 ? NAN : 0.5f; });
         },
         damagedAt("3000")},
        // ffmpeg keeps a gain that overflows a float in a 64-bit float track: the value is
        // finite, but past what a 32-bit sample holds, and the refusal says so.
        {"ffmpeg's 64-bit float WAV past the 32-bit float range",
         [&](const std::string& p) {
             tolvek::testing::runTool("ffmpeg",
                                      {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:d=1", "-af",
                                       "aformat=sample_fmts=dbl,volume=1e45:precision=double", "-c:a", "pcm_f64le", "-f", "wav", p});
         },
         [&](const std::string& path) { return damagedAt("1")(path) + "a sample too large for 32-bit float audio"; }},
        {"a WAV data chunk claiming more than the file holds",
         [&](const std::string& p) {
             writeWav(p, {16000, 1, WavSampleFormat::int16}, 16000, silence);
             std::filesystem::resize_file(p, 44 + 2 * 6000);
         },
         [](const std::string& path) {
             return "inspect failed during read at frame 6000: " + path + " ends there, before the 16000 frames its header declares";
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

    const std::string socketPath = dir.file("socket.flac");
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(failureOf(socketPath), "inspect failed during open " + socketPath + ": a socket, not a file");
    ::close(listening);
}
