#pragma once

#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingModelVariant.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSource.h"

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvane {

// Live transcription of several sources at once (the microphone and the system audio of a
// call): one Parakeet TDT model set shared by at most one sliding-window recognizer per
// source, and beside them at most one streaming engine of any variant per source.
//
// Creating an entry for a source is serialised per source: the first call registers a
// pending entry before it waits for anything, and an overlapping call for the same source
// waits for that entry and gets the same recognizer (or engine). Overlapping first calls
// load the models once. No lock is held while models load or recognizers start.
class SlidingWindowAsrSession {
public:
    // Builds an unloaded engine for a variant (the variant catalogue's factory).
    using EngineFactory = std::function<std::shared_ptr<StreamingAsrManager>(StreamingModelVariant)>;
    // Fetches and loads the common model set.
    using ModelsLoader = std::function<AsrModels()>;

    // Without an engine factory: the variant's own recognizer with its default configuration.
    // Without a models loader: the v3 int8 set from its default folder, fetched when missing.
    explicit SlidingWindowAsrSession(EngineFactory engineFactory = {}, ModelsLoader modelsLoader = {});

    void loadModels();
    // The source's recognizer, already streaming; an existing one is returned as it is (the
    // configuration is then ignored). Throws the models' load errors, the new recognizer's
    // start errors, or SlidingWindowAsrError::modelsNotLoaded.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source,
                                                          SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;
    // Forgets the recognizer without finishing or cancelling it.
    void removeStream(AudioSource source);

    // The source's engine, loaded; an existing one is returned as it is.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    // Forgets the engine without resetting it.
    void removeEngine(AudioSource source);

    // Cancels every recognizer, resets every engine (ignoring their errors), forgets both and
    // drops the models.
    void cleanup();

    std::optional<AsrModels> loadedModels() const;

private:
    template <class Entry>
    using Pending = std::map<AudioSource, std::shared_future<std::shared_ptr<Entry>>>;

    // Runs `build` for the first call of a source; overlapping calls wait for its entry.
    template <class Entry, class Build>
    std::shared_ptr<Entry> createOnce(AudioSource source, std::map<AudioSource, std::shared_ptr<Entry>>& registered,
                                      Pending<Entry>& pending, const std::string& existingWarning, Build build);

    const AppLogger logger_{"SlidingWindowSession"};
    const EngineFactory engineFactory_;
    const ModelsLoader modelsLoader_;

    mutable std::mutex mutex_; // the fields below; never held across a wait
    std::optional<AsrModels> loadedModels_;
    std::optional<std::shared_future<void>> modelsLoading_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
    Pending<SlidingWindowAsrManager> pendingStreams_;
    Pending<StreamingAsrManager> pendingEngines_;
};

} // namespace kelvane
