/*
 * Writes and preloads named model variants, wraps models to count or fail calls, and turns
 * recognizer output into comparable results. shared builds on variant, and loaded gives each test
 * its own manager over such a set. A test typically renders a script to audio, passes it to run
 * and compares the outcome with expected or with another run.
 */
#include "tests/speech/ASR/Parakeet/Streaming/support/MultilingualRecognizerHarness.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

namespace kelvane::multilingual_test {

namespace fs = std::filesystem;
namespace oracle = multilingual_oracle;
using Manager = StreamingNemotronMultilingualAsrManager;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLState;

fs::path variant(const std::string& name, const oracle::VariantOptions& options) {
    // The variants of this process, removed as it ends.
    static const struct Root {
        // The process id keeps test processes running side by side out of each other's folders.
        fs::path path = fs::temp_directory_path() / ("tolvek-multilingual-" + std::to_string(::getpid()));
        ~Root() {
            // The error_code overload keeps a failed removal from throwing out of a destructor at
            // exit.
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } root;
    static std::mutex mutex;
    static std::map<std::string, fs::path> written;
    std::lock_guard lock(mutex);
    // The name alone is the key: options count only on the first call, so one name must go with
    // one set of options.
    if (auto found = written.find(name); found != written.end()) return found->second;
    const fs::path folder = root.path / name;
    // Clears leftovers of an earlier process with the same id, or of a write that threw before the
    // name was recorded.
    fs::remove_all(folder);
    oracle::writeVariant(folder, options);
    written.emplace(name, folder);
    return folder;
}

const SharedNemotronMultilingualModels& shared(const std::string& name, const oracle::VariantOptions& options) {
    static std::mutex mutex;
    static std::map<std::string, SharedNemotronMultilingualModels> sets;
    const fs::path folder = variant(name, options);
    std::lock_guard lock(mutex);
    if (auto found = sets.find(name); found != sets.end()) return found->second;
    // Preloading under the lock makes other callers wait instead of loading twice. Map insertions
    // do not move elements, so references handed out earlier stay valid.
    return sets.emplace(name, Manager::preloadShared(folder)).first->second;
}

std::shared_ptr<const MLModel> tapped(std::shared_ptr<const MLModel> inner, std::shared_ptr<Tap> tap) {
    return MLModel::scripted(inner->modelDescription(), [inner, tap](const MLFeatureProvider& input, MLState*) {
        const int call = ++tap->calls;
        if (tap->fail) tap->fail(call);
        return inner->prediction(input);
    });
}

std::vector<int> script(int frames, unsigned seed) {
    std::vector<int> codes;
    unsigned state = seed * 2654435761u + 1;
    for (int i = 0; i < frames; ++i) {
        // Unsigned arithmetic wraps, and the pick comes from the upper bits because the low bits
        // of such a generator repeat quickly.
        state = state * 1103515245u + 12345u;
        const int pick = static_cast<int>((state >> 16) % 10);
        // Picks 7 to 9 become 0 and 4 becomes 5, leaving codes 0, 1, 2, 3, 5 and 6. Seed 0 starts
        // at state 1, steps to 1103527590, shifts to 16838, picks 8 and so emits 0.
        codes.push_back(pick >= 7 ? 0 : pick == 4 ? 5 : pick);
    }
    return codes;
}

Result run(Manager& manager, const std::vector<float>& audio, std::size_t piece) {
    // Empty audio skips this loop and goes straight to finishing, which collects what the manager
    // already holds. The piece size must not be zero.
    for (std::size_t at = 0; at < audio.size(); at += piece) {
        const std::span<const float> part(audio.data() + at, std::min(piece, audio.size() - at));
        try {
            manager.process(part);
        } catch (const std::exception&) {
            // The samples are kept; the next call decodes them again.
            manager.process(std::span<const float>());
        }
    }
    std::pair<std::string, std::vector<TokenTiming>> finished;
    try {
        finished = manager.finishWithTokenTimings();
    } catch (const std::exception&) {
        finished = manager.finishWithTokenTimings();
    }
    Result result{finished.first, {}, {}, manager.detectedLanguage()};
    for (const auto& timing : finished.second) {
        result.ids.push_back(timing.tokenId);
        result.starts.push_back(timing.startTime);
    }
    return result;
}

Result expected(const std::vector<int>& codes) {
    const auto expectation = oracle::expect(codes);
    // The text stays empty here, so compare single fields with a run that produced text, not whole
    // results.
    Result result;
    for (const auto& timing : expectation.timings) {
        result.ids.push_back(timing.tokenId);
        result.starts.push_back(timing.startTime);
    }
    result.language = expectation.language;
    return result;
}

std::unique_ptr<Manager> loaded(const SharedNemotronMultilingualModels& models) {
    auto manager = std::make_unique<Manager>();
    manager->loadFromShared(models);
    return manager;
}

} // namespace kelvane::multilingual_test
