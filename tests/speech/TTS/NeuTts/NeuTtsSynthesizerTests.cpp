// Whole syntheses through generated models at the contract's sizes: the prefill's caches
// of 2 x 28 x 1,048,576 values, a decode state of 56 buffers and a codec of 480 samples per
// code. The language model's scores fall off from a target that moves with the position,
// so greedy decoding draws known codes, and its end token is steered by position.
#include "NeuTtsTestSupport.h"
#include "platform/ml/Float16.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/NeuTts/NeuTtsConstants.h"
#include "speech/TTS/NeuTts/NeuTtsManager.h"
#include "speech/TTS/NeuTts/NeuTtsPrompt.h"
#include "speech/TTS/NeuTts/NeuTtsSynthesizer.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/support/FailureText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace kelvane::testing::neutts {
namespace {

namespace fs = std::filesystem;
namespace ml = tolvek::ml;

const std::string kText = "hello world";

struct Repository {
    TempFolder temp;
    fs::path repoDir;
    NeuTtsModels models;

    Repository(const std::string& name, const RepositoryOptions& options) : temp(name), repoDir(temp.path / "neutts-2e") {
        writeRepository(repoDir, options);
        models = NeuTtsModels::load(temp.path);
    }
    NeuTtsSynthesizer synthesizer() const { return NeuTtsSynthesizer(models); }
    std::int64_t promptLength() const {
        return static_cast<std::int64_t>(
            NeuTtsPrompt::buildIds(*models.tokenizer, kText, SpeakerReference::read(repoDir / "samples/alba.json"), "neutral").size());
    }
    std::uint64_t predictions() const {
        return models.prefill->predictionCount() + models.decode->predictionCount() + models.codec->predictionCount();
    }
};

RepositoryOptions endingAt(std::int64_t endAt, std::size_t referenceCodes = 5) {
    RepositoryOptions options;
    options.languageModel.endAt = endAt;
    options.referenceCodes = referenceCodes;
    return options;
}

// Code i of a greedy run sits at position n + i and is n + i + 27; each covers 480 samples,
// sample k being the code + k / 1000.
void expectGreedyAudio(const std::vector<float>& samples, std::int64_t n, std::int64_t codes) {
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(codes * 480));
    for (std::int64_t i = 0; i < codes; ++i) {
        ASSERT_EQ(samples[static_cast<std::size_t>(i * 480)], static_cast<float>(n + i + 27)) << "code " << i;
        ASSERT_FLOAT_EQ(samples[static_cast<std::size_t>(i * 480 + 479)], static_cast<float>(n + i + 27) + 0.479f);
    }
}

struct WarningCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    WarningCapture() {
        AppLogger::setMessageObserver([this](AppLogger::Level level, const std::string&, std::string_view message) {
            std::lock_guard lock(mutex);
            if (level >= AppLogger::Level::warning) lines.emplace_back(message);
        });
    }
    ~WarningCapture() { AppLogger::setMessageObserver({}); }
};

TEST(NeuTtsSynthesizer, EndTokenIsRefusedForTheFirstFiftyTokens) {
    // The end token scores highest from the first token on.
    const Repository repo("end-early", endingAt(0));
    const auto result = repo.synthesizer().synthesize(kText, "alba", "neutral", 1.0f, 1, 3);
    EXPECT_EQ(result.generatedTokenCount, 51);
    EXPECT_EQ(result.codeCount, 50);
    expectGreedyAudio(result.samples, repo.promptLength(), 50);
    EXPECT_GT(result.prefillSeconds, 0.0);
    EXPECT_GT(result.decodeSeconds, 0.0);
    EXPECT_GT(result.codecSeconds, 0.0);
}

TEST(NeuTtsSynthesizer, StopsAtPosition2046) {
    // 740 reference codes: a prompt near the window's end, so the context ends after about
    // 1,290 tokens, before 2000 codes.
    const Repository repo("context-end", endingAt(1 << 20, 740));
    const std::int64_t n = repo.promptLength();
    ASSERT_LE(n, 768);
    ASSERT_GT(n, 700);
    const auto result = repo.synthesizer().synthesize(kText, "cora", "neutral", 1.0f, 1, 3);
    EXPECT_EQ(result.generatedTokenCount, 2047 - n);
    EXPECT_EQ(result.codeCount, 2047 - n);
    expectGreedyAudio(result.samples, n, 2047 - n);
    EXPECT_EQ(result.samples.back(), 2046.0f + 27.0f + 0.479f);
    // One decode step per drawn token, the last one included (its scores go unused).
    EXPECT_EQ(repo.models.decode->predictionCount(), static_cast<std::uint64_t>(2047 - n));
}

