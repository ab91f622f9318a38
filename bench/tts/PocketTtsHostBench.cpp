// The host side of PocketTTS synthesis over the generated 6-layer packs the tests write: 60 s
// of speech on the IO placement (key/value caches handed from step to step) and on the
// stateful placement (caches inside the model state). Host time is wall time minus the
// models' prediction time; it covers the cache hand-over, the noise, the Mimi state feedback
// and the WAV writing. Allocations of 1 MiB or more outside predictions show whether a
// cache-sized copy is made per frame. Run it pinned to one core (taskset -c 0) for the
// one-core figures; on a shared machine the wall times are noisy.
#include "bench/asr/HostAllocations.h"
#include "bench/asr/HostBenchSupport.h"
#include "speech/Shared/AtomicFile.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsGeneration.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelStore.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"

#include <chrono>
#include <cstdio>

using namespace kelvane;
using namespace kelvane::PocketTtsSynthesizer;
namespace fs = std::filesystem;
namespace ml = tolvek::ml;
namespace fx = kelvane::testing::pockettts;
using hostbench::figure;
using hostbench::with;

namespace {

constexpr double kTargetSeconds = 60.0;
constexpr double kFrameSeconds = 0.08;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The model, its allocations left out of the host's count.
std::shared_ptr<ml::MLModel> uncounted(const std::shared_ptr<ml::MLModel>& inner) {
    return ml::MLModel::scripted(inner->modelDescription(), [inner](const ml::MLFeatureProvider& input, ml::MLState*) {
        hostalloc::predicting.fetch_add(1);
        struct Leave {
            ~Leave() { hostalloc::predicting.fetch_sub(1); }
        } leave;
        return inner->prediction(input);
    });
}

double predictionSeconds(const std::vector<std::shared_ptr<ml::MLModel>>& models) {
    double total = 0;
    for (const auto& model : models) total += model->predictionSeconds();
    return total;
}

const std::string kSentence = "The quick brown fox jumps over the lazy dog again.";

std::shared_ptr<PocketTtsModelStore> store(const fs::path& base, const std::string& placement) {
    // No end of speech: every chunk runs its whole frame budget.
    fx::writePack(base / "Models/pocket-tts/v2.1/english", placement, {.eosOffset = 1e6f});
    auto s = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, base, PocketTtsPrecision::fp16,
                                                   placement == "aneState" ? PocketTtsModelPlacement::aneState
                                                                           : PocketTtsModelPlacement::gpu);
    s->loadIfNeeded();
    return s;
}

struct Run {
    double wall = 0, predictions = 0;
    std::size_t frames = 0;
    std::uint64_t allocations = 0, largeAllocations = 0;
};

void reportTime(const std::string& label, const Run& run) {
    const double audio = static_cast<double>(run.frames) * kFrameSeconds;
    const double host = run.wall - run.predictions;
    figure("PocketTTS " + label + " host time (wall - predictions) per synthesised second", 100.0 * host / audio, "%",
           with("goal", 3.0) + with("audio_s", audio) + with("wall_s", run.wall) + with("predictions_s", run.predictions));
}

void reportAllocations(const std::string& label, const Run& run) {
    figure("PocketTTS " + label + " allocations of 1 MiB or more outside predictions, per frame",
           static_cast<double>(run.largeAllocations) / static_cast<double>(run.frames), "per frame",
           with("allocations_per_frame", static_cast<double>(run.allocations) / static_cast<double>(run.frames)));
}

