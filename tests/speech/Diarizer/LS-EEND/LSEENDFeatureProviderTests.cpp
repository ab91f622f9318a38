/*
 * Checks how sample pieces become model blocks. Audio enters by enqueueAudio, fills fixed windows
 * that give 100 mel frames each, has a running mean taken off, and leaves through emitNextChunk as
 * overlapping blocks of 105 frames with a decoder mask. The helpers turn a whole stream into a
 * list of blocks, so that two ways of feeding the same audio can be compared. Other tests pin the
 * queue sizes, the silence padding at the end, and the return to an earlier point by snapshot,
 * rollback and reset.
 */
#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "speech/Diarizer/LS-EEND/LSEENDFeatureProvider.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/speech/Diarizer/LS-EEND/support/LseendFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace kelvane::testing {
namespace {

// A block as the model sees it.
struct Block {
    std::vector<float> mel, mask;
    std::int64_t warmup = 0;
};

// Two tones under a slow envelope plus a little noise, so that mel frames differ over time. The
// seed fixes the noise, and equal arguments give equal samples.
std::vector<float> voice(std::size_t count, double rate, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 0.7 * t);
        out[i] = static_cast<float>(envelope * (0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.1 * std::sin(2.0 * M_PI * 1330.0 * t))) +
                 noise(random);
    }
    return out;
}

// Empties the provider until emitNextChunk returns null. The values are copied into vectors at
// once, so a block already collected keeps its figures while the provider goes on to the next.
std::vector<Block> drainBlocks(LSEENDFeatureProvider& provider) {
    std::vector<Block> blocks;
    while (LSEENDInput* input = provider.emitNextChunk())
        blocks.push_back({input->melFeatures().toFloats(), input->decoderMask().toFloats(), input->warmupFrames});
    return blocks;
}

// Feeds `audio` in pieces cut by `nextPiece`, emitting blocks as they come, then drains.
std::vector<Block> stream(const std::vector<float>& audio, std::optional<double> rate, const std::function<std::size_t()>& nextPiece,
                          bool eager) {
    LSEENDFeatureProvider provider(lseendGeometry());
    std::vector<Block> blocks;
    for (std::size_t at = 0; at < audio.size();) {
        // At least one sample is taken, so the loop moves on even if nextPiece gives 0, and never
        // more than what is left, so a huge piece means the whole stream in one call.
        const std::size_t n = std::min(audio.size() - at, std::max<std::size_t>(1, nextPiece()));
        provider.enqueueAudio(std::span<const float>(audio.data() + at, n), rate, eager);
        at += n;
        for (Block& b : drainBlocks(provider)) blocks.push_back(std::move(b));
    }
    // The tail rarely fills a window by itself; without this silence its last frames would stay in
    // the queue and the block counts would fall short.
    provider.drainRightContextWithSilence(true);
    for (Block& b : drainBlocks(provider)) blocks.push_back(std::move(b));
    return blocks;
}

void expectSameBlocks(const std::vector<Block>& a, const std::vector<Block>& b, float tolerance) {
    // The fatal check on the sizes ends this helper before the loop could index past the shorter
    // list. The calling test still runs on.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].mask, b[k].mask) << k;
        EXPECT_EQ(a[k].warmup, b[k].warmup) << k;
        ASSERT_EQ(a[k].mel.size(), b[k].mel.size());
        float worst = 0;
        for (std::size_t i = 0; i < a[k].mel.size(); ++i) worst = std::max(worst, std::fabs(a[k].mel[i] - b[k].mel[i]));
        EXPECT_LE(worst, tolerance) << "block " << k;
    }
}

