/*
 * Runs the speech synthesis chain from start to end on small generated model bundles, so expected
 * frame counts, samples and error texts can be worked out by hand. A manager is built on a
 * repository root, initialize() fills its store, and text, phonemes or token ids then pass with a
 * prompt WAV through encoder, decoder and vocoder. Further tests cover the refusals before and
 * during that path, loading and unloading of models, the download check and the choice of variant.
 * Most tests share cached repositories, which they must leave unchanged; tests that remove or add
 * files use a directory of their own.
 */
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/LuxTts/G2p/LuxTtsG2p.h"
#include "speech/TTS/LuxTts/LuxTtsError.h"
#include "speech/TTS/LuxTts/LuxTtsManager.h"
#include "speech/TTS/LuxTts/LuxTtsMelExtractor.h"
#include "speech/TTS/LuxTts/LuxTtsModelStore.h"
#include "speech/TTS/LuxTts/LuxTtsSolver.h"
#include "speech/TTS/LuxTts/LuxTtsSynthesizer.h"

#include "support/LuxTtsFixtures.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

using namespace kelvane;
using namespace kelvane::testing;
using tolvek::ml::MLComputeUnits;
using namespace tolvek::testing;
namespace fs = std::filesystem;

namespace {

// Runs the call and hands back the LuxTtsError it threw, so a test can check kind and message. An
// exception of another type is not caught here and fails the test through gtest.
template <class F>
LuxTtsError luxFailure(F&& call) {
    try {
        call();
    } catch (const LuxTtsError& error) {
        return error;
    }
    // The value returned below only lets the caller go on. Its kind is one that several tests
    // expect, so this recorded failure is what makes a call that did not throw count as failed.
    ADD_FAILURE() << "no LuxTtsError";
    return LuxTtsError::notInitialized();
}

// One repository per variant and layout for the whole program: writing bundles is slow
// under the sanitizers.
struct Repository {
    // Owns the directory, so the bundles and the prompt stay on disk as long as this object lives.
    // It is declared first because the constructor body already writes through root() and
    // prompt().
    TempDir dir;
    fs::path root() const { return dir.path(); }
    fs::path prompt() const { return dir.file("prompt.wav"); }
    Repository(const std::string& variant, TokenEmbedsLayout layout) {
        writeLuxTtsRepository(root(), variant, layout);
        writePromptWav(prompt(), 3.0);
    }
};

// Builds a repository on first request and returns the same one for the same variant and layout
// afterwards. The map holds pointers, so references handed out earlier stay valid when later
// entries are added, and the static map keeps the directories until the program ends.
const Repository& repository(const std::string& variant, TokenEmbedsLayout layout = TokenEmbedsLayout::contiguous) {
    static std::map<std::pair<std::string, int>, std::unique_ptr<Repository>> made;
    auto& slot = made[{variant, static_cast<int>(layout)}];
    if (!slot) slot = std::make_unique<Repository>(variant, layout);
    return *slot;
}

// A run of one repeated id is enough where only the token count matters, because the length
// estimate depends on counts and not on which tokens they are.
std::vector<std::int64_t> ids(std::size_t count, std::int64_t id = 3) { return std::vector<std::int64_t>(count, id); }

} // namespace