TEST(NeuTtsSynthesizer, StopsAtTheCodecLimitWithAudioForEveryCode) {
    // 5 reference codes: 2000 codes come before the end of the context; generation ends there.
    const Repository repo("codec-limit", endingAt(1 << 20, 5));
    const std::int64_t n = repo.promptLength();
    ASSERT_GT(2047 - n, 2000);
    WarningCapture warnings;
    const auto result = repo.synthesizer().synthesize(kText, "alba", "neutral", 1.0f, 1, 3);
    EXPECT_EQ(result.generatedTokenCount, 2000);
    EXPECT_EQ(result.codeCount, 2000);
    expectGreedyAudio(result.samples, n, 2000);
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_NE(warnings.lines[0].find("2000"), std::string::npos) << warnings.lines[0];
}

TEST(NeuTtsSynthesizer, SameInputsAndSeedGiveTheSameTokensAndAudio) {
    Repository repo("repeat", endingAt(0));
    const auto synthesizer = repo.synthesizer();
    const auto first = synthesizer.synthesize(kText, "bram", "happy", 1.0f, 50, 11);
    const auto second = synthesizer.synthesize(kText, "bram", "happy", 1.0f, 50, 11);
    const auto other = synthesizer.synthesize(kText, "bram", "happy", 1.0f, 50, 12);
    EXPECT_EQ(first.codeCount, 50);
    EXPECT_EQ(first.samples, second.samples);
    EXPECT_NE(first.samples, other.samples);

    // Through the manager (default cache root), twice with one seed.
    EnvironmentScope cache("XDG_CACHE_HOME", repo.temp.path.c_str());
    fs::create_directories(repo.temp.path / "kelvane" / "Models");
    fs::rename(repo.repoDir, repo.temp.path / "kelvane" / "Models" / "neutts-2e");
    NeuTtsManager manager;
    const auto spoken = manager.synthesize(kText, "bram", "happy", 1.0f, 50, 11);
    EXPECT_EQ(spoken.sampleRate, 24000);
    EXPECT_EQ(spoken.samples, first.samples);
    EXPECT_EQ(manager.synthesize(kText, "bram", "happy", 1.0f, 50, 11).samples, first.samples);
}