TEST(LSEENDFeatureProvider, GeometryOfTheQueues) {
    LSEENDFeatureProvider provider(lseendGeometry());
    // 4576 samples: 27 hops of 160 plus 256.
    EXPECT_EQ(provider.flushSampleCount(), 160 * (7 + 2 * 10) + 256);
    EXPECT_EQ(provider.decoderMask(), (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    const auto snapshot = provider.takeSnapshot();
    EXPECT_EQ(snapshot.audioQueue.chunkFloats, 16000);
    EXPECT_EQ(snapshot.audioQueue.leftContextFloats, 256);
    // The 352 samples of context are the FFT size less one hop, 512 - 160. A window of 16352
    // therefore yields (16352 - 512) / 160 + 1 = 100 frames, and the next window starts 16000
    // samples later.
    EXPECT_EQ(snapshot.audioQueue.contextFloats, 256 + 96);
    EXPECT_EQ(snapshot.audioQueue.paddedChunkFloats, 16352);
    EXPECT_EQ(snapshot.melQueue.paddedChunkFloats, 105 * 23);
    EXPECT_EQ(snapshot.melQueue.leftContextFloats, 7 * 23);
    EXPECT_EQ(snapshot.audioQueue.unreadFloats(), 256) << "the stream starts with the left context as zeros";
}

TEST(LSEENDFeatureProvider, NothingBeforeAFullWindowThenTheWarmUpBlock) {
    LSEENDFeatureProvider provider(lseendGeometry());
    const auto audio = voice(40000, 16000, 1);
    // With the 256 zeros already queued, a window needs 16352 - 256 = 16096 samples. This piece
    // stops one short, and the single sample sent next completes it.
    provider.enqueueAudio(std::span<const float>(audio.data(), 16095), std::nullopt, true);
    EXPECT_EQ(provider.cmnCount(), 0);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
    provider.enqueueAudio(std::span<const float>(audio.data() + 16095, 1), std::nullopt, true);
    EXPECT_EQ(provider.cmnCount(), 100) << "one audio window gives 100 mel frames";
    EXPECT_EQ(provider.readyChunks(), 1);
    LSEENDInput* first = provider.emitNextChunk();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->warmupFrames, 2);
    // The block takes the first ten of the twelve mask entries, which hold the two zeros; the
    // following block has ones only.
    EXPECT_EQ(first->decoderMask().toFloats(), (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    const auto mel = first->melFeatures().toFloats();
    for (std::size_t i = 0; i < 7 * 23; ++i) ASSERT_EQ(mel[i], 0.0f) << "left context frames";
    // The mean includes the current frame, so after one frame the mean is that frame and the
    // difference is zero.
    for (std::size_t i = 7 * 23; i < 8 * 23; ++i) ASSERT_EQ(mel[i], 0.0f) << "the first normalised frame is all zeros";
    EXPECT_EQ(provider.emitNextChunk(), nullptr);

    // The last argument is false here, yet the block is still there on request: emitNextChunk does
    // the pending mel work itself.
    provider.enqueueAudio(std::span<const float>(audio.data() + 16096, 16000), std::nullopt, false);
    LSEENDInput* second = provider.emitNextChunk();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->warmupFrames, 0);
    EXPECT_EQ(second->decoderMask().toFloats(), std::vector<float>(10, 1.0f));
    EXPECT_EQ(provider.decoderMaskEnd(), 12);
}

// The blocks hold log10 mel frames minus the running mean of all frames so far, the
// current one included: the same figures computed here in double precision from the whole
// stream at once.
TEST(LSEENDFeatureProvider, RunningMeanOverTheFirstBlocks) {
    const LSEENDMetadata g = lseendGeometry();
    // The extra 96 samples make 256 + 48096 = 48352, which is exactly three windows, or 300
    // frames.
    const auto audio = voice(16000 * 3 + 96, 16000, 2);
    LSEENDFeatureProvider provider(g);
    provider.enqueueAudio(audio, std::nullopt, true);
    const auto blocks = drainBlocks(provider);
    ASSERT_EQ(blocks.size(), 3u);

    // The provider's queue starts with these zeros, so the reference needs them too for its frames
    // to line up.
    std::vector<float> padded(256, 0.0f);
    padded.insert(padded.end(), audio.begin(), audio.end());
    AudioMelSpectrogram::Parameters p;
    p.sampleRate = 16000, p.nMels = 23, p.nFFT = 512, p.hopLength = 160, p.winLength = 400, p.preemph = 0, p.logFloor = 1e-10f;
    p.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped, p.windowPeriodic = true;
    AudioMelSpectrogram mel(p);
    const auto raw = mel.computeFlatTransposed(padded, 0, AudioMelSpectrogram::PaddingMode::prePadded);
    ASSERT_EQ(raw.melLength, 300);
    std::vector<double> mean(23, 0.0);
    std::vector<float> expected(7 * 23, 0.0f); // left context
    for (int t = 0; t < raw.melLength; ++t) {
        for (int b = 0; b < 23; ++b) {
            // The division turns a natural logarithm into log10.
            const double v = raw.mel[static_cast<std::size_t>(t * 23 + b)] / std::log(10.0);
            // The mean is updated before it is subtracted. For values 2 and 4 it goes to 2, then
            // 3, and the outputs are 0 and 1.
            mean[b] += (v - mean[b]) / (t + 1);
            expected.push_back(static_cast<float>(v - mean[b]));
        }
    }
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        // Blocks advance by 100 frames but hold 105, so the last 5 frames of one are the first 5
        // of the next. The third block ends at frame 305 of the 307 expected, the 7 context frames
        // included.
        for (std::size_t i = 0; i < blocks[k].mel.size(); ++i)
            ASSERT_NEAR(blocks[k].mel[i], expected[k * 100 * 23 + i], 2e-5) << "block " << k << " value " << i;
    }
    const auto cmn = provider.cmnMean();
    for (int b = 0; b < 23; ++b) EXPECT_NEAR(cmn[b], mean[b], 2e-5);
    EXPECT_EQ(provider.cmnCount(), 300);
}

TEST(LSEENDFeatureProvider, DrainPadsWithSilenceToWholeChunks) {
    struct Case {
        std::size_t samples;
        std::int64_t unreadAfter;
    };
    // 256 zeros of left context + samples + 4576 of flush, rounded up to 16000 k + 352.
    for (const Case& c : {Case{0, 16352}, Case{11424, 16352}, Case{11520, 16352}, Case{11521, 32352}, Case{30000, 48352}}) {
        // With 11520 samples the sum is 256 + 11520 + 4576 = 16352, a perfect fit; one sample more
        // gives 16353 and costs another 16000.
        LSEENDFeatureProvider provider(lseendGeometry());
        provider.enqueueAudio(std::vector<float>(c.samples, 0.25f));
        provider.drainRightContextWithSilence(false);
        EXPECT_EQ(provider.unreadAudioSamples(), c.unreadAfter) << c.samples;
        // A second drain adds its own flush to what is unread: 16352 + 4576 = 20928 is rounded up
        // to 32352, which makes 200 frames. That is where the extra 100 in the check comes from.
        provider.drainRightContextWithSilence(true);
        EXPECT_EQ(provider.cmnCount(), (c.unreadAfter - 352) / 160 + 100) << c.samples;
    }
}

TEST(LSEENDFeatureProvider, PiecesDoNotChangeTheBlocks) {
    const auto audio16 = voice(16000 * 4 + 1234, 16000, 3);
    const auto audio48 = voice(48000 * 4 + 777, 48000, 4);
    std::mt19937 pieces(11);
    std::uniform_int_distribution<std::size_t> size(1, 5000);
    const auto whole = [] { return std::size_t{1} << 40; };
    const auto single = [] { return std::size_t{1}; };
    // The generator is shared by all the streams below, so each of them is cut at different
    // places.
    const auto randomPieces = [&] { return size(pieces); };

    const auto reference16 = stream(audio16, std::nullopt, whole, true);
    EXPECT_EQ(reference16.size(), 5u);
    // Input already at 16000 must match exactly, whether the rate is named or left out and whether
    // mel frames are computed early or late.
    expectSameBlocks(reference16, stream(audio16, 16000.0, single, false), 0.0f);
    expectSameBlocks(reference16, stream(audio16, std::nullopt, randomPieces, true), 0.0f);
    expectSameBlocks(reference16, stream(audio16, std::nullopt, randomPieces, false), 0.0f);

    const auto reference48 = stream(audio48, 48000.0, whole, true);
    EXPECT_EQ(reference48.size(), 5u);
    // At 48000 the audio has to be resampled, and a small tolerance allows for rounding that
    // depends on where the pieces are cut.
    expectSameBlocks(reference48, stream(audio48, 48000.0, single, true), 1e-6f);
    expectSameBlocks(reference48, stream(audio48, 48000.0, randomPieces, false), 1e-6f);
}

TEST(LSEENDFeatureProvider, SnapshotsRollBackAndResetStartsOver) {
    const LSEENDMetadata g = lseendGeometry();
    const auto audio = voice(16000 * 3, 16000, 5);
    LSEENDFeatureProvider fresh(g);
    fresh.enqueueAudio(audio, std::nullopt, true);
    const auto expected = drainBlocks(fresh);

    LSEENDFeatureProvider provider(g);
    // 20000 samples fill one window and leave 4256 unread, so the snapshot is taken with audio
    // still waiting in the queue.
    provider.enqueueAudio(std::span<const float>(audio.data(), 20000), std::nullopt, true);
    auto before = drainBlocks(provider);
    // The temporary array shares its storage with the state, so the write reaches the provider.
    // The values 5 and 9 mark the state before and after the snapshot.
    tolvek::ml::MLMultiArray(provider.input().state().encRetKv).set(0, 5.0);
    const auto snapshot = provider.takeSnapshot();
    tolvek::ml::MLMultiArray(provider.input().state().encRetKv).set(0, 9.0);
    provider.enqueueAudio(std::vector<float>(30000, 0.5f), std::nullopt, true);
    EXPECT_FALSE(drainBlocks(provider).empty());

    provider.rollback(snapshot, true);
    EXPECT_EQ(provider.input().state().encRetKv[0], 9.0) << "keeping the state keeps the model memories";
    provider.rollback(snapshot, false);
    EXPECT_EQ(provider.input().state().encRetKv[0], 5.0);
    // The prediction writes its new state into the backings. If they still pointed at the replaced
    // arrays, the next step would leave the restored state unchanged.
    EXPECT_EQ(provider.input().predictionOptions().outputBackings.at("enc_kv_new").isSameObject(provider.input().state().encRetKv),
              true)
        << "the backings follow the restored state";
    // The stream resumes at sample 20000, as if the 30000 samples of constant audio had never
    // come; queues and running mean must both have gone back for the blocks to match.
    provider.enqueueAudio(std::span<const float>(audio.data() + 20000, audio.size() - 20000), std::nullopt, true);
    for (Block& b : drainBlocks(provider)) before.push_back(std::move(b));
    expectSameBlocks(expected, before, 0.0f);

    provider.reset();
    EXPECT_EQ(provider.input().state().encRetKv[0], 0.0);
    provider.enqueueAudio(audio, std::nullopt, true);
    expectSameBlocks(expected, drainBlocks(provider), 0.0f);
}

TEST(LSEENDFeatureProvider, AWindowOfAnotherGeometryIsRefused) {
    LSEENDMetadata other = lseendGeometry();
    // One context frame fewer on each side gives 103 mel frames, and 103 x 23 = 2369 values where
    // the provider's own input wants 105 x 23 = 2415.
    other.contextSize = 6;
    LSEENDFeatureProvider source(other);
    source.enqueueAudio(std::vector<float>(20000, 0.1f), std::nullopt, true);
    const auto snapshot = source.takeSnapshot();
    // The constructor stands outside the try block, since it is expected to accept the snapshot;
    // the mismatch shows only when the ready window is loaded into the input.
    LSEENDFeatureProvider provider(lseendGeometry(), &snapshot);
    try {
        provider.emitNextChunk();
        ADD_FAILURE() << "a window of 103 frames was taken";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::invalidInputSize);
        EXPECT_EQ(std::string(error.what()), "Input size mismatch: new=2369 expected=2415");
    }
}

} // namespace
} // namespace kelvane::testing
