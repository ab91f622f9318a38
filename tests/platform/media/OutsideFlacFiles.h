#pragma once

// FLAC files as encoders outside the project write them, made at test time: the reference
// `flac` tool at its levels, block sizes and metadata options, ffmpeg and sox, all from one
// recording; and what the reference decoder makes of each. The tools are part of what
// scripts/install-deps.sh installs, so a missing one fails the test that needs it.

#include "tests/platform/media/FlacCheck.h"
#include "tests/support/Subprocess.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvek::testing {

// The full path of an outside tool; throws (failing the test) when it is not installed.
inline std::string outsideTool(const std::string& name) {
    const auto found = findOnPath(name);
    if (!found) throw std::runtime_error("the " + name + " command-line tool is not installed (scripts/install-deps.sh installs it)");
    return *found;
}

// Runs an outside tool and returns its standard output; throws with its errors when it fails.
inline std::string runTool(const std::string& name, const std::vector<std::string>& arguments, const std::string& input = {}) {
    RunOptions options;
    options.input = input;
    options.timeoutSeconds = 300;
    const ProcessResult result = runProcess(outsideTool(name), arguments, options);
    if (result.exitCode != 0)
        throw std::runtime_error(name + " failed (status " + std::to_string(result.exitCode) + "): " + result.err);
    return result.out;
}

// A recording of the kinds of sound a meeting holds, as sox makes it: a sweep, digital
// silence, quiet noise and a tone close to full scale; 5.5 s, by default at 48 kHz, mono,
// 16 bits, as recorded tracks are.
inline std::string makeOutsideSourceWav(const TempDir& dir, const std::string& name = "source.wav", unsigned rate = 48000,
                                        unsigned channels = 1, unsigned bits = 16) {
    const std::vector<std::vector<std::string>> parts = {
        {"synth", "2", "sine", "100-4000", "vol", "0.5"},
        {"synth", "1", "sine", "440", "vol", "0"},
        {"synth", "1.5", "whitenoise", "vol", "0.02"},
        {"synth", "1", "sine", "1000", "vol", "0.99"},
    };
    const std::string format = std::to_string(rate);
    // Repeatable, and without dither: the silence is digital silence.
    std::vector<std::string> concatenate = {"-R", "-D"};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string part = dir.file(name + ".part" + std::to_string(i) + ".wav");
        std::vector<std::string> arguments = {
            "-R", "-D", "-n", "-r", format, "-b", std::to_string(bits), "-c", std::to_string(channels), part};
        arguments.insert(arguments.end(), parts[i].begin(), parts[i].end());
        runTool("sox", arguments);
        concatenate.push_back(part);
    }
    concatenate.push_back(dir.file(name));
    runTool("sox", concatenate);
    return dir.file(name);
}

// The bytes of a FLAC file with `block` (its 4-byte header included) inserted as the second
// metadata block, after the stream information.
inline std::string withMetadataBlock(const std::string& flac, std::string block) {
    const std::size_t afterInfo = 4 + 4 + 34;
    block[0] = static_cast<char>(block[0] & 0x7F); // never the last block: the others follow
    return flac.substr(0, afterInfo) + block + flac.substr(afterInfo);
}

// A metadata block of `type` holding `body`.
inline std::string metadataBlock(unsigned type, const std::string& body) {
    const std::size_t size = body.size();
    std::string block = {static_cast<char>(type), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                         static_cast<char>(size)};
    return block + body;
}

// An ID3v2.4 tag of `size` bytes after its header, all zeros (a tagger's reserved room).
inline std::string id3Tag(std::size_t size) {
    std::string tag = {'I', 'D', '3', 4, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<char>((size >> shift) & 0x7F));
    return tag + std::string(size, '\0');
}

// An ID3v2.4 tag as a tagger writes it: a title frame, then a footer that repeats the header
// backwards ("3DI"), which the reference decoder does not expect before a stream.
inline std::string id3TagWithFooter(const std::string& title) {
    const auto synchsafe = [](std::size_t size) {
        std::string bytes;
        for (int shift = 21; shift >= 0; shift -= 7) bytes.push_back(static_cast<char>((size >> shift) & 0x7F));
        return bytes;
    };
    const std::string text = '\x03' + title; // UTF-8
    const std::string frames = "TIT2" + synchsafe(text.size()) + std::string(2, '\0') + text;
    const std::string flagsAndSize = std::string{4, 0, 0x10} + synchsafe(frames.size());
    return "ID3" + flagsAndSize + frames + "3DI" + flagsAndSize;
}

struct OutsideFlac {
    std::string name; // how it was made
    std::string path;
};

