#include "platform/media/FlacReader.h"
#include "platform/media/FlacWriter.h"
#include "platform/media/MediaError.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/platform/media/OutsideFlacFiles.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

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

// A 48 kHz mono 16-bit FLAC file of `signal`, as our writer makes it.
void writeFlac(const std::string& path, const std::vector<std::int32_t>& signal) {
    FlacWriter writer(path, {48000, 1, 16, 5});
    writer.write(signal.data(), signal.size());
    writer.finish();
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
        // Lost first blocks take their time with them too: no block before them gives the
        // decoder the position to stand silence in for.
        {"the first block fails its checksum", [&](std::string& b) { b[blocks[0] + 300] ^= 0x10; }, 0, 0, true},
        {"the first three blocks overwritten by other bytes", overwrite(0, 3, 'x'), 0, 2, true},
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
                if (c.silent) {
                    ASSERT_EQ(samples[i], 0) << i;
                }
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

// Every FLAC file the usual encoders write decodes exactly as the reference decoder decodes
// it, whatever metadata stands before the audio (padding, pictures, application blocks and
// cue sheets full of zeros, an ID3v2 tag) and whatever block size the stream has; its
// length is known without decoding where the header gives it, and a seek lands exactly.
TEST(FlacFile, ReadsWhatOutsideEncodersWriteExactly) {
    TempDir dir;
    auto files = tolvek::testing::makeOutsideFlacFiles(dir, tolvek::testing::makeOutsideSourceWav(dir));
    // Another layout: stereo, 24 bits, 44.1 kHz.
    const std::string stereo = tolvek::testing::makeOutsideSourceWav(dir, "stereo.wav", 44100, 2, 24);
    files.push_back({"flac -8, stereo 24-bit", dir.file("stereo8.flac")});
    tolvek::testing::runTool("flac", {"-s", "-f", "-8", "-o", files.back().path, stereo});
    files.push_back({"ffmpeg, stereo 24-bit", dir.file("stereo-ffmpeg.flac")});
    tolvek::testing::runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", stereo, "-c:a", "flac", files.back().path});

    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        tolvek::testing::expectFlacToolAccepts(file.path);
        const bool isStereo = file.name.find("stereo") != std::string::npos;
        const unsigned channels = isStereo ? 2 : 1;
        const auto reference = tolvek::testing::referenceSamples(dir, file.path, isStereo ? 24 : 16);
        const std::uint64_t frames = reference.size() / channels;
        ASSERT_EQ(frames, isStereo ? 242550u : 264000u);

        FlacReader reader(file.path);
        EXPECT_EQ(reader.info().sampleRate, isStereo ? 44100u : 48000u);
        EXPECT_EQ(reader.info().channels, channels);
        EXPECT_EQ(reader.info().bitsPerSample, isStereo ? 24u : 16u);
        EXPECT_EQ(reader.frameCount(), frames);
        EXPECT_EQ(reader.decodableFrameCount(), frames);
        std::vector<std::int32_t> samples(reference.size() + 4096 * channels);
        EXPECT_EQ(reader.readInterleaved(samples.data(), frames + 4096), frames);
        samples.resize(reference.size());
        EXPECT_TRUE(samples == reference) << "the decoded samples differ from the reference decoder's";
        EXPECT_FALSE(reader.damage().has_value()) << reader.damage()->what;

        for (std::uint64_t target : {std::uint64_t{100003}, std::uint64_t{0}, frames - 10}) {
            SCOPED_TRACE(target);
            reader.seek(target);
            std::vector<std::int32_t> piece(1000 * channels);
            const std::size_t n = reader.readInterleaved(piece.data(), 1000);
            ASSERT_EQ(n, std::min<std::uint64_t>(1000, frames - target));
            EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + static_cast<long>(n * channels),
                                   reference.begin() + static_cast<long>(target * channels)));
        }
    }
}

