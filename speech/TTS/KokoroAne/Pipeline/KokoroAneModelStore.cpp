/*
 * Loads and keeps what one Kokoro variant needs: the stage models, the vocabulary, voice packs
 * and, for Mandarin, the G2P pipeline. loadIfNeeded() comes first, since it records the repository
 * folder from which voicePack() and mandarinG2PPipeline() later load on demand. Fetching and
 * parsing run outside mutex_, and the results are then published in a short locked block.
 * cleanup() returns the store to its unloaded state but keeps the Mandarin custom lexicon.
 */
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"

#include "platform/io/FileInput.h"
#include "platform/text/FloatText.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Elapsed.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/Shared/KokoroAneError.h"

#include <chrono>
#include <cstdio>

namespace kelvane {

namespace fs = std::filesystem;
using Units = tolvek::ml::MLComputeUnits;

namespace {

// Gives all seven stages the same units; the mixed presets then overwrite single fields.
KokoroAneComputeUnits uniform(Units units) { return {units, units, units, units, units, units, units}; }

using tolvek::text::formatted;

} // namespace

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() {
    auto units = uniform(Units::cpuAndNeuralEngine);
    // Only the noise and tail stages leave the Neural Engine setting. aneTailCpu() changes the
    // same two.
    units.noise = units.tail = Units::cpuAndGPU;
    return units;
}

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailCpu() {
    auto units = uniform(Units::cpuAndNeuralEngine);
    units.noise = units.tail = Units::cpuOnly;
    return units;
}

KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }

KokoroAneComputeUnits KokoroAneComputeUnits::defaultUnits(const std::optional<KokoroAnePlatformVersion>& version) {
    // Major version 26 gives aneTailGpu(), and 27 gives aneTailCpu(). An unknown version also
    // gives aneTailCpu().
    return version && version->major < 27 ? aneTailGpu() : aneTailCpu();
}

// Only the default preset depends on the version. A value outside the list is treated like the
// default.
KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset,
                                                        const std::optional<KokoroAnePlatformVersion>& version) {
    switch (preset) {
    case TtsComputeUnitPreset::default_: return defaultUnits(version);
    case TtsComputeUnitPreset::allAne: return allAne();
    case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
    case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
    case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    }
    return defaultUnits(version);
}

Units KokoroAneComputeUnits::forStage(KokoroAneStage stage) const { return stageMember(*this, stage); }

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant, KokoroAneResources resources)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant), resources_(std::move(resources)) {}

// Starts with parts that are already loaded. If there is at least one model, loadIfNeeded()
// returns at once and fetches nothing, while isLoaded() still asks for all seven and a vocabulary.
KokoroAneModelStore::KokoroAneModelStore(PartialStagesForTesting loaded, KokoroAneVariant variant, KokoroAneResources resources)
    : models_(std::move(loaded.models)), vocab_(std::move(loaded.vocab)), repoDirectory_(std::move(loaded.repoDirectory)),
      computeUnits_(KokoroAneComputeUnits::defaultUnits()), variant_(variant), resources_(std::move(resources)) {}

void KokoroAneModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // One model is enough to count as loaded, because the block below publishes the whole set
        // at once.
        if (!models_.empty()) return;
    }
    // The lock is free from here on, so other threads can query the store meanwhile. Two first
    // callers may both load; the later result then replaces the earlier one.
    const fs::path folder = resources_.ensureModels(variant_, directory_);
    logger_.info("Loading 7 KokoroAne CoreML models from " + folder.string() + "...");
    const auto start = std::chrono::steady_clock::now();
    // Collected in a local map: if a later stage fails, the store remains unloaded and the next
    // call starts over.
    Models loaded;
    for (KokoroAneStage stage : KokoroAneStage::allCases()) {
        const fs::path bundle = folder / stage.bundleName();
        // Checked up front so that a missing bundle is reported by its own name.
        if (!fs::exists(bundle)) throw KokoroAneError::modelNotLoaded(stage.bundleName());
        tolvek::ml::MLModelConfiguration configuration;
        configuration.computeUnits = computeUnits_.forStage(stage);
        // Matters only for stages that may run on the GPU, such as noise and tail under
        // aneTailGpu().
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = std::chrono::steady_clock::now();
        loaded[stage] = tolvek::ml::MLModel::load(bundle, configuration);
        logger_.info("  loaded " + stage.bundleName() + " in " + formatted("%.0f", millisecondsSince(stageStart)) + " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " + formatted("%.2f", millisecondsSince(start) / 1000.0) + "s");
    // Read before anything is published, so no thread finds these models without their vocabulary.
    KokoroAneVocab vocab = KokoroAneVocab::load(folder / ModelNames::KokoroAne::vocab);
    logger_.info("Loaded vocab (" + std::to_string(vocab.map.size()) + " entries)");
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(loaded);
        vocab_ = std::move(vocab);
        repoDirectory_ = folder;
    }
    // Must stay outside the block above: voicePack() locks the same mutex, which is not recursive,
    // and needs the folder just stored.
    voicePack(variant_.defaultVoice());
}

// Does not load anything itself; before loadIfNeeded() or after cleanup() it throws with the
// bundle's name.
KokoroAneModelStore::Model KokoroAneModelStore::model(KokoroAneStage stage) const {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw KokoroAneError::modelNotLoaded(stage.bundleName());
    return found->second;
}

// Returns a copy that outlives a later cleanup(). vocabIfLoaded() does the same but gives an empty
// optional instead of throwing.
KokoroAneVocab KokoroAneModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
    return *vocab_;
}

std::optional<KokoroAneVocab> KokoroAneModelStore::vocabIfLoaded() const {
    std::lock_guard lock(mutex_);
    return vocab_;
}

// Serves a cached pack or loads it by name. The folder is copied under the lock so that fetching
// and parsing can run without it. If two threads load the same name, both get a usable pack and
// the later one stays in the cache.
std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
    fs::path repo;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = voicePacks_.find(name); found != voicePacks_.end()) return found->second;
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        repo = *repoDirectory_;
    }
    const fs::path file = resources_.ensureVoicePack(name, repo, variant_);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
    {
        std::lock_guard lock(mutex_);
        voicePacks_[name] = pack;
    }
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    // The default voice is not part of this test, only the seven models and the vocabulary.
    return models_.size() == KokoroAneStage::caseCount && vocab_.has_value();
}

// Returns the cached pipeline or builds it. The two pinyin tables are required, and an error in
// reading or parsing them passes on. The jieba tables and the g2pW model are optional, and the
// pipeline is built without them when they are absent.
std::shared_ptr<const MandarinG2P> KokoroAneModelStore::mandarinG2PPipeline() {
    fs::path repo;
    {
        std::lock_guard lock(mutex_);
        if (mandarinG2P_) return mandarinG2P_;
        if (variant_ != KokoroAneVariant::mandarin)
            throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
        repo = *repoDirectory_;
    }
    const fs::path assets = resources_.ensureMandarinG2P(repo);
    const auto singles = MandarinPinyinDict::parseSingles(
        tolvek::io::readWholeFileOrThrow(assets / KokoroAneConstants::g2pPinyinSingleFile, ModelFileLimits::lexicon));
    const auto phrases = MandarinPinyinDict::parsePhrases(
        tolvek::io::readWholeFileOrThrow(assets / KokoroAneConstants::g2pPinyinPhrasesFile, ModelFileLimits::lexicon));
    MandarinPinyinDict dict(phrases, singles);

    std::optional<MandarinJiebaHmm> jieba;
    if (const auto folder = resources_.ensureMandarinJiebaHmm(repo)) {
        try {
            MandarinJiebaHmmTables tables(
                tolvek::io::readWholeFileOrThrow(*folder / KokoroAneConstants::jiebaHmmStartFile, ModelFileLimits::table),
                tolvek::io::readWholeFileOrThrow(*folder / KokoroAneConstants::jiebaHmmTransFile, ModelFileLimits::table),
                tolvek::io::readWholeFileOrThrow(*folder / KokoroAneConstants::jiebaHmmEmitFile, ModelFileLimits::table));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(tables.emit().size()) + ")");
            // Set only after all three tables have been read and parsed, so the segmenter is
            // either complete or absent.
            jieba.emplace(std::move(tables));
        } catch (const std::exception& error) {
            logger_.warning(std::string("Jieba HMM tables failed to parse (") + error.what() + "); HMM segmentation disabled.");
        }
    }
    auto g2pw = loadG2pwIfAvailable(repo);
    // These four values are taken now because the moves below empty their sources, and the log
    // line at the end still needs them.
    const bool hasJieba = jieba.has_value();
    const bool hasG2pw = g2pw != nullptr;
    const std::size_t phraseCount = dict.phrases().size();
    const std::size_t singleCount = dict.singles().size();
    auto pipeline = std::make_shared<MandarinG2P>(std::move(dict), std::move(jieba), std::move(g2pw));
    {
        std::lock_guard lock(mutex_);
        // The lexicon is read in the same locked block that publishes the pipeline. If
        // setMandarinCustomLexicon() ran during the build, it found no pipeline and only stored
        // its lexicon, which is picked up here.
        pipeline->setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = pipeline;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) + ", singles=" + std::to_string(singleCount) +
                 ", jieba=" + (hasJieba ? "true" : "false") + ", g2pw=" + (hasG2pw ? "on" : "off") + ")");
    return pipeline;
}

