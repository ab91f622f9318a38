#include "platform/media/FlacReader.h"
#include "platform/media/FlacWriter.h"
#include "platform/media/MediaError.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace tolvek::media {
namespace {

using tolvek::testing::readBytes;
using tolvek::testing::TempDir;
using tolvek::testing::writeBytes;

// A deterministic signal spanning the full range of `bits`, with a different tone per channel.
std::vector<std::int32_t> makeSignal(std::size_t frames, unsigned channels, unsigned bits) {
    const double peak = std::ldexp(1.0, int(bits) - 1) - 1;
    std::vector<std::int32_t> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            double x = 0.9 * std::sin(0.01 * double(i) * (c + 1)) + 0.1 * std::sin(0.37 * double(i));
            samples[i * channels + c] = static_cast<std::int32_t>(std::lround(x * peak));
        }
    }
    return samples;
}

TEST(FlacFile, RoundTripsEveryFormatExactly) {
    struct Case {
        unsigned rate, channels, bits;
        std::size_t frames;
    };
    for (const Case& c : {Case{48000, 1, 16, 100000}, Case{44100, 2, 24, 30000}, Case{16000, 1, 8, 5000}, Case{96000, 6, 16, 9000}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.channels) + " ch " + std::to_string(c.bits) + " bit");
        TempDir dir;
        std::string path = dir.file("a.flac");
        auto signal = makeSignal(c.frames, c.channels, c.bits);
        FlacWriter writer(path, {c.rate, c.channels, c.bits, 5});
        writer.write(signal.data(), c.frames / 3);
        writer.write(signal.data() + c.frames / 3 * c.channels, c.frames - c.frames / 3);
        writer.finish();

        tolvek::testing::expectFlacToolAccepts(path);
        FlacReader reader(path);
        EXPECT_EQ(reader.info().sampleRate, c.rate);
        EXPECT_EQ(reader.info().channels, c.channels);
        EXPECT_EQ(reader.info().bitsPerSample, c.bits);
        EXPECT_EQ(reader.frameCount(), c.frames);
        EXPECT_EQ(tolvek::testing::decodedSamples(path), signal);
    }
}

TEST(FlacFile, IsCreatedPrivateAndNeverOverwritesAnExistingFile) {
    TempDir dir;
    std::string path = dir.file("a.flac");
    {
        FlacWriter writer(path, {});
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    writeBytes(path, "earlier audio");
    try {
        FlacWriter writer(path, {});
        FAIL() << "an existing file was opened for writing";
    } catch (const MediaError& error) {
        EXPECT_NE(std::string(error.what()).find("could not create " + path), std::string::npos) << error.what();
    }
    EXPECT_EQ(readBytes(path), "earlier audio");
}

TEST(FlacFile, RefusedFormatLeavesNoFileBehind) {
    TempDir dir;
    std::string path = dir.file("a.flac");
    EXPECT_THROW(FlacWriter(path, {48000, 1, 64, 5}), MediaError);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FlacFile, ReaderRefusesWhatIsNotFlac) {
    TempDir dir;
    writeBytes(dir.file("a.flac"), std::string(1000, 'x'));
    EXPECT_THROW(FlacReader(dir.file("a.flac")), MediaError);
    EXPECT_THROW(FlacReader(dir.file("missing.flac")), MediaError);
}

// A recording that ends abruptly leaves a header that still says 0 samples, and may end
// inside a block: the reader counts by decoding and delivers every whole block.
TEST(FlacFile, ReadsAFileWhoseWriterNeverFinished) {
    TempDir dir;
    std::string path = dir.file("a.flac");
    auto signal = makeSignal(100000, 1, 16);
    FlacWriter writer(path, {});
    writer.write(signal.data(), signal.size());
    std::string unfinished = readBytes(path);
    writer.finish();

    for (std::size_t cut : {unfinished.size(), unfinished.size() - 700}) {
        SCOPED_TRACE(cut);
        writeBytes(dir.file("cut.flac"), unfinished.substr(0, cut));
        FlacReader reader(dir.file("cut.flac"));
        EXPECT_EQ(reader.info().totalFrames, 0u);
        std::uint64_t counted = reader.frameCount();
        EXPECT_GT(counted, 0u);
        EXPECT_LT(counted, signal.size());
        auto samples = tolvek::testing::decodedSamples(dir.file("cut.flac"));
        ASSERT_EQ(samples.size(), counted);
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), signal.begin()));
    }
}

