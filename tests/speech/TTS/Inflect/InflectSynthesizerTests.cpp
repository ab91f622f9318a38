/*
 * Exercises the way from token ids to finished audio, first step by step and then end to end on
 * small generated models. Log durations become whole frame counts, the counts spread the encoder's
 * means and log scales over a latent with seeded noise, a frame bucket turns that latent into
 * samples, and a last step cuts, fades and clamps them. The end-to-end tests take a loaded store
 * from a fixture folder and compare the audio with values worked out independently. They also
 * check which failures come before a bucket is loaded, and that threads can share one store.
 */
#include "speech/TTS/Inflect/InflectConstants.h"
#include "speech/TTS/Inflect/InflectSymbols.h"
#include "speech/TTS/Inflect/Pipeline/InflectSynthesizer.h"
#include "support/InflectFixtures.h"
#include "support/InflectTestSupport.h"
#include "tests/speech/TTS/StyleTTS2/support/StyleTTS2TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

using testing::inflectFailure;
using Kind = InflectError::Kind;
using tolvek::ml::mil::ScalarType;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Gives the ids as the model receives them, blanks included: "ab" becomes {0, 43, 0, 44, 0}, so n
// symbols take 2n + 1 positions, and each blank has a duration of its own.
std::vector<std::int32_t> idsOf(const char* ipa) { return InflectSymbols::intersperse(InflectSymbols::sequence(ipa)); }

// Every position's log duration: 'a' lasts one frame, 'b' five (exp = 4.5).
testing::InflectFixtureOptions frameOptions() {
    testing::InflectFixtureOptions options;
    // Using 4.5 instead of 5 keeps the value well away from a whole number, where a tiny rounding
    // error in exp or log could push the ceiling up to 6.
    options.logwById[44] = std::log(4.5f);
    return options;
}

TEST(InflectSynthesizerDurations, RoundUpScaledExponentials) {
    const float ln25 = std::log(2.5f);
    struct Case {
        std::vector<float> logw;
        float speed;
        std::vector<std::int64_t> frames;
    };
    const std::vector<Case> cases = {
        {{0.0f, ln25, -200.0f}, 1.0f, {1, 3, 0}},
        {{0.0f, ln25, std::log(3.0f)}, 2.0f, {1, 2, 2}},                          // ceil(0.5 × exp)
        {{0.0f, ln25, 5.0f}, -1.0f, {0, 0, 0}},                                   // negative lengths become 0
        {{43.0f}, 1.0f, {static_cast<std::int64_t>(std::ceil(std::exp(43.0f)))}}, // below 2^63 still fits
    };
    for (const auto& c : cases) EXPECT_EQ(InflectSynthesizer::durations(c.logw, c.logw.size(), c.speed), c.frames);
    EXPECT_EQ(InflectSynthesizer::durations({0.0f, 0.0f, 0.0f}, 2, 1.0f).size(), 2u) << "only the ids' positions count";
    EXPECT_EQ(inflectFailure([] {
                  InflectSynthesizer::durations({0.0f, 0.0f}, 3, 1.0f);
              }).second,
              "Inflect CoreML prediction failed: output 'logw' holds 2 values, 3 needed");

    // Lengths that are not finite or do not fit 64 bits name their position.
    const std::vector<std::pair<std::vector<float>, float>> refused = {
        {{0.0f, 0.0f, 1.0e6f}, 1.0f}, {{0.0f, 0.0f, 44.0f}, 1.0f}, {{0.0f, 0.0f, nan}, 1.0f},
        {{1.0f, 1.0f, 1.0f}, 0.0f},   {{0.0f, 0.0f, 0.0f}, nan},
    };
    // The failing position differs between the cases, and a zero or NaN speed spoils the first one
    // already, so this loop compares the text only up to the position number.
    for (const auto& [logw, speed] : refused) {
        const auto [kind, text] = inflectFailure([&] { InflectSynthesizer::durations(logw, 3, speed); });
        EXPECT_EQ(kind, Kind::predictionFailed);
        EXPECT_EQ(text.rfind("Inflect CoreML prediction failed: duration of token ", 0), 0u) << text;
    }
    EXPECT_EQ(inflectFailure([&] {
                  InflectSynthesizer::durations({0.0f, 0.0f, 1.0e6f}, 3, 1.0f);
              }).second,
              "Inflect CoreML prediction failed: duration of token 2 is out of range");
}

