#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneVocab.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/KokoroAneStage.h"
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneResources.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.h"
#include "speech/TTS/Shared/TtsComputeUnitPreset.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kelvane {

class MandarinG2P;
class MandarinG2pwModel;

// The version of the operating system the models were tuned for. Linux has no such version,
// so it is absent in production; tests hand one in to reach the version-dependent branches.
struct KokoroAnePlatformVersion {
    int major = 0;
    int minor = 0;
};

// Where each of the seven stages would run. Stored, compared and logged; execution is always
// on the CPU.
struct KokoroAneComputeUnits {
    using Units = tolvek::ml::MLComputeUnits;
    Units albert, postAlbert, alignment, prosody, noise, vocoder, tail;

    static KokoroAneComputeUnits aneTailGpu();
    static KokoroAneComputeUnits aneTailCpu();
    static KokoroAneComputeUnits allAne();
    static KokoroAneComputeUnits cpuAndGpu();
    static KokoroAneComputeUnits cpuOnly();
    // aneTailGpu below major version 27, aneTailCpu from 27 on and when no version is known.
    static KokoroAneComputeUnits defaultUnits(const std::optional<KokoroAnePlatformVersion>& version = std::nullopt);
    // The preset's units; `default_` follows defaultUnits.
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset,
                                            const std::optional<KokoroAnePlatformVersion>& version = std::nullopt);

    Units forStage(KokoroAneStage stage) const;
    bool operator==(const KokoroAneComputeUnits&) const = default;
};

// Everything the Kokoro synthesizer reads from disk for one variant: the seven stage models
// (all loaded or none), the vocabulary, a cache of voice packs and, for Mandarin, the
// grapheme-to-phoneme pipeline. Missing files are fetched through `resources`.
//
// Calls may come from several threads. Fields are read and written under a lock that is
// never held across a download or a load: two overlapping first loads both load, and the
// later publication wins. Loaded models are handed out by reference and outlive cleanup()
// for the calls that hold them.
class KokoroAneModelStore {
public:
    using Model = std::shared_ptr<const tolvek::ml::MLModel>;
    using Models = std::unordered_map<KokoroAneStage, Model>;

    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits, KokoroAneVariant variant,
                        KokoroAneResources resources = KokoroAneResources::standard());

    // A store that starts loaded with the given (possibly incomplete) stage set, vocabulary
    // and repository folder. Only tests build stores this way: normal loading publishes all
    // seven stages or none.
    struct PartialStagesForTesting {
        Models models;
        KokoroAneVocab vocab;
        std::filesystem::path repoDirectory;
    };
    KokoroAneModelStore(PartialStagesForTesting loaded, KokoroAneVariant variant, KokoroAneResources resources);

    // Fetches what is missing and loads the seven stages, the vocabulary and the variant's
    // default voice, unless models are loaded already. A missing bundle throws
    // KokoroAneError::modelNotLoaded with its name; the runtime's, vocabulary's and
    // downloader's errors pass. A failing voice preload leaves the models published.
    void loadIfNeeded();

    // The loaded stage; KokoroAneError::modelNotLoaded with its bundle name when absent.
    Model model(KokoroAneStage stage) const;
    // KokoroAneError::modelNotLoaded("vocab.json") before a load.
    KokoroAneVocab vocabulary() const;
    // The vocabulary when loaded.
    std::optional<KokoroAneVocab> vocabIfLoaded() const;
    // The cached pack, or the one fetched and loaded now.
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name);
    // Seven stages and a vocabulary.
    bool isLoaded() const;
    // The cached pipeline, or one built now (Mandarin stores only): the dictionary is
    // required; the jieba tables and the g2pW model are used when they can be had.
    std::shared_ptr<const MandarinG2P> mandarinG2PPipeline();
    // Kept for pipelines built later and put into a cached one at once.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    MandarinCustomLexicon mandarinCustomLexicon() const;
    // Drops models, vocabulary, voice packs, folder and pipeline; the custom lexicon,
    // directory, units and variant stay.
    void cleanup();

    std::optional<std::filesystem::path> repoDirectory() const;
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }
    KokoroAneVariant variant() const { return variant_; }
    const KokoroAneResources& resources() const { return resources_; }
    const AppLogger& logger() const { return logger_; }
    std::size_t loadedModelCount() const;
    std::size_t cachedVoicePackCount() const;
    bool hasMandarinPipeline() const;

private:
    std::shared_ptr<MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;

    const AppLogger logger_{"KokoroAneModelStore"};
    Models models_;
    std::optional<KokoroAneVocab> vocab_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<const MandarinG2P> mandarinG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
    std::optional<std::filesystem::path> directory_;
    KokoroAneComputeUnits computeUnits_;
    KokoroAneVariant variant_;
    KokoroAneResources resources_;
    mutable std::mutex mutex_;
};

} // namespace kelvane
