/*
 * Checks that the in-memory and the disk-backed sample sources copy windows of audio alike, and
 * that the factory turns a WAV file into a mapped temporary file of raw samples. Tests that touch
 * files create a TemporaryFolder first, because the factory must see the changed $TMPDIR when it
 * runs. Inputs from writeWav land in the same folder, and sampleFiles() tells the factory's output
 * from them by its name prefix.
 */
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/AudioSourceError.h"
#include "speech/Shared/AudioSourceFactory.h"

#include "platform/media/WavFile.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace kelvane;
namespace fs = std::filesystem;

namespace {

// Points $TMPDIR at a fresh folder for one test, so the temporary sample files can be seen.
class TemporaryFolder {
public:
    TemporaryFolder() {
        // The value is copied before setenv, which may invalidate the pointer getenv returned. An
        // unset variable leaves saved_ without a value.
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~TemporaryFolder() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    const tolvek::testing::TempDir& dir() const { return dir_; }
    std::vector<fs::path> sampleFiles() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            if (entry.path().filename().string().starts_with("kelvane-streaming-")) found.push_back(entry.path());
        return found;
    }

private:
    tolvek::testing::TempDir dir_;
    std::optional<std::string> saved_;
};

// The writer counts frames, not floats: 96000 interleaved stereo values are 48000 frames. channels
// must not be zero, and an empty vector gives a file with no frames.
void writeWav(const std::string& path, unsigned rate, unsigned channels, const std::vector<float>& interleaved) {
    tolvek::media::WavWriter writer(path, {rate, channels, tolvek::media::WavSampleFormat::float32});
    writer.write(interleaved.data(), interleaved.size() / channels);
    writer.finish();
}

// Dividing by a power of two keeps these values exact in a float, so tests can compare with plain
// equality.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(i) / 128.0f;
    return out;
}

} // namespace

TEST(AudioSampleSource, CopyWindowsOfBothKinds) {
    TemporaryFolder tmp;
    const std::vector<float> hundred = ramp(100);
    writeWav(tmp.dir().file("ramp.wav"), 16000, 1, hundred);
    auto [disk, seconds] = AudioSourceFactory().makeDiskBackedSource(tmp.dir().file("ramp.wav"), 16000);
    EXPECT_GE(seconds, 0.0);
    const ArrayAudioSampleSource array(hundred);

    struct Case {
        std::int64_t offset, count;
        int firstSample; // sample landing at destination 0, -1 for none
        int copied;
    };
    // The window is cut to the samples that exist: {95, 10} gets only 95 to 99, so five. A
    // negative offset counts as 0 without shortening the count, so {-5, 10} yields samples 0 to 9.
    // An offset at the end copies nothing.
    const Case cases[] = {
        {0, 10, 0, 10}, {95, 10, 95, 5}, {-5, 10, 0, 10}, {100, 10, -1, 0}, {10, 0, -1, 0}, {10, -3, -1, 0},
    };
    for (const AudioSampleSource* source :
         {static_cast<const AudioSampleSource*>(&array), static_cast<const AudioSampleSource*>(&disk)}) {
        ASSERT_EQ(source->sampleCount(), 100);
        for (const auto& c : cases) {
            // No ramp value is -7, and 12 slots exceed the largest count of 10, so a write past
            // the window shows up.
            std::vector<float> destination(12, -7.0f);
            source->copySamples(destination.data(), c.offset, c.count);
            for (int i = 0; i < 12; ++i) {
                const float expected = i < c.copied ? hundred[c.firstSample + i] : -7.0f;
                EXPECT_EQ(destination[i], expected) << "offset " << c.offset << " count " << c.count << " at " << i;
            }
        }
    }
    disk.cleanup();
}