TEST(InflectSynthesizerLatent, MatchesAPlainReferenceForFixedSeeds) {
    // The literal lies one float step below the float nearest to 2π, 0x40C90FDB. The two are not
    // interchangeable where results are compared bit for bit, as they are below.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(6.283185f), 0x40C90FDAu);
    const std::size_t channels = 3, frames = 8;
    // Values are stored channel by channel, 512 positions each, so means[512] is channel 1 at
    // position 0.
    std::vector<float> means(channels * 512), logScales(channels * 512);
    for (std::size_t k = 0; k < means.size(); ++k) {
        means[k] = 0.01f * static_cast<float>(k % 512) - 0.1f * static_cast<float>(k / 512);
        logScales[k] = -0.3f + 0.05f * static_cast<float>(k % 7);
    }
    // The second position lasts no frame and takes no values; frames 6 and 7 stay 0.
    const std::vector<std::int64_t> durations{2, 0, 3, 1};
    // Durations {2, 0, 3, 1} fill six of the eight frames: 0 and 1 from position 0, 2 to 4 from
    // position 2, and 5 from position 3. Seed 0 and the largest 64-bit value cover the ends of the
    // seed range.
    for (const std::uint64_t seed :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{42}, std::numeric_limits<std::uint64_t>::max()}) {
        const auto latent = InflectSynthesizer::priorLatent(durations, means, logScales, channels, frames, 0.667f, seed);
        EXPECT_EQ(latent, testing::referenceLatent(durations, means, logScales, channels, frames, 0.667f, seed)) << seed;
        for (std::size_t c = 0; c < channels; ++c)
            for (const std::size_t u : {6u, 7u}) EXPECT_EQ(latent[c * frames + u], 0.0f);
    }
    // Frame 0: channel 0 is the cosine of the first pair, channel 1 its sine.
    const auto normals = testing::referenceNormals(7, 2);
    const auto latent = InflectSynthesizer::priorLatent({1}, means, logScales, channels, 1, 1.0f, 7);
    // Each value is the mean plus noise scale × normal × exp(log scale). The comparison is exact,
    // so the grouping of the factors matters: regrouping a float product can change its last bit.
    EXPECT_EQ(latent[0], means[0] + 1.0f * (normals[0] * std::exp(logScales[0])));
    EXPECT_EQ(latent[1], means[512] + 1.0f * (normals[1] * std::exp(logScales[512])));
    EXPECT_EQ(InflectSynthesizer::priorLatent(durations, means, logScales, channels, frames, 0.5f, 0),
              InflectSynthesizer::priorLatent(durations, means, logScales, channels, frames, 0.5f, 0x9E3779B97F4A7C15ULL))
        << "seed 0 starts from the golden-ratio constant";
}

TEST(InflectSynthesizerAudio, CutFadeAndClamp) {
    // Fade lengths below and around 240 samples: min(N / 2, 120) at each end.
    for (const std::size_t n : {2u, 3u, 4u, 5u, 100u, 239u, 240u, 241u, 1000u}) {
        std::vector<float> audio(n, 1.0f);
        InflectSynthesizer::finishAudio(audio, 1000);
        ASSERT_EQ(audio.size(), n);
        // At 24000 samples a second the 5 ms fade is 120 samples, and halving N keeps the two
        // fades from overlapping in short audio. Five samples give a length of 2 and gains of 0,
        // 0.5, 1, 0.5, 0.
        const std::size_t length = std::min<std::size_t>(n / 2, 120);
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t edge = std::min(j, n - 1 - j);
            const float expected = edge < length ? static_cast<float>(edge) / static_cast<float>(length) : 1.0f;
            ASSERT_EQ(audio[j], expected) << "n " << n << " sample " << j;
        }
    }
    std::vector<float> three{0.5f, 0.5f, 0.5f};
    InflectSynthesizer::finishAudio(three, 1);
    EXPECT_EQ(three, (std::vector<float>{0.0f, 0.5f, 0.0f}));
    // With N = 1 the fade length is 1 / 2 = 0, so there is no ramp and no division by that length.
    std::vector<float> one{1.7f}, none;
    InflectSynthesizer::finishAudio(one, 1);
    InflectSynthesizer::finishAudio(none, 1);
    EXPECT_EQ(one, std::vector<float>{1.0f}) << "one sample is only clamped";
    EXPECT_TRUE(none.empty());

    // Cut to T × 256 when longer, kept whole when shorter.
    std::vector<float> longer(300, 0.25f), shorter(300, 0.25f);
    InflectSynthesizer::finishAudio(longer, 1);
    InflectSynthesizer::finishAudio(shorter, 2);
    EXPECT_EQ(longer.size(), 256u);
    EXPECT_EQ(shorter.size(), 300u);

    // Clamp: a NaN becomes silence, infinities the full scale.
    std::vector<float> wild(1000, 0.0f);
    const std::vector<float> values{1.7f, -3.0f, nan, inf, -inf, 0.25f};
    // Offset 500 of 1000 lies outside both 120-sample fades, so only the clamp can change these
    // values.
    std::copy(values.begin(), values.end(), wild.begin() + 500);
    InflectSynthesizer::finishAudio(wild, 1000);
    EXPECT_EQ(std::vector<float>(wild.begin() + 500, wild.begin() + 506), (std::vector<float>{1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 0.25f}));
}