// Checks the whole path for both variants: duration estimate, bucket choice, sample count, seeding
// and the state after cleanup().
TEST(LuxTtsManager, SynthesizesASentenceToTheEstimatedLength) {
    for (const std::string variant : {"gpu", "ane"}) {
        const auto& repo = repository(variant);
        LuxTtsManager manager(repo.root(), variant);
        EXPECT_FALSE(manager.isAvailable());
        manager.initialize();
        EXPECT_TRUE(manager.isAvailable());
        const auto store = manager.store();
        // The variant decides the compute units of the text encoder. The vocoder checked further
        // down runs on cpuAndGPU for both variants.
        EXPECT_EQ(store->textEncoder()->configuration().computeUnits,
                  variant == "ane" ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuAndGPU);

        // 3 s of prompt: P = (72000 + 128) / 256 = 281 frames.
        const auto result = manager.synthesizeTokenIds(ids(20), repo.prompt(), ids(40), 1.0f, 42);
        EXPECT_EQ(result.promptFrames, 281);
        // The estimate is prompt frames per prompt token, times text tokens, divided by speed,
        // rounded up: 281 / 40 × 20 = 140.5, so 141.
        EXPECT_EQ(result.generatedFrames, 141);
        EXPECT_EQ(result.featuresLength, LuxTtsSolver::featuresLength(281, 40, 20, 1.0));
        EXPECT_EQ(result.sampleRate, 48000);
        // Each generated frame but the last gives 512 samples, hence 140 and not 141 here.
        EXPECT_EQ(result.samples.size(), 140u * 512u);
        EXPECT_EQ(store->vocoder(282)->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
        float peak = 0;
        for (const float s : result.samples) peak = std::max(peak, std::abs(s));
        EXPECT_GT(peak, 0.0f);
        EXPECT_LE(peak, 1.0f);
        // Same seed, same audio; another seed, other audio.
        EXPECT_EQ(manager.synthesizeTokenIds(ids(20), repo.prompt(), ids(40), 1.0f, 42).samples, result.samples);
        EXPECT_NE(manager.synthesizeTokenIds(ids(20), repo.prompt(), ids(40), 1.0f, 43).samples, result.samples);

        // Speed 2 halves D (rounded up) and the bigger bucket takes longer texts.
        EXPECT_EQ(manager.synthesizeTokenIds(ids(20), repo.prompt(), ids(40), 2.0f, 42).generatedFrames, 71);
        // One token more than the prompt gives 281 / 40 × 41 = 288.025, so 289 frames. That is
        // over the 282 frames of the smaller vocoder, so the 555 one has to be loaded.
        const auto longer = manager.synthesizeTokenIds(ids(41), repo.prompt(), ids(40), 1.0f, 42);
        EXPECT_EQ(longer.generatedFrames, 289);
        EXPECT_EQ(longer.samples.size(), 288u * 512u);
        EXPECT_TRUE(store->hasVocoder(555));

        // Text through the authored lexicon and the fixture table.
        const auto spoken = manager.synthesize("Read it on Monday.", repo.prompt(), "I have read the record.", 1.0f, 42);
        EXPECT_GT(spoken.samples.size(), 0u);
        // The token count depends on the pronunciations found, so the length is checked against
        // the reported frame count instead of a fixed number.
        EXPECT_EQ(spoken.samples.size(), static_cast<std::size_t>((spoken.generatedFrames - 1) * 512));
        const auto g2p = manager.englishG2p();
        // cleanup() drops the models but keeps the pronunciation object: the same g2p comes back
        // afterwards. Synthesis does not reload by itself and reports notInitialized until
        // initialize() is called again.
        manager.cleanup();
        EXPECT_FALSE(manager.isAvailable());
        EXPECT_EQ(manager.englishG2p(), g2p);
        EXPECT_EQ(luxFailure([&] { manager.synthesizeTokenIds(ids(20), repo.prompt(), ids(40), 1.0f, 42); }).kind(),
                  LuxTtsError::Kind::notInitialized);
    }
}

// The four flow-matching steps against a computation of their own: the fixture's decoder
// moves the state toward its conditions at velocity text + speech − x + t, so the final
// frames, and the vocoder's tanh of each column's mean, follow in closed form from the noise,
// the embedding table, the prompt's mel and the schedule's times.
TEST(LuxTtsSynthesizer, FourStepsMatchAClosedFormComputation) {
    // This test builds its own store, so the decoder's prediction count checked below starts from
    // zero, and it asks for cpuOnly to run the models on the CPU.
    const auto& repo = repository("gpu");
    auto store = std::make_shared<LuxTtsModelStore>(repo.root(), "gpu", MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    const LuxTtsSynthesizer synthesizer(AppLogger("LuxTtsSynthesizer"), store);
    std::vector<float> prompt(72000);
    for (std::size_t i = 0; i < prompt.size(); ++i)
        prompt[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 24000.0));
    std::vector<std::int64_t> promptIds, textIds;
    // Ids vary along both sequences so that a token placed on the wrong frames changes the
    // expected audio. They stay below the 64 rows of the fixture's embedding table; the highest is
    // 54.
    for (std::int64_t i = 0; i < 30; ++i) promptIds.push_back(1 + i % 40);
    for (std::int64_t i = 0; i < 12; ++i) textIds.push_back(5 + (i * 7) % 50);
    const std::uint64_t seed = 1234;
    const auto result = synthesizer.synthesize(promptIds, textIds, prompt, 1.25f, seed);

    // Sizes: P mel frames, D = ceil(P / 30 × 12 / 1.25), and an even share of frames per token.
    const auto mel = LuxTtsMelExtractor().extract(prompt);
    const auto P = static_cast<std::int64_t>(mel.size());
    const auto D = static_cast<std::int64_t>(std::ceil(static_cast<double>(P) / 30.0 * 12.0 / 1.25));
    // With P = 281, D is ceil(89.92) = 90 and E is 371. The 42 tokens then get 371 / 42 = 8 whole
    // frames each, which covers 336 frames and leaves 35 over.
    const std::int64_t E = P + D, B = 42, per = E / B, dim = 100;
    ASSERT_EQ(result.promptFrames, P);
    ASSERT_EQ(result.generatedFrames, D);
    ASSERT_EQ(result.featuresLength, E);
    std::vector<std::int64_t> ids = promptIds;
    ids.insert(ids.end(), textIds.begin(), textIds.end());
    const auto target = [&](std::int64_t f, std::int64_t c) {
        // Frames 0 to 7 belong to the first token, 8 to 15 to the second, and so on. The frames
        // left after B × per, 336 to 370 here, fall to the slot behind the last token.
        const std::int64_t slot = f < B * per ? f / per : B;
        const std::int64_t row = slot < B ? ids[static_cast<std::size_t>(slot)] : 0; // the pad slot reads token 0
        const double text = static_cast<double>(static_cast<float>(row) * 0.01f + static_cast<float>(c) * 0.001f);
        // Only prompt frames carry a speech condition, the mel scaled by 0.1; for generated frames
        // it is zero. The arithmetic is done in float first to round as the model's float32 inputs
        // do.
        const double speech = f < P ? static_cast<double>(mel[static_cast<std::size_t>(f)][static_cast<std::size_t>(c)] * 0.1f) : 0.0;
        return text + speech;
    };

    // The steps at t = 0, 1/7, 1/3, 3/5, each blending the noise anchor and the data estimate.
    const auto noise = LuxTtsSynthesizer::seededNoise(seed, static_cast<std::size_t>(E * dim));
    std::vector<double> x(noise.begin(), noise.end());
    // The times follow u / (2 − u) for u = 0, 1/4, 1/2, 3/4 and 1, so the early steps are shorter
    // than the late ones. The closing 1.0 serves only as the end of the fourth step.
    const double times[] = {0.0, 1.0 / 7.0, 1.0 / 3.0, 0.6, 1.0};
    for (int k = 0; k < 4; ++k) {
        const double t = times[k], next = times[k + 1];
        for (std::int64_t f = 0; f < E; ++f) {
            for (std::int64_t c = 0; c < dim; ++c) {
                double& value = x[static_cast<std::size_t>(f * dim + c)];
                // The time goes through float because the decoder takes t as a float32 input, and
                // 1/7 or 1/3 would otherwise differ slightly from what the model sees.
                const double v = target(f, c) - value + static_cast<double>(static_cast<float>(t));
                const double data = value + (1.0 - t) * v;
                // value − t × v is the estimated noise and data the estimated end point; the next
                // state mixes them by the next time. Going from 0 to 1/7 keeps 6/7 of the noise
                // and takes 1/7 of the data. The last step takes the data alone, which is what the
                // mix gives at next = 1.
                value = k == 3 ? data : (1.0 - next) * (value - t * v) + next * data;
            }
        }
    }
    // One decoder run per step; a second pass per step, for guidance for instance, would show up
    // here as 8.
    EXPECT_EQ(store->fmDecoder()->predictionCount(), 4u);

    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>((D - 1) * 512));
    double worst = 0.0;
    for (std::int64_t j = 0; j + 1 < D; ++j) {
        double sum = 0.0;
        // Column j of the audio comes from frame P + j, since the prompt's own frames are not
        // voiced. Dividing by 0.1 undoes the feature scale before the vocoder takes the mean over
        // the 100 channels.
        for (std::int64_t c = 0; c < dim; ++c) sum += x[static_cast<std::size_t>((P + j) * dim + c)] / 0.1;
        const double expected = std::tanh(sum / static_cast<double>(dim));
        // The fixture vocoder repeats a column's value 512 times, so every sample of the block is
        // compared with the same number. A shift by even one sample would show at the block edges.
        for (std::int64_t i = 0; i < 512; ++i)
            worst = std::max(worst, std::abs(static_cast<double>(result.samples[static_cast<std::size_t>(j * 512 + i)]) - expected));
    }
    // The margin allows for float32 rounding in the models against the double arithmetic above.
    EXPECT_LT(worst, 1e-4);
}