// A stream whose header declares no length (encoded from a pipe into a pipe, or a recording
// whose writer never finished) is searched for a seek's target as one that declares it: the
// blocks before the target are not decoded, so damage among them is neither met nor
// reported, and the samples from the target on are exact; the end of the stream, where no
// frame is left to read, is reached the same way, with or without a length. Walking there
// from the start would decode up to the whole file at every seek of a long recording.
TEST(FlacFile, SeeksStraightToTheTargetWhereTheHeaderDeclaresNoLength) {
    TempDir dir;
    const std::string source = tolvek::testing::makeOutsideSourceWav(dir);
    const std::string raw = tolvek::testing::runTool("sox", {source, "-t", "raw", "-"});
    const auto signal = makeSignal(264000, 1, 16);
    std::string unfinished;
    {
        FlacWriter writer(dir.file("recording.flac"), {});
        writer.write(signal.data(), signal.size());
        unfinished = readBytes(dir.file("recording.flac"));
    }
    tolvek::testing::runTool("flac", {"-s", "-f", "-o", dir.file("plain.flac"), source});
    struct Case {
        const char* name;
        std::string bytes;
        bool declaresLength;
    };
    const Case cases[] = {
        {"flac", readBytes(dir.file("plain.flac")), true},
        {"flac from a pipe into a pipe",
         tolvek::testing::runTool("flac",
                                  {"-s", "-c", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=1", "--bps=16",
                                   "--sample-rate=48000", "-"},
                                  raw),
         false},
        {"ffmpeg into a pipe",
         tolvek::testing::runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", source, "-c:a", "flac", "-f", "flac", "-"}),
         false},
        {"our recording, unfinished", unfinished, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("sound.flac"), c.bytes);
        const auto reference = tolvek::testing::referenceSamples(dir, dir.file("sound.flac"));
        ASSERT_GT(reference.size(), 200000u);
        // The third block damaged: it fails its checksum.
        std::string damaged = c.bytes;
        const auto blocks = tolvek::testing::flacBlockHeaders(damaged);
        ASSERT_GT(blocks.size(), 10u);
        for (std::size_t i = blocks[2] + 20; i < blocks[2] + 60; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
        writeBytes(dir.file("damaged.flac"), damaged);

        FlacReader reader(dir.file("damaged.flac"));
        EXPECT_EQ(reader.info().totalFrames == 0, !c.declaresLength);
        for (std::uint64_t target : {std::uint64_t{150001}, std::uint64_t{100000}, reference.size() - 10, reference.size()}) {
            SCOPED_TRACE(target);
            reader.seek(target);
            std::vector<std::int32_t> piece(1000);
            const std::size_t n = reader.readInterleaved(piece.data(), 1000);
            ASSERT_EQ(n, std::min<std::uint64_t>(1000, reference.size() - target));
            EXPECT_TRUE(
                std::equal(piece.begin(), piece.begin() + static_cast<long>(n), reference.begin() + static_cast<long>(target)));
            EXPECT_FALSE(reader.damage().has_value()) << "decoded from the start: " << reader.damage()->what;
        }
        // Read from the start, the damage is there, as silence in its place.
        reader.seek(0);
        std::vector<std::int32_t> all(reference.size() + 4096);
        EXPECT_EQ(reader.readInterleaved(all.data(), all.size()), reference.size());
        EXPECT_TRUE(reader.damage().has_value());
    }
}

// The stream header's smallest and largest block sizes in bytes are a hint the decoder does
// not need: wrong ones change nothing that decodes. Blocks stored verbatim hold long runs of
// zeros where the audio is digital silence.
TEST(FlacFile, AWrongLargestBlockSizeInTheHeaderChangesNothing) {
    TempDir dir;
    const std::string source = tolvek::testing::makeOutsideSourceWav(dir);
    const std::string path = dir.file("verbatim.flac");
    tolvek::testing::runTool("flac", {"-s", "-f", "--no-padding", "--no-seektable", "--disable-constant-subframes",
                                      "--disable-fixed-subframes", "-l", "0", "-o", path, source});
    const auto reference = tolvek::testing::referenceSamples(dir, path);
    std::string bytes = readBytes(path);
    // The stream information's body starts at byte 8: two 16-bit block sizes in frames, then
    // the two 24-bit sizes in bytes.
    for (std::size_t i = 8 + 4; i < 8 + 10; ++i) bytes[i] = 0;
    bytes[8 + 6] = 1;
    bytes[8 + 9] = 16;
    writeBytes(path, bytes);
    tolvek::testing::expectFlacToolAccepts(path);
    FlacReader reader(path);
    EXPECT_TRUE(tolvek::testing::decodedSamples(path) == reference);
    std::vector<std::int32_t> all(reference.size());
    reader.readInterleaved(all.data(), all.size());
    EXPECT_FALSE(reader.damage().has_value());
}

// A tag of zeros before the stream is the stream's own structure too: reading from the start
// again (as counting frames of a stream that does not declare them does) finds the stream.
TEST(FlacFile, RewindsAStreamAfterAnId3TagOfZeros) {
    TempDir dir;
    const auto signal = makeSignal(50000, 1, 16);
    const std::string plain = dir.file("plain.flac"), tagged = dir.file("tagged.flac");
    writeFlac(plain, signal);
    std::string bytes = readBytes(plain);
    for (int i = 0; i < 5; ++i) bytes[8 + 13 + i] = static_cast<char>(i == 0 ? bytes[8 + 13] & 0xF0 : 0); // no declared length
    writeBytes(tagged, tolvek::testing::id3Tag(64 * 1024) + bytes);
    FlacReader reader(tagged);
    EXPECT_EQ(reader.info().totalFrames, 0u);
    EXPECT_EQ(reader.frameCount(), signal.size());
    std::vector<std::int32_t> all(signal.size());
    EXPECT_EQ(reader.readInterleaved(all.data(), all.size()), signal.size());
    EXPECT_TRUE(all == signal);
    reader.seek(0);
    EXPECT_EQ(reader.readInterleaved(all.data(), all.size()), signal.size());
    EXPECT_TRUE(all == signal);
}

// Taggers put an ID3v2.4 tag with a footer before a stream, or a second tag before the
// first: the reference decoder stops at both, ffmpeg reads through them, and so does the
// reader, rewinding and seeking within the stream after them.
TEST(FlacFile, ReadsTheStreamAfterEveryTagBeforeIt) {
    TempDir dir;
    const std::string plain = dir.file("plain.flac");
    tolvek::testing::runTool("flac", {"-s", "-f", "-o", plain, tolvek::testing::makeOutsideSourceWav(dir)});
    const auto reference = tolvek::testing::referenceSamples(dir, plain);
    const std::string footer = tolvek::testing::id3TagWithFooter("Weekly meeting");
    const std::pair<const char*, std::string> cases[] = {
        {"an ID3v2.4 tag with a footer", footer},
        {"a tag of 4 KB, then a tag with a footer", tolvek::testing::id3Tag(4096) + footer},
        {"two tags of zeros", tolvek::testing::id3Tag(100) + tolvek::testing::id3Tag(5000)},
    };
    for (const auto& [name, tags] : cases) {
        SCOPED_TRACE(name);
        const std::string tagged = dir.file("tagged.flac");
        writeBytes(tagged, tags + readBytes(plain));
        const std::string decoded =
            tolvek::testing::runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-i", tagged, "-f", "s16le", "-"});
        ASSERT_EQ(decoded.size(), reference.size() * 2) << "ffmpeg does not read the tagged file whole";

        FlacReader reader(tagged);
        EXPECT_EQ(reader.frameCount(), reference.size());
        EXPECT_EQ(reader.decodableFrameCount(), reference.size());
        std::vector<std::int32_t> all(reference.size() + 10);
        EXPECT_EQ(reader.readInterleaved(all.data(), all.size()), reference.size());
        all.resize(reference.size());
        EXPECT_TRUE(all == reference);
        EXPECT_FALSE(reader.damage().has_value());
        for (std::uint64_t target : {std::uint64_t{100003}, std::uint64_t{0}}) {
            reader.seek(target);
            std::vector<std::int32_t> piece(1000);
            ASSERT_EQ(reader.readInterleaved(piece.data(), piece.size()), piece.size());
            EXPECT_TRUE(std::equal(piece.begin(), piece.end(), reference.begin() + static_cast<long>(target)));
        }
    }
}

// A descriptor opened by someone else is read, whatever now stands under the file's name.
TEST(FlacFile, ReadsTheFileItIsHanded) {
    TempDir dir;
    const auto signal = makeSignal(20000, 1, 16);
    const std::string path = dir.file("a.flac");
    writeFlac(path, signal);
    std::string reason;
    io::FileDescriptor file(io::openRegularFile(path, reason));
    ASSERT_TRUE(file) << reason;
    writeBytes(dir.file("text"), "no longer audio");
    std::filesystem::rename(dir.file("text"), path);
    FlacReader reader(std::move(file), path);
    std::vector<std::int32_t> all(signal.size());
    EXPECT_EQ(reader.readInterleaved(all.data(), all.size()), signal.size());
    EXPECT_TRUE(all == signal);

    io::FileDescriptor text(io::openRegularFile(path, reason));
    try {
        FlacReader refused(std::move(text), path);
        ADD_FAILURE() << "read text as FLAC";
    } catch (const MediaError& error) {
        EXPECT_EQ(std::string(error.what()), "could not read " + path + ": not a FLAC file");
        EXPECT_EQ(error.cause(), "not a FLAC file");
    }
}

// A header declaring more than the file holds (a file cut short, or a writer's error) is
// not the length that plays: the last block that decodes is, found from the file's tail.
TEST(FlacFile, TheDecodableLengthEndsWithTheLastBlockThatDecodes) {
    TempDir dir;
    const auto signal = makeSignal(240000, 1, 16);
    const std::string path = dir.file("a.flac");
    writeFlac(path, signal);
    const std::string bytes = readBytes(path);
    const auto blocks = tolvek::testing::flacBlockHeaders(bytes);
    ASSERT_GT(blocks.size(), 40u);
    std::string overstated = bytes;
    // The 36-bit sample count at its largest.
    overstated[8 + 13] = static_cast<char>(overstated[8 + 13] | 0x0F);
    for (int i = 1; i < 5; ++i) overstated[8 + 13 + i] = static_cast<char>(0xFF);
    // Without a count (a recording cut off by a crash) the length comes from the tail too:
    // measuring decodes none of the blocks before it, so a damaged one there is not met.
    std::string unknown = bytes;
    unknown[8 + 13] = static_cast<char>(unknown[8 + 13] & 0xF0);
    for (int i = 1; i < 5; ++i) unknown[8 + 13 + i] = '\0';
    std::string unknownDamaged = unknown;
    for (std::size_t i = blocks[20] + 20; i < blocks[20] + 60; ++i) unknownDamaged[i] = static_cast<char>(unknownDamaged[i] ^ 0x5A);
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {"whole", bytes, 240000},
        {"cut in half", bytes.substr(0, blocks[29]), 29 * 4096},
        {"cut inside a block", bytes.substr(0, blocks[29] + 1000), 29 * 4096},
        {"a header claiming 2^36 - 1 frames", overstated, 240000},
        {"cut, then 8 MB of zeros", bytes.substr(0, blocks[29]) + std::string(8 << 20, '\0'), 29 * 4096},
        {"no count", unknown, 240000},
        {"no count, cut inside a block, then zeros", unknown.substr(0, blocks[29] + 1000) + std::string(1 << 20, '\0'), 29 * 4096},
        {"no count, a block damaged in the middle", unknownDamaged, 240000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("b.flac"), c.bytes);
        FlacReader reader(dir.file("b.flac"));
        std::vector<std::int32_t> first(1000);
        ASSERT_EQ(reader.readInterleaved(first.data(), 1000), 1000u);
        EXPECT_EQ(reader.decodableFrameCount(), c.frames);
        // The read goes on where it was.
        std::vector<std::int32_t> next(1000);
        ASSERT_EQ(reader.readInterleaved(next.data(), 1000), 1000u);
        EXPECT_TRUE(std::equal(next.begin(), next.end(), signal.begin() + 1000));
        EXPECT_FALSE(reader.damage().has_value());
    }
}