TEST(InflectSynthesizer, EncoderOutputsOfEveryFloatWidthGiveTheSameSpeech) {
    const auto ids = idsOf("ab");
    const std::size_t frames = ids.size(); // one frame per id
    std::vector<float> reference;
    // fp32 has to come first, because its audio becomes the reference for the other widths. The
    // tolerance further down leaves room for the precision that fp16 loses.
    for (const ScalarType type : {ScalarType::fp32, ScalarType::fp16, ScalarType::fp64}) {
        testing::InflectFixtureOptions options;
        options.encoderOutputType = type;
        testing::InflectFixtureRoot fixture(InflectVariant::nano, options);
        const InflectSynthesizer synthesizer(fixture.loadedStore(), InflectVariant::nano);
        const auto audio = synthesizer.synthesize(ids, 0.667f, 1.0f, 99);
        ASSERT_EQ(audio.size(), frames * 256) << static_cast<int>(type);
        if (reference.empty()) {
            reference = audio;
            // The middle sample of each frame is 0.1 × channel 0 of the latent.
            const auto latent =
                testing::referenceLatent(std::vector<std::int64_t>(frames, 1), testing::fixtureMeans(InflectVariant::nano, frames),
                                         testing::fixtureLogScales(InflectVariant::nano, frames), 128, 256, 0.667f, 99);
            // Sample 128 is clear of both fades, even in the outer frames: it comes after the
            // first 120 samples, and in the last frame 127 samples still follow it. The latent
            // holds channel 0 first, so latent[u] is that channel at frame u.
            for (std::size_t u = 0; u < frames; ++u)
                EXPECT_NEAR(audio[u * 256 + 128], testing::fixtureAudioGain * latent[u], 1e-6f) << "frame " << u;
            continue;
        }
        for (std::size_t s = 0; s < audio.size(); ++s)
            ASSERT_NEAR(audio[s], reference[s], 2e-3f) << static_cast<int>(type) << " " << s;
    }
}

TEST(InflectSynthesizer, SeedsReproduceAndDiffer) {
    testing::InflectFixtureRoot fixture(InflectVariant::micro);
    const InflectSynthesizer synthesizer(fixture.loadedStore(), InflectVariant::micro);
    const auto ids = idsOf("h\u0259lo\u028A");
    const auto first = synthesizer.synthesize(ids, 0.667f, 1.0f, 5);
    EXPECT_EQ(first, synthesizer.synthesize(ids, 0.667f, 1.0f, 5));
    EXPECT_NE(first, synthesizer.synthesize(ids, 0.667f, 1.0f, 6));
    EXPECT_EQ(synthesizer.synthesize(ids, 0.667f, 1.0f, 0), synthesizer.synthesize(ids, 0.667f, 1.0f, 0x9E3779B97F4A7C15ULL));
    EXPECT_EQ(synthesizer.synthesize(ids, 0.667f, 2.0f, 5).size(), ids.size() * 256) << "ceil(0.5) is still one frame";
}

