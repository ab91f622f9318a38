// Host time of Kokoro synthesis: the English front end (normaliser and phonemizer), the
// vocabulary encoding, the style row, the f16/f32 glue between the seven stages, the
// duration handling and the WAV writing, as wall time less the time spent in model
// predictions, over about 60 s of speech in short sentences. The stage models are the small
// fixture bundles the tests write (their widths are fixture choices), so the predictions
// are cheap and the host share is what remains. Everything runs on one thread. Prints one
// JSON line per figure.
//
//   KokoroHostBench [--seconds N]
#include "bench/asr/HostBenchSupport.h"
#include "platform/ml/Threading.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneManager.h"
#include "support/KokoroFixtures.h"

#include <cblas.h>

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

double predictionSeconds(const KokoroAneModelStore& store) {
    double total = 0;
    for (KokoroAneStage stage : KokoroAneStage::allCases()) total += store.model(stage)->predictionSeconds();
    return total;
}

} // namespace

int main(int argc, char** argv) {
    const auto parsedSeconds = hostbench::parseSeconds(argc, argv, 60);
    if (!parsedSeconds) return 2;
    const double targetSeconds = *parsedSeconds;
    tolvek::ml::setThreadCount(1);
    openblas_set_num_threads(1);

    const auto folder = hostbench::makeTemporaryFolder("kokoro-bench");
    if (!folder) return 1;
    const fs::path scratch = *folder;
    const fs::path repository = scratch / "ANE";
    const fs::path lexicon = scratch / "kokoro";
    kelvane::testing::writeKokoroRepository(repository, KokoroAneVariant::english);
    kelvane::testing::writeEnglishLexicon(
        lexicon,
        {{"hello", {"h", "ə", "l", "O"}},
         {"world", {"w", "ɜ", "ɹ", "l", "d"}},
         {"is", {"ɪ", "s"}},
         {"big", {"b", "ɪ", "ɡ"}},
         {"sing", {"s", "ɪ", "ŋ"}},
         {"we", {"w", "i"}},
         {"all", {"ɑ", "l"}},
         {"fun", {"f", "ə", "n"}}},
        {{"A", {"A"}}, {"B", {"b", "i"}}, {"F", {"ɛ", "f"}}, {"I", {"I"}}, {"S", {"ɛ", "s"}}, {"U", {"j", "u"}}});

    KokoroAneManagerOptions options;
    options.resources = kelvane::testing::folderResources(repository, lexicon);
    options.loadEnglishG2P = [] {};
    // Words outside the lexicon get a fixed answer; the neural model is not what is measured.
    options.englishFallback = [](const std::string&) { return std::optional<std::vector<std::string>>({"d", "ə"}); };
    KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, std::nullopt, std::nullopt, nullptr, options);
    manager.initialize();
    const auto store = manager.store();

    // Short sentences of lexicon words, an initialism and one word for the fallback.
    const std::vector<std::string> sentences{"Hello world, we sing!", "We all sing, hello.", "Is the world big?", "Fun is big, FBI.",
                                             "We sing all day."};
    // One sentence first, so one-time work (the grammar normaliser's first load, the
    // lexicon) is not counted as per-sentence host time; it is printed on its own.
    const auto warmStart = std::chrono::steady_clock::now();
    manager.synthesize(sentences.front());
    const double firstCall = std::chrono::duration<double>(std::chrono::steady_clock::now() - warmStart).count();
    const double startPredictions = predictionSeconds(*store);
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = threadCpuSeconds();
    double audioSeconds = 0;
    int calls = 0;
    std::size_t wavBytes = 0;
    while (audioSeconds < targetSeconds) {
        const auto wav = manager.synthesize(sentences[static_cast<std::size_t>(calls) % sentences.size()]);
        wavBytes += wav.size();
        audioSeconds += static_cast<double>((wav.size() - 44) / 2) / KokoroAneConstants::sampleRate;
        ++calls;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = threadCpuSeconds() - startCpu;
    const double predictions = predictionSeconds(*store) - startPredictions;
    const double host = wall - predictions;
    figure("Kokoro host time share of synthesised audio", 100.0 * host / audioSeconds, "%",
           with("goal", 2.0) + with("hostSeconds", host) + with("wallSeconds", wall) + with("predictionSeconds", predictions) +
               with("audioSeconds", audioSeconds) + with("sentences", calls) + with("wavBytes", static_cast<double>(wavBytes)));
    // On a busy machine the wall time also holds the time other processes had the core;
    // the thread's own CPU time less the predictions leaves that out (predictions are
    // timed by the wall clock, so this errs low when they were interrupted).
    figure("Kokoro host CPU time share of synthesised audio", 100.0 * (cpu - predictions) / audioSeconds, "%",
           with("goal", 2.0) + with("cpuSeconds", cpu));
    figure("Kokoro host time per sentence", 1000.0 * host / calls, "ms", with("sentences", calls));
    figure("Kokoro first sentence (one-time loads included)", 1000.0 * firstCall, "ms");
    fs::remove_all(scratch);
    return 0;
}