// A disk that fills in the middle of a recording and frees again: only the blocks it
// refused are missing, the rest of the audio follows on seamlessly, and the finished file
// is sound from end to end, with a header that counts exactly what it holds.
TEST(FlacFile, AFullDiskCostsOnlyTheBlocksItRefused) {
    using tolvek::testing::SmallDisk;
    for (auto kind : SmallDisk::everyKind()) {
        SmallDisk disk(kind);
        SCOPED_TRACE(disk.kindName());
        const std::string path = disk.file("a.flac");
        std::uint32_t seed = 7;
        const auto signal = tolvek::testing::noiseSamples(48000 * 3, seed);
        FlacWriter writer(path, {});
        std::size_t offered = 0;
        int refusals = 0;
        auto feed = [&](std::size_t frames) {
            for (std::size_t end = offered + frames; offered < end; offered += 480) {
                try {
                    writer.write(signal.data() + offered, 480);
                } catch (const MediaError& error) {
                    EXPECT_NE(std::string(error.what()).find("could not write " + path + ": "), std::string::npos);
                    ++refusals;
                }
            }
        };
        feed(48000);
        EXPECT_EQ(refusals, 0);
        disk.fill({path});
        feed(48000);
        EXPECT_GT(refusals, 0) << "a full disk refuses blocks";
        disk.free();
        const int whileFull = refusals;
        feed(48000);
        EXPECT_EQ(refusals, whileFull) << "writing goes on as soon as there is room";
        ASSERT_NO_THROW(writer.finish());

        EXPECT_EQ(writer.framesHeld(), 0u);
        EXPECT_EQ(writer.framesOnDisk() + writer.framesRefused(), signal.size());
        EXPECT_GT(writer.framesRefused(), 0u);
        EXPECT_LE(writer.framesRefused(), 48000u + 2 * 4096) << "only what came while the disk was full";
        EXPECT_EQ(writer.framesRefused() % 4096, 0u) << "whole blocks";
        tolvek::testing::expectFlacToolAccepts(path);
        EXPECT_EQ(FlacReader(path).info().totalFrames, writer.framesOnDisk());

        // The file holds the signal with one run of whole blocks left out.
        const auto decoded = tolvek::testing::decodedSamples(path);
        ASSERT_EQ(decoded.size(), writer.framesOnDisk());
        std::size_t same = 0;
        while (same < decoded.size() && decoded[same] == signal[same]) ++same;
        const std::size_t gapStart = same / 4096 * 4096;
        EXPECT_GE(gapStart, 4096u * 11) << "the audio before the disk filled is all there";
        std::vector<std::int32_t> expected(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(gapStart));
        expected.insert(expected.end(), signal.begin() + static_cast<std::ptrdiff_t>(gapStart + writer.framesRefused()), signal.end());
        EXPECT_TRUE(decoded == expected);
    }
}

TEST(FlacFile, SeeksAndReadsFloatsScaledToFullScale) {
    TempDir dir;
    std::string path = dir.file("a.flac");
    auto signal = makeSignal(50000, 2, 16);
    {
        FlacWriter writer(path, {44100, 2, 16, 5});
        writer.write(signal.data(), 50000);
    }
    FlacReader reader(path);
    PcmBuffer buffer(44100, 2, 1000);
    for (std::uint64_t target : {12345ull, 0ull, 49500ull}) {
        SCOPED_TRACE(target);
        reader.seek(target);
        std::size_t n = reader.read(buffer);
        ASSERT_EQ(n, std::min<std::size_t>(1000, 50000 - target));
        for (std::size_t i = 0; i < n; ++i) {
            for (unsigned c = 0; c < 2; ++c) {
                ASSERT_FLOAT_EQ(buffer.channel(c)[i], float(signal[(target + i) * 2 + c]) / 32768.0f);
            }
        }
    }
}

