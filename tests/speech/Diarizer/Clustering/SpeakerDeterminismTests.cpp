#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "tests/speech/Diarizer/Clustering/SpeakerTestSupport.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

using namespace kelvane;
using namespace kelvane::speakertest;

namespace {

// FNV-1a over the bits of every float handed to it.
class BitDigest {
public:
    void add(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        for (int shift = 0; shift < 32; shift += 8) {
            hash_ ^= (bits >> shift) & 0xFF;
            hash_ *= 1099511628211ull;
        }
    }
    void add(const std::vector<float>& values) {
        for (float value : values) add(value);
    }
    uint64_t value() const { return hash_; }

private:
    uint64_t hash_ = 14695981039346656037ull;
};

// Segment embeddings of three voices: a fixed direction each plus reproducible noise.
std::vector<float> voice(FloatStream& noise, int speaker) {
    std::vector<float> embedding = noise.vector(256);
    for (size_t i = 0; i < 256; ++i) embedding[i] *= 0.35f;
    for (size_t i = 0; i < 16; ++i) embedding[static_cast<size_t>(speaker) * 16 + i] += 1.0f;
    return embedding;
}

// A fixed sequence of operations over the manager and the utilities; the digest of every
// float they leave behind. The operations avoid orders that depend on the clock (merges
// that cut a history sort by timestamp, so those histories carry timestamps of their own).
uint64_t runScript() {
    BitDigest digest;
    FloatStream noise(2024);
    SpeakerManager manager(0.84f, 0.56f, 1.0f, 2.0f);
    for (int step = 0; step < 180; ++step) {
        const int speaker = (step * 7) % 3;
        const float seconds = 0.5f + static_cast<float>((step * 13) % 40) / 10.0f;
        if (auto assigned = manager.assignSpeaker(voice(noise, speaker), seconds)) digest.add(assigned->currentEmbedding);
    }
    for (const Speaker& speaker : manager.getSpeakerList()) {
        digest.add(speaker.currentEmbedding);
        digest.add(speaker.duration);
        for (const RawEmbedding& raw : speaker.rawEmbeddings) digest.add(raw.embedding());
    }

    std::vector<RawEmbedding> first, second;
    for (int i = 0; i < 40; ++i) {
        first.emplace_back(segment(i), voice(noise, 0), 1000.0 + 2 * i);
        second.emplace_back(segment(100 + i), voice(noise, 1), 1001.0 + 2 * i);
    }
    const auto merged = SpeakerUtilities::mergeSpeakers(first, 3.5f, second, 4.25f, 50);
    digest.add(*merged.newMainEmbedding);
    Speaker a("a", "A", voice(noise, 0));
    a.rawEmbeddings = first;
    Speaker b("b", "B", voice(noise, 1));
    b.rawEmbeddings = second;
    a.mergeWith(b);
    digest.add(a.currentEmbedding);
    a.updateMainEmbedding(2.0f, voice(noise, 2), segment(999), 0.9f);
    digest.add(a.currentEmbedding);

    const auto update = SpeakerUtilities::updateSpeakerWithSegment(a.currentEmbedding, a.rawEmbeddings, a.duration, voice(noise, 1),
                                                                   2.0f, segment(998), 0.7f, 1.0f);
    digest.add(*update->updatedMainEmbedding);
    digest.add(*SpeakerUtilities::updateEmbedding(voice(noise, 0), voice(noise, 2), 0.9f));
    digest.add(*SpeakerUtilities::averageEmbeddings({voice(noise, 0), voice(noise, 1), voice(noise, 2)}));
    for (int i = 0; i < 20; ++i) digest.add(SpeakerUtilities::cosineDistance(voice(noise, i % 3), voice(noise, (i + 1) % 3)));
    return digest.value();
}

} // namespace

// The digest of this script on x86-64; every build of the package (optimised or with the
// sanitizers) must give the same bits.
constexpr uint64_t kScriptDigest = 0x4b999d9eb621a5b7ull;

TEST(SpeakerDeterminism, TheSameOperationsGiveTheSameBits) {
    const uint64_t first = runScript();
    EXPECT_EQ(runScript(), first);
    EXPECT_EQ(first, kScriptDigest) << "digest 0x" << std::hex << first;
}
