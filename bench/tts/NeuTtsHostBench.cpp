// The host side of a NeuTTS synthesis over generated models at the contract's sizes (prefill
// caches of 2 x 28 x 1,048,576 values, 56 decode state buffers) and a vocabulary of 200,000
// scores per step: the cache copy, top-k sampling with k = 50, the allocations per token,
// and a whole synthesis measured as wall time minus the models' prediction time. The copy and
// sampling figures are the thread's CPU time. Run it pinned to one core (taskset -c 0) for
// the one-core figures.
#include "bench/asr/HostAllocations.h"
#include "bench/asr/HostBenchSupport.h"
#include "speech/TTS/NeuTts/NeuTtsConstants.h"
#include "speech/TTS/NeuTts/NeuTtsPrompt.h"
#include "speech/TTS/NeuTts/NeuTtsSynthesizer.h"
#include "tests/speech/TTS/NeuTts/support/NeuTtsFixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <time.h>

using namespace kelvane;
namespace fs = std::filesystem;
namespace ml = tolvek::ml;
namespace fx = kelvane::testing::neutts;
using hostbench::figure;

namespace {

constexpr std::int64_t kVocabulary = 200000;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// CPU time of this thread: other work on a shared machine does not count.
double cpuNow() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace

int main() {
    const auto folder = hostbench::makeTemporaryFolder("neutts-bench");
    if (!folder) return 1;
    const fs::path repoDir = *folder / "neutts-2e";
    fx::RepositoryOptions options;
    options.languageModel.vocabulary = kVocabulary;
    options.referenceCodes = 100;
    const std::string text = "hello world";
    // The end token wins from 300 positions past the prompt on.
    {
        fx::writeRepository(repoDir, options);
        const NeuTtsModels probe = NeuTtsModels::load(*folder);
        const auto n = static_cast<std::int64_t>(
            NeuTtsPrompt::buildIds(*probe.tokenizer, text, SpeakerReference::read(repoDir / "samples/alba.json"), "neutral").size());
        fs::remove_all(repoDir);
        options.languageModel.endAt = n + 300;
    }
    fx::writeRepository(repoDir, options);
    const NeuTtsModels models = NeuTtsModels::load(*folder);

    // The cache copy: the prefill's caches into a fresh decode state, best of three.
    ml::MLMultiArray ids({1, NeuTtsConstants::prefillLength}, ml::MLMultiArrayDataType::int32);
    ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::int32);
    length.set(0, 10);
    const auto prefill = models.prefill->prediction(ml::MLDictionaryFeatureProvider::of({{"input_ids", ids}, {"input_len", length}}));
    const auto kvK = *prefill->featureValue("kv_k")->multiArrayValue();
    const auto kvV = *prefill->featureValue("kv_v")->multiArrayValue();
    auto state = models.decode->makeState();
    double copy = 1e9;
    for (int run = 0; run < 3; ++run) {
        const double start = cpuNow();
        NeuTtsSynthesizer::seedState(*state, kvK, kvV);
        copy = std::min(copy, cpuNow() - start);
    }
    figure("neutts_cache_copy", copy * 1000.0, "ms", hostbench::with("values", 2.0 * 28 * 1048576) + hostbench::with("goal_ms", 150));

    // Sampling: 200,000 scores, k = 50, with the per-token reading of the scores as floats.
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    ml::MLMultiArray scores({1, 1, kVocabulary}, ml::MLMultiArrayDataType::float32);
    auto* values = static_cast<float*>(scores.dataPointer());
    for (std::int64_t i = 0; i < kVocabulary; ++i) values[i] = normal(random);
    std::vector<float> logits;
    NeuTtsSynthesizer::SamplerSlots slots;
    SplitMix64 rng{1};
    NeuTtsSynthesizer::floatBuffer(scores, logits);
    NeuTtsSynthesizer::sampleTopK(logits, 50, 1.0f, 3, rng, slots);
    constexpr int kTokens = 2000;
    const std::uint64_t allocationsBefore = hostalloc::hostAllocations.load();
    double sampling = 0, reading = 0;
    std::int64_t sink = 0;
    for (int token = 0; token < kTokens; ++token) {
        values[token] += 0.5f; // scores change from step to step
        const double start = cpuNow();
        NeuTtsSynthesizer::floatBuffer(scores, logits);
        const double middle = cpuNow();
        sink +=
            NeuTtsSynthesizer::sampleTopK(logits, 50, 1.0f, token < 50 ? std::optional<std::int64_t>(3) : std::nullopt, rng, slots);
        sampling += cpuNow() - middle;
        reading += middle - start;
    }
    const std::uint64_t allocations = hostalloc::hostAllocations.load() - allocationsBefore;
    figure("neutts_topk50_per_token", sampling / kTokens * 1000.0, "ms",
           hostbench::with("scores", kVocabulary) + hostbench::with("goal_ms", 1));
    figure("neutts_score_read_per_token", reading / kTokens * 1000.0, "ms", hostbench::with("scores", kVocabulary));
    figure("neutts_allocations_per_token", static_cast<double>(allocations) / kTokens, "allocations",
           hostbench::with("tokens", kTokens) + hostbench::with("checksum", static_cast<double>(sink % 1000)));

    // A whole synthesis: wall time less the three models' prediction time.
    const NeuTtsSynthesizer synthesizer(models);
    const double predictedBefore =
        models.prefill->predictionSeconds() + models.decode->predictionSeconds() + models.codec->predictionSeconds();
    const double start = now();
    const auto result = synthesizer.synthesize(text, "alba", "neutral", 1.0f, 50, 5);
    const double wall = now() - start;
    const double predicted =
        models.prefill->predictionSeconds() + models.decode->predictionSeconds() + models.codec->predictionSeconds() - predictedBefore;
    figure("neutts_synthesis_host", (wall - predicted) * 1000.0, "ms",
           hostbench::with("wall_ms", wall * 1000.0) + hostbench::with("tokens", result.generatedTokenCount) +
               hostbench::with("codes", result.codeCount));
    figure("neutts_synthesis_host_per_token", (wall - predicted - copy) * 1000.0 / std::max(result.generatedTokenCount, 1), "ms",
           hostbench::with("scores", kVocabulary));
    fs::remove_all(*folder);
    return 0;
}
