/*
 * Loading the models and creating a recognizer or engine follow one pattern: under the mutex a
 * caller finds the finished result, finds a future to wait on, or publishes a future of its own,
 * then works unlocked and locks again to store what it made. createStream and createEngine pass
 * their building steps to createOnce, and a stream's build calls loadModels when no models are
 * held. Cleanup works on copies of the two maps before it empties the shared state.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.h"

#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"

namespace kelvane {

namespace {

// The version and precision go to both calls and have to agree, since load reads the folder that
// download returned.
AsrModels fetchDefaultModels() {
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    return AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt);
}

std::shared_ptr<StreamingAsrManager> createDefaultEngine(StreamingModelVariant variant) { return variant.createManager(); }

} // namespace

// An empty std::function tests false and is replaced by the default, so both members are callable
// and their callers need no check.
SlidingWindowAsrSession::SlidingWindowAsrSession(EngineFactory engineFactory, ModelsLoader modelsLoader)
    : engineFactory_(engineFactory ? std::move(engineFactory) : EngineFactory(createDefaultEngine)),
      modelsLoader_(modelsLoader ? std::move(modelsLoader) : ModelsLoader(fetchDefaultModels)) {
    logger_.info("Created new SlidingWindowAsrSession");
}

void SlidingWindowAsrSession::loadModels() {
    std::unique_lock lock(mutex_);
    if (loadedModels_) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    // The future is copied out under the lock because the loading caller resets modelsLoading_
    // when it is done. A failed load is rethrown to each waiter by get().
    if (modelsLoading_) {
        // Another caller is loading them: wait for that load rather than loading again.
        const auto loading = *modelsLoading_;
        lock.unlock();
        loading.get();
        return;
    }
    std::promise<void> promise;
    modelsLoading_ = promise.get_future().share();
    lock.unlock();

    logger_.info("Loading ASR models for session...");
    try {
        AsrModels models = modelsLoader_();
        lock.lock();
        // The models are stored and the pending marker removed before the promise is fulfilled, so
        // a woken waiter doesn't run ahead of the stored result.
        loadedModels_ = std::move(models);
        modelsLoading_.reset();
        lock.unlock();
        promise.set_value();
    } catch (...) {
        // The exception may come from the loader, with the lock released, or from storing the
        // models, with it held; locking a held unique_lock again would throw. Clearing the marker
        // lets a later call try the load again.
        if (!lock.owns_lock()) lock.lock();
        modelsLoading_.reset();
        lock.unlock();
        promise.set_exception(std::current_exception());
        throw;
    }
    logger_.info("ASR models loaded successfully");
}

template <class Entry, class Build>
std::shared_ptr<Entry> SlidingWindowAsrSession::createOnce(AudioSource source,
                                                           std::map<AudioSource, std::shared_ptr<Entry>>& registered,
                                                           Pending<Entry>& pending, const std::string& existingWarning, Build build) {
    std::unique_lock lock(mutex_);
    const std::string warning = existingWarning + " already exists for source: " + audioSourceName(source) + ". Returning existing " +
                                (existingWarning == "Stream" ? "stream." : "engine.");
    // Finished entries are checked before pending ones. Registering an entry and erasing its
    // pending future happen under one lock, so no caller can slip between the two maps and build a
    // second entry.
    if (const auto found = registered.find(source); found != registered.end()) {
        logger_.warning(warning);
        return found->second;
    }
    if (const auto waiting = pending.find(source); waiting != pending.end()) {
        const auto entry = waiting->second;
        lock.unlock();
        // Waits unlocked, as the building caller needs the mutex to register its entry. If that
        // build fails, its exception is thrown here too.
        auto existing = entry.get();
        logger_.warning(warning);
        return existing;
    }
    std::promise<std::shared_ptr<Entry>> promise;
    pending[source] = promise.get_future().share();
    lock.unlock();

    try {
        std::shared_ptr<Entry> entry = build();
        lock.lock();
        registered[source] = entry;
        pending.erase(source);
        lock.unlock();
        promise.set_value(entry);
        return entry;
    } catch (...) {
        // After a failure nothing is registered for the source and the pending entry is gone, so
        // the next call builds afresh; only callers already waiting share this exception.
        if (!lock.owns_lock()) lock.lock();
        pending.erase(source);
        lock.unlock();
        promise.set_exception(std::current_exception());
        throw;
    }
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source, SlidingWindowAsrConfig config) {
    return createOnce(source, streams_, pendingStreams_, "Stream", [&] {
        // This runs inside createOnce with the mutex released, which it must be: loadedModels and
        // loadModels lock the same non-recursive mutex.
        std::optional<AsrModels> models = loadedModels();
        if (!models) {
            loadModels();
            models = loadedModels();
        }
        // Loading returns nothing, so the models are read back from the session; a cleanup in
        // between can have dropped them.
        if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
        logger_.info("Creating new stream for source: " + audioSourceName(source));
        auto recognizer = SlidingWindowAsrManager::create(std::move(config));
        recognizer->loadModels(*models);
        // Streaming starts before createOnce registers the recognizer, so a start error leaves no
        // entry behind and getStream doesn't hand out one that has not started.
        recognizer->startStreaming(source);
        return recognizer;
    });
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant, AudioSource source) {
    return createOnce(source, engines_, pendingEngines_, "Engine", [&] {
        logger_.info("Creating " + variant.displayName() + " engine for source: " + audioSourceName(source));
        auto engine = engineFactory_(variant);
        // The factory gives an unloaded engine; it is loaded here, before other callers can get it
        // from the map.
        engine->loadModels();
        return engine;
    });
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    // A source whose recognizer is still being created also gives null, because only finished
    // entries are in this map.
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + audioSourceName(source));
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + audioSourceName(source));
}

void SlidingWindowAsrSession::cleanup() {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    // The copy keeps the recognizers alive and lets cancel run without the mutex, so other calls
    // on the session are not held up meanwhile.
    const auto streams = activeStreams();
    for (const auto& [source, recognizer] : streams) {
        recognizer->cancel();
        logger_.info("Cancelled stream for source: " + audioSourceName(source));
    }
    decltype(engines_) engines;
    {
        std::lock_guard lock(mutex_);
        engines = engines_;
    }
    for (const auto& [source, engine] : engines) {
        try {
            engine->reset();
        } catch (...) {
            // A failed reset must not keep the other sources from being cleaned up.
        }
        logger_.info("Reset engine for source: " + audioSourceName(source));
    }
    std::lock_guard lock(mutex_);
    streams_.clear();
    engines_.clear();
    loadedModels_.reset();
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

// Returns a copy, so a caller's models stay usable after cleanup resets the session's own.
std::optional<AsrModels> SlidingWindowAsrSession::loadedModels() const {
    std::lock_guard lock(mutex_);
    return loadedModels_;
}

} // namespace kelvane
