/*
 * Writes the synthetic repository to temporary folders and loads a model set from one of them for
 * the tests to share. The shared folder and models are function-local statics, built on first use;
 * a variant gets a new folder on each call. The folder list is constructed before the model set
 * finishes loading, so it is destroyed after the set and the files outlast the models.
 */
#include "SyntheticModels.h"

#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "speech/Shared/Download/ModelHub.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace kelvane::testing {

namespace fs = std::filesystem;

namespace {

// Folders made here live until the test program ends.
struct Scratch {
    std::vector<fs::path> folders;
    ~Scratch() {
        std::error_code ignored;
        for (const auto& folder : folders) fs::remove_all(folder, ignored);
    }
    fs::path make() {
        std::string pattern = (fs::temp_directory_path() / "diarizer-models-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folders.emplace_back(pattern);
        return folders.back();
    }
};

Scratch& scratch() {
    static Scratch instance;
    return instance;
}

} // namespace

const fs::path& syntheticModelsDirectory() {
    static const fs::path directory = [] {
        auto folder = scratch().make();
        writeDiarizerRepository(folder);
        return folder;
    }();
    return directory;
}

const OfflineDiarizerModels& syntheticModels() {
    static const OfflineDiarizerModels models = [] {
        ModelHub::setOfflineMode(true); // the tests never reach for the network
        return OfflineDiarizerModels::load(syntheticModelsDirectory());
    }();
    return models;
}

fs::path writeVariantRepository(Variant variant) {
    auto folder = scratch().make();
    writeDiarizerRepository(folder, variant);
    return folder;
}

std::shared_ptr<const tolvek::ml::MLModel> loadBundle(const fs::path& bundle) { return tolvek::ml::MLModel::load(bundle); }

} // namespace kelvane::testing