// Every kind of FLAC file the tests read exactly, encoded into `dir` from `sourceWav`, a
// recording at 48 kHz, mono, 16 bits.
inline std::vector<OutsideFlac> makeOutsideFlacFiles(const TempDir& dir, const std::string& sourceWav) {
    std::vector<OutsideFlac> files;
    int n = 0;
    const auto next = [&](const std::string& name) {
        files.push_back({name, dir.file("outside" + std::to_string(n++) + ".flac")});
        return files.back().path;
    };
    const auto flac = [&](const std::string& name, std::vector<std::string> options) {
        const std::string path = next(name);
        options.insert(options.begin(), {"-s", "-f", "-o", path});
        options.push_back(sourceWav);
        runTool("flac", options);
    };
    flac("flac -0", {"-0"});
    flac("flac -5 (its defaults: seek table, tags, 8 KB of padding)", {"-5"});
    flac("flac -8", {"-8"});
    for (const char* size : {"192", "576", "1152", "2304", "4608"}) flac(std::string("flac -b ") + size, {"-b", size});
    for (const char* size : {"8192", "16384"}) flac(std::string("flac --lax -b ") + size, {"--lax", "-b", size});
    flac("flac with 1 MB of padding", {"--padding=1048576"});
    flac("flac without a seek table or padding", {"--no-seektable", "--no-padding"});

    // A black bitmap, which is mostly zeros, as the cover picture.
    const std::string bitmap = dir.file("cover.bmp");
    {
        const std::uint32_t width = 200, height = 200, pixels = width * height * 3;
        std::string bmp = "BM";
        // The file header, then the information header of uncompressed 24-bit pixels: each
        // field's value and width in bytes.
        const std::pair<std::uint32_t, int> fields[] = {{54 + pixels, 4}, {0, 4},    {54, 4}, {40, 4}, {width, 4},
                                                        {height, 4},      {1, 2},    {24, 2}, {0, 4},  {pixels, 4},
                                                        {2835, 4},        {2835, 4}, {0, 4},  {0, 4}};
        for (const auto& [value, bytes] : fields) {
            for (int i = 0; i < bytes; ++i) bmp.push_back(static_cast<char>(value >> (8 * i)));
        }
        writeBytes(bitmap, bmp + std::string(pixels, '\0'));
    }
    flac("flac with a picture of 120 KB", {"--picture=3|image/bmp|cover|200x200x24|" + bitmap});
    const std::string cueSheet = dir.file("tracks.cue");
    writeBytes(cueSheet,
               "FILE \"source.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:02:00\n");
    flac("flac with a cue sheet", {"--cuesheet=" + cueSheet});

    // The flac tool writes no application block of its own: one of 64 KB of zeros goes in
    // after the stream information of what it wrote.
    {
        const std::string plain = dir.file("plain.flac");
        runTool("flac", {"-s", "-f", "-o", plain, sourceWav});
        writeBytes(next("flac, then an application block of 64 KB"),
                   withMetadataBlock(readBytes(plain), metadataBlock(2, "tvek" + std::string(65536, '\0'))));
        writeBytes(next("flac after an ID3v2 tag of 4 KB of zeros"), id3Tag(4096) + readBytes(plain));
    }
    // Encoding from a pipe into a pipe, the tool never learns the length: the stream header
    // declares 0 samples and carries no checksum.
    {
        const std::string raw = runTool("sox", {sourceWav, "-t", "raw", "-"});
        writeBytes(next("flac from a pipe: 0 samples declared, no MD5"),
                   runTool("flac",
                           {"-s", "-c", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=1", "--bps=16",
                            "--sample-rate=48000", "-"},
                           raw));
    }
    runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", sourceWav, "-c:a", "flac", next("ffmpeg")});
    runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", sourceWav, "-c:a", "flac", "-compression_level", "12",
                       next("ffmpeg -compression_level 12")});
    runTool("sox", {sourceWav, next("sox")});
    return files;
}

// What the reference decoder gives for a FLAC file of `bits` bits a sample, interleaved.
inline std::vector<std::int32_t> referenceSamples(const TempDir& dir, const std::string& flacFile, unsigned bits = 16) {
    const std::string raw = dir.file("reference.raw");
    runTool("flac", {"-d", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed", "-o", raw, flacFile});
    const std::string bytes = readBytes(raw);
    const std::size_t width = bits / 8;
    std::vector<std::int32_t> samples(bytes.size() / width);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < width; ++b)
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * width + b])) << (8 * b);
        const unsigned unused = 32 - bits;
        samples[i] = static_cast<std::int32_t>(value << unused) >> unused;
    }
    return samples;
}

// The reference decoder's output as a WAV file.
inline std::string referenceWav(const TempDir& dir, const std::string& flacFile, const std::string& name = "reference.wav") {
    runTool("flac", {"-d", "-s", "-f", "-o", dir.file(name), flacFile});
    return dir.file(name);
}

} // namespace tolvek::testing