// A recording still being written grows while it is read: every read takes what decodes up
// to the end of what the file holds then, and no failure shows a decoder's state name.
TEST(FlacFile, ReadsAFileWhileItIsBeingWritten) {
    TempDir dir;
    const std::string path = dir.file("growing.flac");
    std::uint32_t seed = 11;
    const auto signal = tolvek::testing::noiseSamples(48000 * 6, seed);
    std::atomic<bool> done{false};
    FlacWriter writer(path, {48000, 1, 16, 5});
    writer.write(signal.data(), 4096);
    std::thread recorder([&] {
        for (std::size_t at = 4096; at < signal.size(); at += 480) {
            writer.write(signal.data() + at, std::min<std::size_t>(480, signal.size() - at));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        done = true;
    });
    int reads = 0;
    std::vector<std::string> failures;
    while (!done || reads < 20) {
        ++reads;
        try {
            FlacReader reader(path);
            const std::uint64_t counted = reader.frameCount();
            std::vector<std::int32_t> samples(signal.size() + 4096);
            const std::size_t n = reader.readInterleaved(samples.data(), samples.size());
            EXPECT_GE(n, counted);
            ASSERT_LE(n, signal.size());
            ASSERT_TRUE(std::equal(samples.begin(), samples.begin() + static_cast<long>(n), signal.begin())) << "read " << reads;
            reader.seek(n / 2);
            if (n > 0) {
                EXPECT_EQ(reader.readInterleaved(samples.data(), 1), 1u);
            }
            EXPECT_LE(reader.decodableFrameCount(), signal.size());
        } catch (const MediaError& error) {
            failures.push_back(error.what());
        }
    }
    recorder.join();
    writer.finish();
    EXPECT_EQ(failures, std::vector<std::string>{}) << "in " << reads << " reads";
    EXPECT_TRUE(tolvek::testing::decodedSamples(path) == signal);
}

} // namespace
} // namespace tolvek::media
