#include "speech/Shared/AudioWAV.h"

#include "tests/platform/media/OutsideFlacFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <sys/mman.h>

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) { return static_cast<std::int16_t>(b[at] | b[at + 1] << 8); }

constexpr float kInf = std::numeric_limits<float>::infinity();

} // namespace

TEST(AudioWAV, HeaderBytes) {
    const auto bytes = kelvane::AudioWAV::data({}, 24000, false);
    const std::vector<std::uint8_t> expected = {'R',  'I',  'F', 'F', 36,  0,   0,   0,   'W', 'A', 'V',  'E',  'f', 'm',
                                                't',  ' ',  16,  0,   0,   0,   1,   0,   1,   0,   0xC0, 0x5D, 0,   0, // 24000
                                                0x80, 0xBB, 0,   0, // 48000 bytes a second
                                                2,    0,    16,  0,   'd', 'a', 't', 'a', 0,   0,   0,    0};
    EXPECT_EQ(bytes, expected);

    const std::vector<float> three = {0, 0.5f, -1};
    const auto withData = kelvane::AudioWAV::data(three, 16000, false);
    ASSERT_EQ(withData.size(), 50u);
    EXPECT_EQ(u32(withData, 4), 42u);
    EXPECT_EQ(u32(withData, 40), 6u);
}

TEST(AudioWAV, SampleEncoding) {
    struct Case {
        std::vector<float> in;
        bool normalize;
        std::vector<std::int16_t> out;
    };
    const Case cases[] = {
        {{0.5f, 1.0f, 1.5f, -1.5f, -1.0f}, false, {16383, 32767, 32767, -32767, -32767}},
        {{NAN, 0.25f, -NAN}, false, {0, 8191, 0}}, // NaN has no level: silence, not a full-scale click
        {{kInf, -kInf, 0.5f}, false, {32767, -32767, 16383}},
        {{0.25f, -0.125f, 0.0f}, true, {32767, -16383, 0}}, // loudest becomes full scale
        {{0.0f, 0.0f}, true, {0, 0}},
        {{0.0f, -0.0f, NAN}, true, {0, 0, 0}},
        // The peak is that of the finite samples: an infinite one saturates with its sign and
        // leaves the rest audible, a NaN changes nothing.
        {{0.25f, -kInf, -0.125f, kInf, NAN}, true, {32767, -32767, -16383, 32767, 0}},
        {{NAN, 0.5f, NAN}, true, {0, 32767, 0}},
        // Tiny peaks, subnormal ones included, still reach full scale.
        {{1e-30f, -5e-31f}, true, {32767, -16383}},
        {{std::numeric_limits<float>::denorm_min(), 0.0f}, true, {32767, 0}},
        {{std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}, false, {32767, -32767}},
    };
    for (const auto& c : cases) {
        const auto bytes = kelvane::AudioWAV::data(c.in, 16000, c.normalize);
        ASSERT_EQ(bytes.size(), 44 + 2 * c.out.size());
        for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(s16(bytes, 44 + 2 * i), c.out[i]) << i;
    }
}

// The header states the rate whole and the byte rate as that rate times the 2-byte frame,
// so the three fields agree; a rate the fields cannot hold is refused, never wrapped.
TEST(AudioWAV, RatesTheHeaderCanHoldAndOnesItRefuses) {
    const struct {
        double rate;
        std::uint32_t field;
    } held[] = {{8000, 8000},
                {16000, 16000},
                {22050, 22050},
                {24000, 24000},
                {44100, 44100},
                {48000, 48000},
                {22050.75, 22050},
                {1, 1},
                {1.5, 1},
                {2147483647.0, 2147483647u},
                {2147483647.9, 2147483647u}};
    for (const auto& c : held) {
        SCOPED_TRACE(c.rate);
        const auto bytes = kelvane::AudioWAV::data(std::vector<float>{0.5f}, c.rate, false);
        EXPECT_EQ(u32(bytes, 24), c.field);
        EXPECT_EQ(u32(bytes, 28), c.field * 2);
    }
    for (double rate : {0.0, 0.5, -1.0, -24000.0, 2147483648.0, 4294967296.0, 1e300, std::nan(""),
                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(rate);
        EXPECT_THROW(kelvane::AudioWAV::data(std::vector<float>{0.5f}, rate, false), std::invalid_argument);
    }
}

// Past what the 32-bit sizes count (36 + 2 × samples), the samples are refused before any is
// read, rather than written under sizes that wrapped around. The samples are a mapping of
// the zero page, so none of the gigabytes is ever made.
TEST(AudioWAV, MoreSamplesThanTheSizesCountAreRefused) {
    constexpr std::size_t firstRefused = (0xFFFFFFFFull - 36) / 2 + 1;
    for (std::size_t count : {firstRefused, std::size_t{1} << 31, (std::size_t{1} << 32) + 3}) {
        SCOPED_TRACE(count);
        const std::size_t bytes = count * sizeof(float);
        void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        const std::span<const float> samples(static_cast<const float*>(mapped), count);
        EXPECT_THROW(kelvane::AudioWAV::data(samples, 24000, true), std::length_error);
        ::munmap(mapped, bytes);
    }
}

// What sox, ffmpeg and Python's wave module make of the bytes: the rate, the count and every
// sample as written, for no samples, one, odd counts and the callers' rates.
TEST(AudioWAV, OutsideToolsReadTheSamplesWritten) {
    using tolvek::testing::runTool;
    tolvek::testing::TempDir dir;
    const struct {
        double rate;
        std::size_t count;
    } cases[] = {{24000, 0}, {24000, 1}, {8000, 7}, {16000, 1601}, {22050, 3}, {44100, 441}, {48000, 4801}, {22050.5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.count) + " samples");
        std::vector<float> samples(c.count);
        for (std::size_t i = 0; i < c.count; ++i) samples[i] = std::sin(0.05f * static_cast<float>(i)) * 0.8f;
        if (c.count > 2) samples[1] = NAN, samples[2] = -kInf;
        const auto bytes = kelvane::AudioWAV::data(samples, c.rate, false);
        const std::string path = dir.file("out.wav");
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const std::vector<std::uint8_t> samplesBytes(bytes.begin() + 44, bytes.end());

        const auto wholeRate = std::to_string(static_cast<unsigned>(c.rate));
        EXPECT_EQ(runTool("sox", {"--i", "-r", path}), wholeRate + "\n");
        EXPECT_EQ(runTool("sox", {"--i", "-s", path}), std::to_string(c.count) + "\n");
        const std::string raw = runTool("sox", {"-V1", path, "-t", "s16", "-"});
        EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), samplesBytes);
        const std::string viaFfmpeg = runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", path, "-f", "s16le", "-"});
        EXPECT_EQ(std::vector<std::uint8_t>(viaFfmpeg.begin(), viaFfmpeg.end()), samplesBytes);
        const std::string python = runTool("python3", {"-c",
                                                       "import sys, wave\n"
                                                       "w = wave.open(sys.argv[1])\n"
                                                       "print(w.getframerate(), w.getnframes(), w.readframes(w.getnframes()).hex())",
                                                       path});
        std::string hex;
        for (std::uint8_t b : samplesBytes) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        EXPECT_EQ(python, wholeRate + " " + std::to_string(c.count) + " " + hex + "\n");
        if (c.count > 2) {
            EXPECT_EQ(s16(bytes, 44 + 2), 0);
            EXPECT_EQ(s16(bytes, 44 + 4), -32767);
        }
    }
}