// `wrapped`: the models run inside wrappers that keep their allocations out of the count;
// the wrappers' own work would count as host time, so the time comes from an unwrapped run.
Run runIO(const fs::path& base, bool wrapped) {
    auto s = store(base / (wrapped ? "io-wrapped" : "io"), "gpu");
    IOModels models = ioModels(*s);
    std::vector<std::shared_ptr<ml::MLModel>> inner{models.cond, models.step, models.flow, models.mimi};
    if (wrapped) {
        models.cond = uncounted(models.cond);
        models.condPrefill = models.cond; // the gpu placement's one conditioning model plays both roles
        models.step = uncounted(models.step);
        models.flow = uncounted(models.flow);
        models.mimi = uncounted(models.mimi);
    }
    const auto constants = s->constants();
    const PocketTtsVoiceData voice = s->voiceData("alba");
    MimiState mimi = loadMimiInitialState(models.languageRoot, models.mimiKeys);
    const auto bos = createBosEmbedding(constants->bosEmbedding);
    SeededRNG rng(1);
    std::vector<float> samples;
    Run run;
    const double predictionsBefore = predictionSeconds(inner);
    const auto allocationsBefore = hostalloc::hostAllocations.load();
    const auto largeBefore = hostalloc::largeHostAllocations.load();
    const double start = now();
    for (int chunk = 0; static_cast<double>(run.frames) * kFrameSeconds < kTargetSeconds; ++chunk) {
        const auto normalized = normalizeText(kSentence, false, PocketTtsLanguage::english);
        KVCacheState kv = prefillKVCache(voice, textEmbeddings(normalized.text, *constants), constants->bosBeforeVoice, *models.cond,
                                         models.condKeys, *models.condPrefill, models.condPrefillKeys, models.useCondPrefill);
        runIOChunk(kv, models, *constants, bos, 0.7f, rng, mimi, kSentence, normalized.framesAfterEos,
                   {chunk, 0, std::nullopt, "bench"}, [&](AudioFrame frame) {
                       samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
                       ++run.frames;
                   });
    }
    const auto wav = AudioWAV::data(samples, 24000, true);
    writeFileAtomically(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()), base / "io.wav", 0600);
    run.wall = now() - start;
    run.predictions = predictionSeconds(inner) - predictionsBefore;
    run.allocations = hostalloc::hostAllocations.load() - allocationsBefore;
    run.largeAllocations = hostalloc::largeHostAllocations.load() - largeBefore;
    return run;
}

Run runState(const fs::path& base) {
    auto s = store(base / "state", "aneState");
    const PocketTtsStateModels models = s->stateModels();
    auto mimiModel = s->mimiDecoder();
    const auto mimiKeys = s->mimiDecoderKeys();
    const auto constants = s->constants();
    const PocketTtsVoiceData voice = s->voiceData("alba");
    PocketTtsStateEngine engine(models, 6);
    const auto snapshot = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, 6);
    MimiState mimi = loadMimiInitialState(s->repoDir(), mimiKeys);
    SeededRNG rng(1);
    std::vector<float> samples;
    const std::vector<std::shared_ptr<ml::MLModel>> all{models.prefill, models.generate, mimiModel};
    Run run;
    const double predictionsBefore = predictionSeconds(all);
    const auto allocationsBefore = hostalloc::hostAllocations.load();
    const auto largeBefore = hostalloc::largeHostAllocations.load();
    const double start = now();
    for (int chunk = 0; static_cast<double>(run.frames) * kFrameSeconds < kTargetSeconds; ++chunk) {
        const auto normalized = normalizeText(kSentence, false, PocketTtsLanguage::english);
        std::vector<float> flat;
        for (const auto& row : textEmbeddings(normalized.text, *constants)) flat.insert(flat.end(), row.begin(), row.end());
        engine.reset(snapshot);
        engine.prefill(flat, static_cast<int>(flat.size() / 1024));
        runStateChunk(engine, *mimiModel, mimiKeys, *constants, 0.7f, rng, mimi, kSentence, normalized.framesAfterEos,
                      {chunk, 0, std::nullopt, "bench"}, [&](AudioFrame frame) {
                          samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
                          ++run.frames;
                      });
    }
    const auto wav = AudioWAV::data(samples, 24000, true);
    writeFileAtomically(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()), base / "state.wav", 0600);
    run.wall = now() - start;
    run.predictions = predictionSeconds(all) - predictionsBefore;
    run.allocations = hostalloc::hostAllocations.load() - allocationsBefore;
    run.largeAllocations = hostalloc::largeHostAllocations.load() - largeBefore;
    return run;
}

} // namespace

int main() {
    const auto folder = hostbench::makeTemporaryFolder("pockettts-bench");
    if (!folder) return 1;
    hostalloc::largeAllocationBytes = 1 << 20;
    reportTime("IO placement (6 layers)", runIO(*folder, false));
    reportAllocations("IO placement (6 layers)", runIO(*folder, true));
    // The stateful predictions run unwrapped: the state path's count includes what the
    // runtime allocates inside them.
    const Run state = runState(*folder);
    reportTime("stateful placement (6 layers)", state);
    reportAllocations("stateful placement (6 layers, runtime allocations included)", state);
    fs::remove_all(*folder);
    return 0;
}