TEST(LuxTtsManager, RefusesBadSpeedsAndSizes) {
    const auto& repo = repository("gpu");
    LuxTtsManager manager(repo.root(), "gpu");
    manager.initialize();
    EXPECT_STREQ(luxFailure([&] { manager.synthesizeTokenIds(ids(20), repo.prompt(), ids(40), 0.0f, 42); }).what(),
                 "LuxTTS prompt audio invalid: speed must be > 0 (got 0.0)");
    EXPECT_STREQ(luxFailure([&] { manager.synthesizeTokenIds(ids(20), repo.prompt(), ids(40), -1.5f, 42); }).what(),
                 "LuxTTS prompt audio invalid: speed must be > 0 (got -1.5)");
    // NaN compares false with everything, so a plain test for speed <= 0 would let it through; it
    // has to be refused with the same message as zero.
    EXPECT_STREQ(luxFailure([&] { manager.synthesizeTokenIds(ids(20), repo.prompt(), ids(40), std::nanf(""), 42); }).what(),
                 "LuxTTS prompt audio invalid: speed must be > 0 (got nan)");
    // A tiny positive speed makes the estimate infinite: refused before any conversion.
    const auto tiny = luxFailure([&] { manager.synthesizeTokenIds(ids(20), repo.prompt(), ids(40), 1e-40f, 42); });
    EXPECT_EQ(tiny.kind(), LuxTtsError::Kind::inputTooLong);
    EXPECT_EQ(std::string(tiny.what()).find("frames (shorter text or shorter prompt required)") != std::string::npos, true)
        << tiny.what();
    // 281 / 40 × 20 / 1e-30 is about 1.4e32: finite, yet far outside a 64-bit integer. The limit
    // must therefore be applied to the floating-point estimate, before it becomes a frame count.
    const auto huge = luxFailure([&] { manager.synthesizeTokenIds(ids(20), repo.prompt(), ids(40), 1e-30f, 42); });
    EXPECT_EQ(huge.kind(), LuxTtsError::Kind::inputTooLong);

    // 128 + 128 tokens fill all 256 positions of the encoder input and leave none for the pad
    // slot, so 255 tokens is the most that fits.
    EXPECT_STREQ(luxFailure([&] { manager.synthesizeTokenIds(ids(128), repo.prompt(), ids(128), 1.0f, 42); }).what(),
                 "LuxTTS input exceeds the fixed CoreML shape bucket: prompt + text tokens 256 + pad slot > 256");
    // B = 255 fits the tokens, but 281 frames for 40 prompt tokens make the text too long.
    EXPECT_STREQ(
        luxFailure([&] { manager.synthesizeTokenIds(ids(215), repo.prompt(), ids(40), 1.0f, 42); }).what(),
        "LuxTTS input exceeds the fixed CoreML shape bucket: features length 1792 > 1024 frames (shorter text or shorter prompt required)");
    // 281 / 254 / 2 rounds up to one frame; at speed 1 two frames are enough.
    EXPECT_STREQ(luxFailure([&] { manager.synthesizeTokenIds(ids(1), repo.prompt(), ids(254), 2.0f, 42); }).what(),
                 "LuxTTS tokenizer failure: estimated only 1 generated frames \xE2\x80\x94 text too short");
    // Two frames are the least that can be heard: with the last frame giving no samples, they
    // yield 512, while a single frame would yield none.
    EXPECT_EQ(manager.synthesizeTokenIds(ids(1), repo.prompt(), ids(254), 1.0f, 42).generatedFrames, 2);
    EXPECT_STREQ(luxFailure([&] { manager.synthesizeTokenIds({}, repo.prompt(), ids(40), 1.0f, 42); }).what(),
                 "LuxTTS tokenizer failure: text produced no tokens");
    // With both sequences empty the prompt is the one reported, which fixes the order of the two
    // checks.
    EXPECT_STREQ(luxFailure([&] { manager.synthesizeTokenIds({}, repo.prompt(), {}, 1.0f, 42); }).what(),
                 "LuxTTS tokenizer failure: prompt produced no tokens");
    // The text after the path may depend on the loader, so only the beginning of the message is
    // compared; rfind with position 0 matches nothing but a prefix.
    const auto missing = luxFailure([&] { manager.synthesizeTokenIds(ids(20), repo.root() / "absent.wav", ids(40), 1.0f, 42); });
    EXPECT_EQ(
        std::string(missing.what()).rfind("LuxTTS prompt audio invalid: cannot load " + (repo.root() / "absent.wav").string(), 0), 0u);

    TempDir quiet;
    // Amplitude 0 writes a full second of zero samples, so this reaches the loudness check and not
    // the one for an empty file.
    writePromptWav(quiet.file("silent.wav"), 1.0, 0.0);
    EXPECT_STREQ(luxFailure([&] { manager.synthesizeTokenIds(ids(20), quiet.file("silent.wav"), ids(40), 1.0f, 42); }).what(),
                 "LuxTTS prompt audio invalid: prompt audio is silent");
}

