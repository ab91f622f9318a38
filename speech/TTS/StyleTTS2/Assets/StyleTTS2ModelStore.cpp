/*
 * Loads CoreML bundles from the repository folder and hands them out as shared pointers.
 * loadIfNeeded() obtains the folder, records it and fills models_ in the order of the Base enum;
 * the named accessors only look up those slots. Requests that depend on a token count go through
 * bucketModel(), which picks a base model or a larger bucket and loads the latter on demand. It
 * needs the recorded folder for that, so loadIfNeeded() has to run first. mutex_ guards the slots,
 * the bucket maps and the folder, and is released around each download and load.
 */
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"

#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModel;

namespace {

// One row of the table in baseBundle(). The name is held by pointer, so it must point at a string
// that lives as long as the table.
struct BaseBundle {
    const std::string* name;
    MLComputeUnits units; // when the store's units are not cpuOnly
};

// `index` is a Base value, and the same number picks the slot in models_. The rows must therefore
// stay in the order of the enum: a swapped pair would make an accessor return the other model. The
// index is not checked and must be below Base::count.
const BaseBundle& baseBundle(int index) {
    namespace N = ModelNames::StyleTTS2;
    static const BaseBundle bundles[] = {
        {&N::textEncoderFile, MLComputeUnits::cpuOnly},           {&N::bertFile, MLComputeUnits::all},
        {&N::refEncoderFile, MLComputeUnits::cpuAndGPU},          {&N::fusedDiffusionSamplerFile, MLComputeUnits::all},
        {&N::durationPredictorFile, MLComputeUnits::cpuOnly},     {&N::fusedF0nHarSourceFile, MLComputeUnits::cpuOnly},
        {&N::decoderPreFile, MLComputeUnits::cpuAndNeuralEngine}, {&N::decoderUpsampleFile, MLComputeUnits::cpuOnly},
    };
    return bundles[index];
}

} // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::loadBundle(const fs::path& folder, const std::string& name,
                                                           MLComputeUnits units) const {
    tolvek::ml::MLModelConfiguration configuration;
    // Only cpuOnly on the store overrides the bundle's own units. With cpuAndGPU on the store, the
    // BERT bundle is still configured with `all`.
    configuration.computeUnits = computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : units;
    const fs::path bundle = folder / name;
    // Checked ahead of the load so that an absent bundle is reported as modelFileNotFound;
    // whatever the load itself throws becomes corruptedModel.
    if (!fs::exists(bundle)) throw StyleTTS2Error::modelFileNotFound(name);
    Model model;
    try {
        model = MLModel::load(bundle, configuration);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::corruptedModel(name, error.what());
    }
    logger_.info("Loaded " + name);
    return model;
}

void StyleTTS2ModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (models_[static_cast<int>(Base::textEncoder)]) return;
    }
    // Runs without the lock, since a download can take long and would block every accessor
    // meanwhile.
    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the first model loads, so repoDir() and bucketModel() have the folder
        // even if a load below throws.
        repoDirectory_ = folder;
    }
    logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < static_cast<int>(Base::count); ++i) {
        const BaseBundle& bundle = baseBundle(i);
        // The load happens before the lock is taken, and each model is published as soon as it is
        // ready. Another thread can therefore already get the first models while later ones are
        // still loading.
        Model model = loadBundle(folder, *bundle.name, bundle.units);
        std::lock_guard lock(mutex_);
        models_[i] = std::move(model);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    logger_.info(std::string("StyleTTS2 default models loaded in ") + text + "s");
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::base(Base which) const {
    std::lock_guard lock(mutex_);
    // The pointer is copied under the lock, so the caller's model stays alive even if unload()
    // empties the slot right afterwards.
    Model model = models_[static_cast<int>(which)];
    if (!model) throw StyleTTS2Error::notInitialized();
    return model;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::textEncoder() const { return base(Base::textEncoder); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::bert() const { return base(Base::bert); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::refEncoder() const { return base(Base::refEncoder); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::fusedDiffusionSampler() const { return base(Base::fusedDiffusionSampler); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::durationPredictor() const { return base(Base::durationPredictor); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::fusedF0nHarSource() const { return base(Base::fusedF0nHarSource); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoderPre() const { return base(Base::decoderPre); }
StyleTTS2ModelStore::Model StyleTTS2ModelStore::decoderUpsample() const { return base(Base::decoderUpsample); }

// Returns the first size that fits, which is the smallest only while bucketTokenSizes() is in
// ascending order. With 64, 128 and 256, a count of 65 gives 128 and 257 throws.
int StyleTTS2ModelStore::resolveBucket(std::int64_t tokenCount) const {
    for (const int size : StyleTTS2Constants::bucketTokenSizes())
        if (size >= tokenCount) return size;
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

// The pointer to member lets one body serve both the BERT and the sampler map. Counts up to
// defaultBertTokens never touch the map: with a limit of 57, 57 tokens use the base model and 58
// go to bucket 64.
StyleTTS2ModelStore::Model StyleTTS2ModelStore::bucketModel(std::int64_t tokenCount, Base baseModel,
                                                            std::map<int, Model> StyleTTS2ModelStore::*bucketMap,
                                                            const std::string& prefix) {
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return base(baseModel);
    const int size = resolveBucket(tokenCount);
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        const auto& loaded = this->*bucketMap;
        // A hit returns before the folder is looked at, so only a bucket not yet loaded needs
        // repoDirectory_.
        if (const auto found = loaded.find(size); found != loaded.end()) return found->second;
        if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
        folder = *repoDirectory_;
    }
    // Fetches every model of the bucket, so after bertModel(100) the sampler for the same size is
    // normally on disk and only has to be loaded.
    StyleTTS2ResourceDownloader::ensureBucket(size, folder);
    Model model = loadBundle(folder, prefix + std::to_string(size) + ".mlmodelc", MLComputeUnits::all);
    // Two threads may arrive here with the same size. The later assignment replaces the map's
    // entry, and each caller still returns the model it loaded itself.
    std::lock_guard lock(mutex_);
    (this->*bucketMap)[size] = model;
    return model;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bertModel(std::int64_t tokenCount) {
    return bucketModel(tokenCount, Base::bert, &StyleTTS2ModelStore::bucketBertModels_, "bert_fp16_t");
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::samplerModel(std::int64_t tokenCount) {
    return bucketModel(tokenCount, Base::fusedDiffusionSampler, &StyleTTS2ModelStore::bucketSamplerModels_,
                       "fused_diffusion_sampler_fp16_t");
}

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

// Models in use live on through their callers' pointers. As repoDirectory_ stays set, a bucket can
// be loaded again straight away, while the base accessors throw notInitialized until
// loadIfNeeded() has run again.
void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    for (auto& model : models_) model.reset();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

} // namespace kelvane
