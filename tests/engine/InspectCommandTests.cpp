#include "engine/InspectCommand.h"

#include "platform/media/FlacWriter.h"
#include "platform/media/WavFile.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <vector>

using namespace tolvek::engine;
using tolvek::media::FlacWriter;
using tolvek::media::WavFormat;
using tolvek::media::WavSampleFormat;
using tolvek::media::WavWriter;
using tolvek::testing::TempDir;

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