TEST(LuxTtsManager, NotInitializedBeforeLoading) {
    LuxTtsManager manager(std::nullopt, "gpu");
    // The test writes no p.wav, so notInitialized rather than a prompt error also shows that the
    // store is checked before the audio is opened.
    EXPECT_EQ(luxFailure([&] { manager.synthesize("hi", "p.wav", "hi", 1.0f, 42); }).kind(), LuxTtsError::Kind::notInitialized);
    EXPECT_FALSE(manager.hasG2p()); // the store is checked before any lexicon is read
    EXPECT_EQ(luxFailure([&] { manager.synthesizePhonemes("a", "p.wav", "a", 1.0f, 42); }).kind(), LuxTtsError::Kind::notInitialized);
    EXPECT_EQ(luxFailure([&] { manager.synthesizeTokenIds({1}, "p.wav", {1}, 1.0f, 42); }).kind(), LuxTtsError::Kind::notInitialized);
    EXPECT_EQ(manager.logger().category(), "LuxTtsManager");
}

TEST(LuxTtsModelStore, RefusesVariantsThatAreNotGpuOrAne) {
    TempDir dir;
    // The variant becomes a folder name under the repository, so a value with path parts is
    // refused by the constructor itself, before a path is built from it.
    const auto refused = luxFailure([&] { LuxTtsManager(fs::path(dir.path()), "../x"); });
    EXPECT_NE(std::string(refused.what()).find("../x"), std::string::npos);
    EXPECT_EQ(luxFailure([&] { LuxTtsModelStore(fs::path(dir.path()), "../x", std::nullopt); }).kind(),
              LuxTtsError::Kind::modelFileNotFound);
    // The variant is matched exactly here: upper case is refused, not folded to "gpu".
    EXPECT_EQ(luxFailure([&] { LuxTtsResourceDownloader::ensureModels(fs::path(dir.path()), "GPU"); }).kind(),
              LuxTtsError::Kind::modelFileNotFound);
    EXPECT_TRUE(fs::is_empty(dir.path())); // nothing was touched
}