std::shared_ptr<MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) const {
    const auto folder = resources_.ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    // A failure in the vocabulary, the catalog or the model is logged and gives null, so the
    // pipeline is still built, without this model.
    try {
        auto tokenizer = MandarinBertTokenizer::load(*folder / KokoroAneConstants::g2pwVocabFile);
        // Read as UTF-8 text: bytes that are not would become labels the model never learnt.
        MandarinPolyphoneCatalog catalog = MandarinPolyphoneCatalog::load(*folder / KokoroAneConstants::g2pwPolyphonicCharsFile);
        tolvek::ml::MLModelConfiguration configuration;
        // Fixed here; the store's per-stage units do not apply to this model.
        configuration.computeUnits = Units::cpuAndNeuralEngine;
        auto model = tolvek::ml::MLModel::load(*folder / KokoroAneConstants::g2pwModelBundle, configuration);
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog), 512);
    } catch (const std::exception& error) {
        logger_.info(std::string("g2pW load failed (") + error.what() + ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    // Kept even when no pipeline exists yet, so that a later build applies it.
    mandarinCustomLexicon_ = std::move(lexicon);
    if (mandarinG2P_) {
        // Calls in flight keep the pipeline they hold; the next phonemization sees the new one.
        auto replaced = std::make_shared<MandarinG2P>(*mandarinG2P_);
        // The copy gets its lexicon before it replaces the shared pipeline, so no caller sees it
        // with the old entries.
        replaced->setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = std::move(replaced);
    }
}

MandarinCustomLexicon KokoroAneModelStore::mandarinCustomLexicon() const {
    std::lock_guard lock(mutex_);
    return mandarinCustomLexicon_;
}

// Packs and pipelines already handed out live on through their shared pointers. With the folder
// forgotten, voicePack() and mandarinG2PPipeline() throw until loadIfNeeded() has run again. The
// directory, units and resources stay, so that call can reload everything.
void KokoroAneModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
}

std::optional<fs::path> KokoroAneModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

std::size_t KokoroAneModelStore::loadedModelCount() const {
    std::lock_guard lock(mutex_);
    return models_.size();
}

std::size_t KokoroAneModelStore::cachedVoicePackCount() const {
    std::lock_guard lock(mutex_);
    return voicePacks_.size();
}

bool KokoroAneModelStore::hasMandarinPipeline() const {
    std::lock_guard lock(mutex_);
    // Only reports whether a pipeline has been built; it does not start a build.
    return mandarinG2P_ != nullptr;
}

} // namespace kelvane