TEST(InflectSynthesizer, BucketsAtEachEdge) {
    testing::InflectFixtureRoot fixture(InflectVariant::micro, frameOptions());
    // The smallest bucket that holds the predicted frames is used, and an exact fit stays in its
    // own bucket. 4 + 5 × 204 = 1024 takes bucket 1024, one frame more, 5 × 205 = 1025, takes
    // 2048, and 3 + 5 × 409 = 2048 still fits.
    struct Case {
        std::size_t ones, fives;
        std::int64_t bucket;
    };
    // Ids 'a' (one frame each) and 'b' (five frames each), no blanks.
    for (const Case c :
         {Case{256, 0, 256}, Case{257, 0, 384}, Case{300, 0, 384}, Case{4, 204, 1024}, Case{0, 205, 2048}, Case{3, 409, 2048}}) {
        std::vector<std::int32_t> ids(c.ones, 43);
        ids.insert(ids.end(), c.fives, 44);
        // A new store for each case starts with no bucket loaded, so the count of 1 below and the
        // log line belong to this synthesis alone.
        const auto store = fixture.loadedStore();
        testing::AllLogs logs;
        const auto audio = InflectSynthesizer(store, InflectVariant::micro).synthesize(ids, 0.667f, 1.0f, 1);
        const std::size_t frames = c.ones + 5 * c.fives;
        EXPECT_EQ(audio.size(), frames * 256) << "the bucket's " << c.bucket * 256 << " samples cut to the predicted frames";
        EXPECT_TRUE(logs.contains("InflectModelStore: Inflect micro synthesizer bucket f" + std::to_string(c.bucket) + " loaded"))
            << frames;
        EXPECT_EQ(store->loadedBucketCount(), 1u);
    }
    // One more 'a' than the last case above gives 4 + 5 × 409 = 2049 frames. The store must then
    // still hold no bucket, so the length is checked before a model is loaded.
    std::vector<std::int32_t> ids(4, 43);
    ids.insert(ids.end(), 409, 44);
    const auto store = fixture.loadedStore();
    EXPECT_EQ(
        inflectFailure([&] { InflectSynthesizer(store, InflectVariant::micro).synthesize(ids, 0.667f, 1.0f, 1); }),
        std::make_pair(Kind::durationOverflow,
                       std::string("Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk.")));
    EXPECT_EQ(store->loadedBucketCount(), 0u);
}