TEST(AudioSourceFactory, ConvertsIntoAPrivateTemporaryFileUntilCleanup) {
    TemporaryFolder tmp;
    // One second of 48 kHz stereo: a 200 Hz tone on the left, silence on the right.
    std::vector<float> stereo(2 * 48000);
    for (std::size_t i = 0; i < 48000; ++i) stereo[2 * i] = 0.5f * std::sin(2 * M_PI * 200.0 * i / 48000.0);
    writeWav(tmp.dir().file("stereo.wav"), 48000, 2, stereo);

    auto [source, seconds] = AudioSourceFactory().makeDiskBackedSource(tmp.dir().file("stereo.wav"), 16000);
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 16000.0, 2.0);
    std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
    source.copySamples(samples.data(), 0, source.sampleCount());
    // The expected peak is the left channel's own 0.5; averaging with the silent right would give
    // 0.25. A period is 80 samples and 997 is 12 periods plus 37, so the checks fall on differing
    // phases.
    for (std::size_t i = 2000; i < 14000; i += 997) EXPECT_NEAR(samples[i], 0.5 * std::sin(2 * M_PI * 200.0 * i / 16000.0), 2e-3) << i;

    const auto files = tmp.sampleFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].string(), source.fileURL());
    EXPECT_TRUE(
        std::regex_match(files[0].filename().string(),
                         std::regex("kelvane-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.raw")));
    struct stat info {};
    ASSERT_EQ(::stat(source.fileURL().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<std::int64_t>(info.st_size), source.sampleCount() * 4);

    source.cleanup();
    EXPECT_TRUE(tmp.sampleFiles().empty());
    source.cleanup(); // already gone: nothing happens
    // The mapping outlives the file.
    float first = 1;
    source.copySamples(&first, 0, 1);
    EXPECT_EQ(first, samples[0]);
}

TEST(AudioSourceFactory, MonoAtTheTargetRateAndEmptyFilesStillUseTheTemporaryFile) {
    TemporaryFolder tmp;
    const auto samples = ramp(5000);
    writeWav(tmp.dir().file("mono.wav"), 16000, 1, samples);
    auto [mono, seconds] = AudioSourceFactory().makeDiskBackedSource(tmp.dir().file("mono.wav"), 16000);
    std::vector<float> back(5000);
    mono.copySamples(back.data(), 0, 5000);
    // Values up to 4999 / 128, about 39, come back unchanged, so nothing clips them.
    EXPECT_EQ(back, samples);
    EXPECT_EQ(tmp.sampleFiles().size(), 1u);
    mono.cleanup();

    writeWav(tmp.dir().file("empty.wav"), 44100, 2, {});
    auto [empty, emptySeconds] = AudioSourceFactory().makeDiskBackedSource(tmp.dir().file("empty.wav"), 16000);
    EXPECT_EQ(empty.sampleCount(), 0);
    ASSERT_EQ(tmp.sampleFiles().size(), 1u);
    EXPECT_EQ(fs::file_size(tmp.sampleFiles()[0]), 0u);
    empty.cleanup();
}

TEST(AudioSourceFactory, FailuresReportProcessingFailedAndLeaveNoFileBehind) {
    TemporaryFolder tmp;
    try {
        AudioSourceFactory().makeDiskBackedSource(tmp.dir().file("missing.flac"), 16000);
        FAIL();
    } catch (const AudioSourceError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("Processing failed: Streaming audio source creation failed: "))
            << error.what();
    }

    // A write that fails halfway (the file-size limit) fails the whole source; the
    // half-written temporary file is removed.
    writeWav(tmp.dir().file("long.wav"), 16000, 1, ramp(200000));
    // Passing the limit raises SIGXFSZ, which would end the process by default; ignored, it lets
    // the write fail with an error instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit drops, so the process may raise it again. The samples need 200000 × 4 =
    // 800000 bytes, so writing stops partway.
    small.rlim_cur = 100000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // If nothing is thrown this stays empty and the prefix check fails.
    std::string message;
    try {
        AudioSourceFactory().makeDiskBackedSource(tmp.dir().file("long.wav"), 16000);
    } catch (const AudioSourceError& error) {
        message = error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The handler returns after the limit, so no write in between can meet the limit with the
    // default action in force.
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(message.starts_with("Processing failed: Streaming audio source creation failed: ")) << message;
    EXPECT_TRUE(tmp.sampleFiles().empty());

    try {
        AudioSourceFactory().makeDiskBackedSource(tmp.dir().file("long.wav"), 0);
        FAIL();
    } catch (const AudioSourceError& error) {
        EXPECT_EQ(error.message(), "Unsupported audio format 1 ch, 16000 Hz, Float32, deinterleaved; failed to create converter");
    }
}

TEST(AudioSourceFactory, OutputBlockSizes) {
    // The values agree with 16384 × output rate / input rate, rounded up, and a floor of 1024:
    // 16384 / 3 gives 5462, 16384 × 2 gives 32768, and 16384 / 24 would give only 683.
    EXPECT_EQ(AudioSourceFactory::outputBlockFrames(48000, 16000), 5462u);
    EXPECT_EQ(AudioSourceFactory::outputBlockFrames(8000, 16000), 32768u);
    EXPECT_EQ(AudioSourceFactory::outputBlockFrames(384000, 16000), 1024u);
}