TEST(NeuTtsSynthesizer, RefusesBeforeAnyModelRuns) {
    const Repository repo("refusals", endingAt(0));
    const auto synthesizer = repo.synthesizer();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first draws leave the end token out: one id fewer than the vocabulary holds can be
    // drawn (the bound was the vocabulary's ids, and a topK of all of them failed in the
    // sampler after the prefill had run).
    const auto idCount = static_cast<int>(repo.models.tokenizer->idCount());
    const std::string ids = std::to_string(idCount - 1);
    const std::string bound = " (must lie between 1 and " + ids + ", the vocabulary's ids less the end token)";
    struct Case {
        std::string speaker;
        std::string emotion;
        float temperature;
        int topK;
        std::string want;
    };
    const std::vector<Case> cases{
        {"zed", "neutral", 1.0f, 50, "Unknown speaker 'zed'. Available: alba, bram, cora, dario"},
        {"Alba", "neutral", 1.0f, 50, "Unknown speaker 'Alba'. Available: alba, bram, cora, dario"},
        {"alba", "Neutral", 1.0f, 50,
         "Unknown emotion 'Neutral'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised"},
        {"alba", "neutral", 1.0f, 0, "Invalid argument: topK 0" + bound},
        {"alba", "neutral", 1.0f, idCount, "Invalid argument: topK " + std::to_string(idCount) + bound},
        {"alba", "neutral", 1.0f, idCount + 1, "Invalid argument: topK " + std::to_string(idCount + 1) + bound},
        {"alba", "neutral", nan, 50, "Invalid argument: temperature nan"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureText([&] { synthesizer.synthesize(kText, c.speaker, c.emotion, c.temperature, c.topK, 1); }), c.want);
    EXPECT_EQ(repo.predictions(), 0u);

    // A malformed reference file is the JSON reader's error.
    writeText(repo.repoDir / "samples" / "dario.json", R"({"codes": "none", "text": "x"})");
    EXPECT_THROW(synthesizer.synthesize(kText, "dario", "neutral", 1.0f, 50, 1), nlohmann::json::exception);
    EXPECT_EQ(repo.predictions(), 0u);
}

TEST(NeuTtsSynthesizer, NoSpeechAmongTheDrawnTokensFails) {
    RepositoryOptions options = endingAt(0);
    options.languageModel.targetBase = 0; // text tokens only
    const Repository repo("no-speech", options);
    EXPECT_EQ(failureText([&] { repo.synthesizer().synthesize(kText, "alba", "neutral", 1.0f, 1, 3); }),
              "The language model produced no speech tokens");
    EXPECT_EQ(repo.models.codec->predictionCount(), 0u);
}

TEST(NeuTtsSynthesizer, CachesOfTheWrongSizeOrTypeAreRefusedBeforeTheCopy) {
    const std::vector<std::pair<PrefillVariant, std::string>> cases{
        {PrefillVariant::shortCaches,
         "Model output 'kv_k (float32, 29360100 values; needs float32 with at least 29360128)' missing or has unexpected type"},
        {PrefillVariant::halfCaches,
         "Model output 'kv_k (float16, 29360128 values; needs float32 with at least 29360128)' missing or has unexpected type"},
    };
    for (const auto& [variant, want] : cases) {
        RepositoryOptions options = endingAt(0);
        options.prefill = variant;
        const Repository repo("caches", options);
        EXPECT_EQ(failureText([&] { repo.synthesizer().synthesize(kText, "alba", "neutral", 1.0f, 1, 3); }), want);
        EXPECT_EQ(repo.models.decode->predictionCount(), 0u);
    }
}

TEST(NeuTtsSynthesizer, SeedStateCopiesEveryLayerBlockReadThroughTheStrides) {
    const Repository repo("seed", endingAt(0));
    constexpr std::int64_t block = 1048576;
    constexpr std::int64_t pitch = block + 3; // rows padded by three values
    auto keys = std::make_shared<std::vector<float>>(static_cast<std::size_t>(28 * pitch), -7.0f);
    auto values = std::make_shared<std::vector<float>>(static_cast<std::size_t>(28 * block));
    for (std::int64_t l = 0; l < 28; ++l)
        for (std::int64_t i = 0; i < block; ++i) {
            (*keys)[static_cast<std::size_t>(l * pitch + i)] = static_cast<float>(l) + static_cast<float>(i % 1024) / 1024.0f;
            (*values)[static_cast<std::size_t>(l * block + i)] = -static_cast<float>(l) - static_cast<float>(i % 2048) * 0.0001f;
        }
    ml::MLMultiArray kvK(keys->data(), {28, block}, ml::MLMultiArrayDataType::float32, {pitch, 1}, [keys](void*) {});
    ml::MLMultiArray kvV(values->data(), {28, block}, ml::MLMultiArrayDataType::float32, {block, 1}, [values](void*) {});
    auto state = repo.models.decode->makeState();
    NeuTtsSynthesizer::seedState(*state, kvK, kvV);
    for (std::int64_t l : {0, 13, 27}) {
        const auto k = state->multiArray("kv_k_" + std::to_string(l));
        const auto v = state->multiArray("kv_v_" + std::to_string(l));
        const auto* kh = static_cast<const std::uint16_t*>(k.dataPointer());
        const auto* vh = static_cast<const std::uint16_t*>(v.dataPointer());
        for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1023}, std::int64_t{4097}, block - 1}) {
            ASSERT_EQ(kh[i], ml::floatToHalf((*keys)[static_cast<std::size_t>(l * pitch + i)])) << l << " " << i;
            ASSERT_EQ(vh[i], ml::floatToHalf((*values)[static_cast<std::size_t>(l * block + i)])) << l << " " << i;
        }
    }

    // A short cache, or a state buffer of another type, is refused with the counts before
    // anything is written.
    ml::MLMultiArray small({28, block - 1}, ml::MLMultiArrayDataType::float32);
    auto fresh = repo.models.decode->makeState();
    EXPECT_EQ(failureText([&] { NeuTtsSynthesizer::seedState(*fresh, kvK, small); }),
              "Model output 'kv_v (float32, 29360100 values; needs float32 with at least 29360128)' missing or has unexpected type");
    writeDecode(repo.temp.path / "single.mlmodelc", {}, true);
    auto single = ml::MLModel::load(repo.temp.path / "single.mlmodelc")->makeState();
    EXPECT_EQ(failureText([&] { NeuTtsSynthesizer::seedState(*single, kvK, kvV); }),
              "Model output 'kv_k_0 (float32, 1048576 values; needs float16 with at least 1048576)' missing or has unexpected type");
    for (const auto& name : single->names()) {
        const auto buffer = single->multiArray(name);
        const auto* bytes = static_cast<const unsigned char*>(buffer.dataPointer());
        ASSERT_TRUE(std::all_of(bytes, bytes + 4096, [](unsigned char b) { return b == 0; })) << name;
    }
}

} // namespace
} // namespace kelvane::testing::neutts