// A damaged stretch in the middle costs only its own blocks: they come out silent, every
// block after them keeps its time, and the reader says where the stream stopped decoding.
TEST(FlacFile, DamagedBlocksComeOutSilentAndTheRestKeepsItsTime) {
    TempDir dir;
    const std::string path = dir.file("a.flac");
    const auto signal = makeSignal(240000, 1, 16);
    {
        FlacWriter writer(path, {48000, 1, 16, 5});
        writer.write(signal.data(), signal.size());
    }
    const std::string bytes = readBytes(path);
    const auto blocks = tolvek::testing::flacBlockHeaders(bytes);
    ASSERT_GT(blocks.size(), 40u);
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        std::size_t firstBlock, lastBlock; // the blocks it may cost
        bool silent;                       // they come out as zeros
    };
    const auto overwrite = [&](std::size_t from, std::size_t to, char byte) {
        return [&, from, to, byte](std::string& b) { std::fill(b.begin() + long(blocks[from]), b.begin() + long(blocks[to]), byte); };
    };
    const Case cases[] = {
        // The block fails its checksum; reading it can also run over the next one's header,
        // and a damaged header can cost the block after it too.
        {"a bit flipped inside a block", [&](std::string& b) { b[blocks[20] + 300] ^= 0x10; }, 20, 21, false},
        {"a block header's reserved bit set", [&](std::string& b) { b[blocks[20] + 3] ^= 0x01; }, 20, 21, false},
        // The decoder finds its way back into the stream one block after the damage at most.
        {"three blocks overwritten by zeros", overwrite(20, 23, '\0'), 20, 23, true},
        {"three blocks overwritten by other bytes", overwrite(20, 23, 'x'), 20, 23, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = bytes;
        c.damage(damaged);
        writeBytes(dir.file("damaged.flac"), damaged);
        const auto samples = tolvek::testing::decodedSamples(dir.file("damaged.flac"));
        ASSERT_EQ(samples.size(), signal.size());
        const std::size_t silentFrom = c.firstBlock * 4096, silentTo = (c.lastBlock + 1) * 4096; // frames
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (i >= silentFrom && i < silentTo) {
                if (c.silent) ASSERT_EQ(samples[i], 0) << i;
            } else {
                ASSERT_EQ(samples[i], signal[i]) << i;
            }
        }
        FlacReader reader(dir.file("damaged.flac"));
        std::vector<std::int32_t> all(signal.size());
        reader.readInterleaved(all.data(), all.size());
        ASSERT_TRUE(reader.damage().has_value());
        EXPECT_EQ(reader.damage()->frame, silentFrom);
    }
    FlacReader sound(path);
    std::vector<std::int32_t> all(signal.size());
    EXPECT_EQ(sound.readInterleaved(all.data(), all.size()), signal.size());
    EXPECT_FALSE(sound.damage().has_value());
}

// Bytes that do not start as a FLAC stream are refused at once, however long: 2 GiB of
// zeros take no longer than a few bytes of text. A stream whose length the header does not
// give is read to its end through a long tail of zeros without searching it byte by byte.
TEST(FlacFile, NeverSearchesLongRunsOfZerosForAudio) {
    TempDir dir;
    const std::string zeros = dir.file("zeros.flac");
    writeBytes(zeros, "");
    std::filesystem::resize_file(zeros, std::uintmax_t{2} << 30);
    EXPECT_THROW(FlacReader{zeros}, MediaError);

    const std::string path = dir.file("a.flac");
    const auto signal = makeSignal(100000, 1, 16);
    FlacWriter writer(path, {48000, 1, 16, 5});
    writer.write(signal.data(), signal.size());
    const std::string unfinished = readBytes(path); // the header does not give the length yet
    writer.finish();
    const std::string tailed = dir.file("tailed.flac");
    writeBytes(tailed, unfinished + std::string(16 << 20, '\0'));
    FlacReader reader(tailed);
    EXPECT_EQ(reader.info().totalFrames, 0u);
    const std::uint64_t counted = reader.frameCount();
    EXPECT_GT(counted, 90000u);
    EXPECT_LE(counted, signal.size());
}

} // namespace
} // namespace tolvek::media
