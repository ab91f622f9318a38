#pragma once

// Checks of FLAC files written by the tests: the reference command-line tool's integrity
// test, and the decoded samples as integers.

#include "platform/media/FlacReader.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tolvek::testing {

// A file's bytes, and a file made of the given bytes, for cutting and damaging copies.
inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The full path of a program found on $PATH.
inline std::optional<std::string> findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty()) continue;
        std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs `flac -t` on the file; fails the test with its output when the file is not sound.
inline void expectFlacToolAccepts(const std::string& file) {
    auto flac = findOnPath("flac");
    ASSERT_TRUE(flac) << "the flac command-line tool is not installed";
    ProcessResult result = runProcess(*flac, {"-t", "-s", file});
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// White noise of 16-bit samples, which FLAC cannot shrink: every block of 4096 frames
// takes about 8 KiB. `seed` moves on, so consecutive calls continue the noise.
inline std::vector<std::int32_t> noiseSamples(std::size_t frames, std::uint32_t& seed) {
    std::vector<std::int32_t> samples(frames);
    for (auto& s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s = std::max(static_cast<std::int32_t>(seed >> 16) - 32768, -32767);
    }
    return samples;
}

// Every sample of the file, interleaved.
inline std::vector<std::int32_t> decodedSamples(const std::string& file) {
    media::FlacReader reader(file);
    std::vector<std::int32_t> samples;
    std::vector<std::int32_t> chunk(4096 * reader.info().channels);
    while (std::size_t n = reader.readInterleaved(chunk.data(), 4096)) {
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + n * reader.info().channels);
    }
    return samples;
}

// The frames a lenient read gets out of the file: every block that decodes.
inline std::uint64_t decodableFrames(const std::string& file) {
    media::FlacReader reader(file);
    std::vector<std::int32_t> chunk(4096 * reader.info().channels);
    std::uint64_t total = 0;
    while (std::size_t n = reader.readInterleaved(chunk.data(), 4096)) total += n;
    return total;
}

// Where the audio blocks of a FLAC file's bytes start, found by their sync code, their
// layout and their header checksum (CRC-8), from `from` on (past the metadata).
inline std::vector<std::size_t> flacBlockHeaders(const std::string& bytes, std::size_t from = 42) {
    std::vector<std::size_t> found;
    for (std::size_t i = from; i + 16 < bytes.size(); ++i) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
        if (b(0) != 0xFF || (b(1) & 0xFE) != 0xF8 || (b(3) & 0x01) != 0) continue;
        const unsigned sizeCode = b(2) >> 4, rateCode = b(2) & 0x0F;
        if (sizeCode == 0 || rateCode == 15) continue;
        std::size_t number = 1;
        while (number < 7 && (b(4) & (0x80 >> (number - 1))) && (b(4) & (0x80 >> number))) ++number;
        if (b(4) >= 0x80 && number == 1) continue; // a continuation byte cannot lead
        std::size_t length = 4 + number +
                             (sizeCode == 6   ? 1
                              : sizeCode == 7 ? 2
                                              : 0) +
                             (rateCode == 12                       ? 1
                              : (rateCode == 13 || rateCode == 14) ? 2
                                                                   : 0);
        std::uint8_t crc = 0;
        for (std::size_t k = 0; k < length; ++k) {
            crc ^= b(k);
            for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        if (crc == b(length)) found.push_back(i);
    }
    return found;
}

} // namespace tolvek::testing