TEST(LuxTtsModelStore, LoadsEagerAndLazyModelsAndReadsLayouts) {
    const auto& repo = repository("gpu");
    LuxTtsModelStore store(repo.root(), "gpu", MLComputeUnits::cpuOnly);
    // Before loadIfNeeded() even the vocoders, which are otherwise loaded on demand, report
    // notInitialized.
    EXPECT_EQ(luxFailure([&] { store.vocoder(282); }).kind(), LuxTtsError::Kind::notInitialized);
    EXPECT_EQ(luxFailure([&] { store.textEncoder(); }).kind(), LuxTtsError::Kind::notInitialized);
    EXPECT_FALSE(store.repoDirectory());
    EXPECT_EQ(store.logger().category(), "LuxTtsModelStore");
    store.loadIfNeeded();
    EXPECT_EQ(store.fmDecoder()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    // 300 frames do not fit the 282 bucket, so the next larger bundle is chosen. From then on
    // hasVocoder(300) is true.
    EXPECT_EQ(store.vocoder(300)->bundlePath().filename(), "Vocoder555.mlmodelc");
    EXPECT_TRUE(store.hasVocoder(300));
    store.unload();
    EXPECT_FALSE(store.hasVocoder(300));
    EXPECT_EQ(luxFailure([&] { store.tokenizer(); }).kind(), LuxTtsError::Kind::notInitialized);
    // Unlike the tokenizer, a vocoder can still be had after unload(): it is loaded again on
    // request, with the same compute units as before.
    EXPECT_EQ(store.vocoder(282)->configuration().computeUnits, MLComputeUnits::cpuOnly);

    // Rows padded to 16 are read through their stride; a transposed output is refused.
    const auto& padded = repository("gpu", TokenEmbedsLayout::paddedRows);
    LuxTtsManager paddedManager(padded.root(), "gpu");
    paddedManager.initialize();
    const auto& plain = repository("gpu");
    LuxTtsManager plainManager(plain.root(), "gpu");
    plainManager.initialize();
    // Prompt and text use different ids, so reading padded rows as if they were packed would mix
    // values of other rows and change the audio.
    EXPECT_EQ(paddedManager.synthesizeTokenIds(ids(20, 7), padded.prompt(), ids(40, 5), 1.0f, 9).samples,
              plainManager.synthesizeTokenIds(ids(20, 7), plain.prompt(), ids(40, 5), 1.0f, 9).samples);

    const auto& transposed = repository("gpu", TokenEmbedsLayout::transposed);
    LuxTtsManager transposedManager(transposed.root(), "gpu");
    transposedManager.initialize();
    // The 61 rows are 40 prompt tokens, 20 text tokens and the pad slot. Strides of 1 per token
    // and 256 per channel mean that a token's 100 values are not adjacent, so the read is refused
    // instead of returning mixed-up values.
    EXPECT_STREQ(luxFailure([&] { transposedManager.synthesizeTokenIds(ids(20), transposed.prompt(), ids(40), 1.0f, 42); }).what(),
                 "LuxTTS inference failed at TextEncoder: unexpected output layout: shape [1, 256, 100] strides [25600, 1, 256] dtype "
                 "65568 for 61\xC3\x97"
                 "100 read");
}

TEST(LuxTtsModelStore, RefusesDownloadsOutsideTheRepositoryFolder) {
    // A root of "/" is never a models root: refused before the hub is asked.
    EXPECT_THROW(LuxTtsResourceDownloader::ensureModels(fs::path("/"), "gpu"), fs::filesystem_error);
    const auto& repo = repository("gpu");
    // A complete folder is returned as it is; the argument is the root and the result the "luxtts"
    // folder inside it.
    EXPECT_EQ(LuxTtsResourceDownloader::ensureModels(repo.root(), "gpu"), repo.root() / "luxtts");
}

TEST(LuxTtsModelStore, StartsTheDownloadWhenAnyFileIsMissing) {
    // Offline, the hub refuses at once: the refusal shows that a download was asked for.
    ModelHub::setOfflineMode(true);
    TempDir dir;
    const fs::path folder = writeLuxTtsRepository(dir.path(), "gpu");
    // Removing the smallest file, whose content is just "{}", shows that the models alone do not
    // make a folder complete.
    fs::remove(folder / "config.json");
    const auto failure = luxFailure([&] { LuxTtsResourceDownloader::ensureModels(fs::path(dir.path()), "gpu"); });
    // The switch is static and would carry over into later tests, so it is set back as soon as the
    // call has returned.
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(failure.kind(), LuxTtsError::Kind::downloadFailed);
    EXPECT_EQ(std::string(failure.what()).rfind("LuxTTS model download failed: ", 0), 0u);
}

TEST(LuxTtsManager, TheThreeFormsReachTheSameSynthesis) {
    const auto& repo = repository("gpu");
    LuxTtsManager manager(repo.root(), "gpu");
    manager.initialize();
    const std::string text = "They will lead us on Friday.";
    const std::string prompt = "I read the record in June.";
    const auto g2p = manager.englishG2p();
    const auto tokenizer = manager.store()->tokenizer();
    const auto fromText = manager.synthesize(text, repo.prompt(), prompt, 1.0f, 7);
    // Each form enters one stage later: text is turned into phonemes, phonemes into ids, ids go
    // straight to synthesis. Doing the earlier stages by hand with the manager's own g2p and
    // tokenizer must give identical samples for the same seed.
    const auto fromPhonemes = manager.synthesizePhonemes(g2p->phonemize(text), repo.prompt(), g2p->phonemize(prompt), 1.0f, 7);
    const auto fromIds = manager.synthesizeTokenIds(tokenizer->tokenIds(std::string_view(g2p->phonemize(text))), repo.prompt(),
                                                    tokenizer->tokenIds(std::string_view(g2p->phonemize(prompt))), 1.0f, 7);
    EXPECT_EQ(fromText.samples, fromPhonemes.samples);
    EXPECT_EQ(fromText.samples, fromIds.samples);
    EXPECT_EQ(fromText.featuresLength, fromIds.featuresLength);

    TempDir dir;
    writePromptWav(dir.file("empty.wav"), 0.0);
    EXPECT_STREQ(luxFailure([&] { manager.synthesizeTokenIds(ids(20), dir.file("empty.wav"), ids(40), 1.0f, 42); }).what(),
                 "LuxTTS prompt audio invalid: no samples");
    // About 100 samples give (100 + 128) / 256 = 0 mel frames, so the file is not empty and still
    // holds nothing to take a voice from.
    writePromptWav(dir.file("short.wav"), 100.0 / 24000.0);
    EXPECT_STREQ(luxFailure([&] { manager.synthesizeTokenIds(ids(20), dir.file("short.wav"), ids(40), 1.0f, 42); }).what(),
                 "LuxTTS prompt audio invalid: prompt too short for one mel frame");
}

TEST(LuxTtsManager, TakesItsDefaultVariantFromTheEnvironment) {
    const char* saved = std::getenv("KELVANE_LUXTTS_VARIANT");
    // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
    // Afterwards the pointer only tells whether the variable was set at all.
    const std::string before = saved ? saved : "";
    // A value from the environment is trimmed and lower-cased, and an unknown or empty one falls
    // back to "gpu". The same "../x" passed as an argument throws instead.
    for (const auto& [value, expected] :
         std::vector<std::pair<const char*, std::string>>{{" ANE\n", "ane"}, {"gpu", "gpu"}, {"../x", "gpu"}, {"", "gpu"}}) {
        setenv("KELVANE_LUXTTS_VARIANT", value, 1);
        EXPECT_EQ(LuxTtsManager().variant(), expected) << value;
    }
    if (saved) setenv("KELVANE_LUXTTS_VARIANT", before.c_str(), 1);
    else unsetenv("KELVANE_LUXTTS_VARIANT");
}
