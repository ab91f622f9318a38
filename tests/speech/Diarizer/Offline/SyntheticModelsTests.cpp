/*
 * Runs a synthetic 20 s meeting of three voices through segmentation and then embedding
 * extraction, and checks what the fixtures promise. The segmentation output feeds the extractor,
 * so the frame checks come first and a failure there helps explain later ones. The embeddings are
 * then grouped by speaker index and compared by cosine, within a group and between groups.
 */
#include "SyntheticModels.h"

#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvane;
using namespace kelvane::testing;

namespace {

// Cosine of the angle between two vectors; b must be at least as long as a. A zero vector makes 0
// / 0, a NaN that fails both the greater-than and the less-than checks.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return dot / std::sqrt(aa * bb);
}

} // namespace

// The fixtures themselves: the segmentation network hears each voice in its own slot, and
// the embedding network gives each voice its own direction.
TEST(SyntheticDiarizer, SegmentationHearsEachVoiceInItsSlotAndEmbeddingsSeparateVoices) {
    const auto& models = syntheticModels();
    const auto audio = synthesizeMeeting({{0, 0.0, 4.0}, {1, 4.0, 8.0}, {2, 10.0, 14.0}, {0, 14.0, 20.0}}, 20.0);
    ArrayAudioSampleSource source(audio);
    OfflineSegmentationProcessor processor;
    const auto config = OfflineDiarizerConfig::defaultConfig();
    const auto output = processor.process(source, *models.segmentationModel, config);
    ASSERT_EQ(output.numFrames, 589);
    ASSERT_EQ(output.numChunks, 10);
    // Window 0, frames at 1 s, 6 s and 9 s: voice 0, voice 1, silence.
    auto frameAt = [&](size_t chunk, double seconds) {
        // Time is taken relative to the window start and truncated to a frame, so seconds must not
        // lie before the chunk's offset.
        return output.speakerWeights[chunk][static_cast<size_t>((seconds - output.chunkOffsets[chunk]) / output.frameDuration)];
    };
    EXPECT_EQ(frameAt(0, 1.0), (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(frameAt(0, 6.0), (std::vector<float>{0, 1, 0}));
    EXPECT_EQ(frameAt(0, 9.0), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(frameAt(5, 12.0), (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(frameAt(5, 16.0), (std::vector<float>{1, 0, 0}));

    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                        config);
    const auto embeddings = extractor.extractEmbeddings(source, output);
    ASSERT_FALSE(embeddings.empty());
    std::map<int64_t, std::vector<std::vector<float>>> byVoice;
    for (const auto& e : embeddings) byVoice[e.speakerIndex].push_back(e.embedding256);
    // Voice 0 speaks twice, from 0 s and from 14 s, yet both turns must land under one index.
    ASSERT_EQ(byVoice.size(), 3u);
    for (const auto& [voice, list] : byVoice) {
        for (const auto& other : list) EXPECT_GT(cosine(list.front(), other), 0.95) << "voice " << voice;
        for (const auto& [otherVoice, otherList] : byVoice) {
            if (otherVoice != voice) {
                EXPECT_LT(cosine(list.front(), otherList.front()), 0.5) << voice << " vs " << otherVoice;
            }
        }
    }
}