TEST(InflectSynthesizer, RefusesBadInputAndBadModelOutputsBeforeReadingThem) {
    testing::InflectFixtureOptions longDuration;
    longDuration.logwById[44] = 1.0e6f;
    testing::InflectFixtureRoot fixture(InflectVariant::micro, longDuration);
    const auto store = fixture.loadedStore();
    const InflectSynthesizer synthesizer(store, InflectVariant::micro);

    EXPECT_EQ(inflectFailure([&] { synthesizer.synthesize({}, 0.667f, 1.0f, 1); }),
              std::make_pair(Kind::inputProcessingFailed,
                             std::string("Inflect input processing failed: token count 0 out of range (1...512)")));
    EXPECT_EQ(inflectFailure([&] { synthesizer.synthesize(std::vector<std::int32_t>(513, 43), 0.667f, 1.0f, 1); }).second,
              "Inflect input processing failed: token count 513 out of range (1...512)");
    // A negative speed turns each length into 0 and is caught by the total, as an input failure.
    // Speed 0, tried further down, makes the lengths infinite and is refused as a prediction
    // failure.
    EXPECT_EQ(inflectFailure([&] { synthesizer.synthesize(idsOf("aa"), 0.667f, -1.0f, 1); }).second,
              "Inflect input processing failed: predicted zero total duration");
    // A log duration of 1e6 is refused before any latent or bucket exists.
    EXPECT_EQ(
        inflectFailure([&] { synthesizer.synthesize(idsOf("ab"), 0.667f, 1.0f, 1); }),
        std::make_pair(Kind::predictionFailed, std::string("Inflect CoreML prediction failed: duration of token 3 is out of range")));
    // The position in the message counts blanks: 'b' is at index 3 of {0, 43, 0, 44, 0}.
    EXPECT_EQ(store->loadedBucketCount(), 0u);
    EXPECT_EQ(inflectFailure([&] { synthesizer.synthesize(idsOf("a"), 0.667f, 0.0f, 1); }).first, Kind::predictionFailed);

    // A "logw" shorter than the ids.
    testing::InflectFixtureOptions shortLogw;
    // This encoder gives four log durations however many ids come in, so four ids succeed and the
    // five from "ab" are refused.
    shortLogw.shortLogw = true;
    testing::InflectFixtureRoot shortFixture(InflectVariant::micro, shortLogw);
    const InflectSynthesizer shortSynthesizer(shortFixture.loadedStore(), InflectVariant::micro);
    EXPECT_EQ(shortSynthesizer.synthesize({43, 43, 43, 43}, 0.667f, 1.0f, 1).size(), 4u * 256u);
    EXPECT_EQ(inflectFailure([&] { shortSynthesizer.synthesize(idsOf("ab"), 0.667f, 1.0f, 1); }),
              std::make_pair(Kind::predictionFailed,
                             std::string("Inflect CoreML prediction failed: output 'logw' holds 4 values, 5 needed")));

    // Statistics of 128 channels where 192 are expected.
    testing::InflectFixtureRoot nano(InflectVariant::nano);
    // The nano encoder yields 128 × 512 = 65536 means, while the micro synthesizer needs 192 × 512
    // = 98304. The size check keeps it from indexing past the end.
    const InflectSynthesizer mismatched(nano.loadedStore(), InflectVariant::micro);
    EXPECT_EQ(inflectFailure([&] { mismatched.synthesize(idsOf("ab"), 0.667f, 1.0f, 1); }).second,
              "Inflect CoreML prediction failed: output 'm_p' holds 65536 values, 98304 needed");

    // No encoder loaded.
    const auto empty = std::make_shared<InflectModelStore>(InflectVariant::micro, fixture.root(), tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(inflectFailure([&] { InflectSynthesizer(empty, InflectVariant::micro).synthesize(idsOf("ab"), 0.667f, 1.0f, 1); }).first,
              Kind::notInitialized);
}

TEST(InflectSynthesizer, ConcurrentSynthesesShareOneStore) {
    testing::InflectFixtureRoot fixture(InflectVariant::nano);
    const auto store = fixture.loadedStore();
    const InflectSynthesizer synthesizer(store, InflectVariant::nano);
    // Lengths that need three different buckets, each asked for by three threads at once.
    const std::vector<std::size_t> lengths{100, 300, 500, 100, 300, 500, 200, 380, 450};
    // The results are sized before the threads start, so each thread writes its own element and
    // the vector never reallocates. With one frame per id, lengths 100 and 200 need bucket 256,
    // 300 and 380 need 384, and 450 and 500 need 512.
    std::vector<std::vector<float>> results(lengths.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < lengths.size(); ++k)
        threads.emplace_back(
            [&, k] { results[k] = synthesizer.synthesize(std::vector<std::int32_t>(lengths[k], 43), 0.667f, 1.0f, k % 4); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store->loadedBucketCount(), 3u);
    // A separate store, used by one thread, gives the expected audio, and equality is exact:
    // sharing must not change a single sample.
    const InflectSynthesizer alone(fixture.loadedStore(), InflectVariant::nano);
    for (std::size_t k = 0; k < lengths.size(); ++k)
        EXPECT_EQ(results[k], alone.synthesize(std::vector<std::int32_t>(lengths[k], 43), 0.667f, 1.0f, k % 4)) << k;
}

TEST(InflectSynthesizer, NaNSamplesBecomeSilenceAndInfinitiesFullScale) {
    testing::InflectFixtureOptions options;
    options.faultySamples = true;
    testing::InflectFixtureRoot fixture(InflectVariant::nano, options);
    const auto audio = InflectSynthesizer(fixture.loadedStore(), InflectVariant::nano).synthesize(idsOf("ab"), 0.667f, 1.0f, 3);
    ASSERT_EQ(audio.size(), 5u * 256u);
    // In the last frame, samples 140 and 150 fall inside the closing fade, with 115 and 105
    // samples after them. They still reach full scale because the fade comes before the clamp:
    // infinity × 105 / 120 stays infinite, whereas clamping first would leave -0.875.
    for (std::size_t frame = 0; frame < 5; ++frame) {
        EXPECT_EQ(audio[frame * 256 + 130], 0.0f) << frame;
        EXPECT_EQ(audio[frame * 256 + 140], 1.0f) << frame;
        EXPECT_EQ(audio[frame * 256 + 150], -1.0f) << frame;
    }
    for (const float sample : audio) EXPECT_FALSE(std::isnan(sample));
}

} // namespace
} // namespace kelvane
