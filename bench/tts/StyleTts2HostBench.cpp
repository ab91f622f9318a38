// Host time of StyleTTS2 synthesis: phonemizing, cleaning, the reference mel, frame
// expansion and the glue between the stages, as wall time less the time spent in model
// predictions, over about 60 s of speech in sentences. The models are the small fixture
// bundles, so the predictions are cheap and the host share is what remains. Everything runs
// on one thread. Prints one JSON line per figure.
//
//   StyleTts2HostBench [--seconds N]
#include "bench/asr/HostBenchSupport.h"
#include "platform/ml/Threading.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Manager.h"
#include "support/StyleTTS2Fixtures.h"
#include "tests/speech/TTS/G2P/support/G2PFixtures.h"

#include <cblas.h>
#include <stdlib.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kelvane;
using hostbench::figure;
using hostbench::threadCpuSeconds;
using hostbench::with;

namespace {

double predictionSeconds(const StyleTTS2ModelStore& store, G2PModel& g2p) {
    double total = 0;
    const std::vector<StyleTTS2ModelStore::Model> models{store.textEncoder(),       store.bert(),
                                                         store.refEncoder(),        store.fusedDiffusionSampler(),
                                                         store.durationPredictor(), store.fusedF0nHarSource(),
                                                         store.decoderPre(),        store.decoderUpsample()};
    for (const auto& model : models) total += model->predictionSeconds();
    for (const auto& model : {g2p.encoder(), g2p.decoder()})
        if (model) total += model->predictionSeconds();
    return total;
}

} // namespace

int main(int argc, char** argv) {
    const auto parsedSeconds = hostbench::parseSeconds(argc, argv, 60);
    if (!parsedSeconds) return 2;
    const double targetSeconds = *parsedSeconds;
    tolvek::ml::setThreadCount(1);
    openblas_set_num_threads(1);

    const auto folder = hostbench::makeTemporaryFolder("styletts2-bench");
    if (!folder) return 1;
    const fs::path scratch = *folder;
    // Everything the manager fetches is already in place, so nothing reaches the network.
    setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    const fs::path kokoro = scratch / "cache" / "kelvane" / "Models" / "kokoro";
    kelvane::testing::writeG2PFolder(kokoro);
    kelvane::testing::writeLexicon(kokoro);
    kelvane::testing::writeStyleTTS2Folder(scratch / "models" / "styletts2");
    const fs::path reference = scratch / "ref.wav";
    kelvane::testing::writeReferenceWav(reference, 3.0);

    G2PModel g2p(kokoro);
    StyleTTS2Manager manager(scratch / "models", tolvek::ml::MLComputeUnits::cpuOnly, &g2p);
    manager.initialize();
    const auto store = manager.store();

    // Sentences of lexicon words with one word for the G2P model.
    const std::vector<std::string> sentences{"Hello world, okay?", "Okay, hello world! Hello, bad world.",
                                             "World okay hello; hello world okay.", "Hello, hello, hello world.",
                                             "Okay world, bed okay."};
    const double startPredictions = predictionSeconds(*store, g2p);
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = threadCpuSeconds();
    double audioSeconds = 0;
    int calls = 0;
    while (audioSeconds < targetSeconds) {
        const auto samples = manager.synthesize(sentences[static_cast<std::size_t>(calls) % sentences.size()], reference, 0.3f, 0.7f,
                                                static_cast<std::uint64_t>(calls + 1));
        audioSeconds += static_cast<double>(samples.size()) / StyleTTS2Constants::sampleRate;
        ++calls;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = threadCpuSeconds() - startCpu;
    const double predictions = predictionSeconds(*store, g2p) - startPredictions;
    const double host = wall - predictions;
    figure("StyleTTS2 host time share of synthesised audio", 100.0 * host / audioSeconds, "%",
           with("goal", 3.0) + with("hostSeconds", host) + with("wallSeconds", wall) + with("predictionSeconds", predictions) +
               with("audioSeconds", audioSeconds) + with("sentences", calls));
    // On a busy machine the wall time also holds the time other processes had the core;
    // the thread's own CPU time less the predictions leaves that out (predictions are
    // timed by the wall clock, so this errs low when they were interrupted).
    figure("StyleTTS2 host CPU time share of synthesised audio", 100.0 * (cpu - predictions) / audioSeconds, "%",
           with("goal", 3.0) + with("cpuSeconds", cpu));
    figure("StyleTTS2 host time per sentence", 1000.0 * host / calls, "ms", with("referenceSeconds", 3.0));
    fs::remove_all(scratch);
    return 0;
}
