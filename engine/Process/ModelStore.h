#pragma once

#include "engine/Process/CacheError.h"
#include "engine/Process/CacheLock.h"
#include "engine/Process/EngineModel.h"
#include "engine/Process/ProcessProgress.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/ProcessingEvents.h"
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// The engine's model cache: one folder per model directly under `directory`
//
//   <directory>/parakeet-tdt-0.6b-v3/     the recognizer (ModelCommand::Model::asr)
//   <directory>/speaker-diarization/      the offline diarizer
//   <directory>/.staging/<UUID>/<folder>  maintenance in progress
//   <directory>/.maintenance.lock         the cross-process lock (CacheLock)
//
// A live model folder is never written in place: maintenance fetches into a stage folder,
// test-loads it with the network off and publishes it with one atomic swap, so a reader
// without the lock (models-status) sees either the old folder or the new one.
//
// A plain value; copies share the one ProcessProgress through which all progress goes.
struct ModelStore {
    using CacheError = engine::CacheError;
    using CacheLock = engine::CacheLock;
    using Model = ModelCommand::Model;
    using Mode = ModelCommand::Mode;

    // Must leave the model's files in "<stage>/<cache folder>".
    using Download = std::function<void(const std::filesystem::path& stage)>;
    // Throws when the model in the stage folder cannot be used. `afterDownload` is false
    // when an installed copy is tested.
    using Validate = std::function<void(const std::filesystem::path& stage, bool afterDownload)>;

    std::filesystem::path directory;
    std::shared_ptr<ProcessProgress> progress;

    // Creates `directory` with any missing parents; throws the file-system error.
    ModelStore(std::shared_ptr<ProcessProgress> progress, std::filesystem::path directory);

    // TOLVEK_MODELS_DIRECTORY when set and not empty, else
    // $XDG_DATA_HOME/dev.tolvek.app/models (XDG_DATA_HOME defaulting to ~/.local/share).
    static std::filesystem::path defaultDirectory();

    // What is installed, asr first; takes no lock and changes nothing. A model is present
    // when its folder is a directory holding at least one entry; `bytes` sums the regular
    // files beneath it. Throws when an existing model folder cannot be read.
    static std::vector<protocol::ModelStatus> installed(const std::filesystem::path& in);

    // Loaders for the commands that use the models; they fetch missing files into the
    // live folders, so callers hold the cache lock around them.
    kelvane::AsrModels loadASR() const;
    kelvane::OfflineDiarizerModels loadDiarizer() const;

    // The id of the voiceprint model, as `done` and `embeddings_done` report it.
    static const std::string& embeddingID();

    // --- Maintenance (under the `models` command's lock) ---

    // The speech package's work that maintenance wraps; tests put fakes in its place.
    struct PackageOperations {
        using Operation =
            std::function<void(Model, const std::filesystem::path& stage, const kelvane::DownloadProgressHandler& progressHandler)>;
        // Fetches the model from the model hub into "<stage>/<cache folder>".
        Operation fetch;
        // Loads the model from the stage folder and drops it; throws when it cannot be used.
        Operation load;

        static PackageOperations production();
    };

    // maintain() with the package's download and a test load with the network switched
    // off, reporting progress for the model. The Bool result is dropped.
    void productionMaintenance(Model model, Mode mode) const;
    // The same with the given package operations; returns maintain()'s result.
    bool maintain(Model model, Mode mode, const PackageOperations& operations) const;
    // Brings one model into order; true when a new copy was downloaded and published.
    // Every way out removes the stage folder it made; the live folder changes only by
    // publish().
    bool maintain(Model model, Mode mode, const Download& download, const Validate& validate) const;
    // Removes everything under "<directory>/.staging" (leftovers of a killed run).
    void cleanOrphanStages() const;
    // A new, empty folder "<directory>/.staging/<UUID>".
    std::filesystem::path makeStageRoot() const;
    // The folder lists at least one entry; false when empty, missing or unreadable.
    static bool hasFiles(const std::filesystem::path& folder);
    // Puts `staged` in place of `live` in one step: an atomic exchange when anything is at
    // `live` (the old copy then lies at `staged`), else a rename. Throws
    // CacheError::system("Could not publish model: <reason>"), leaving `live` untouched.
    static void publish(const std::filesystem::path& staged, const std::filesystem::path& live);

    // --- Failure classification for the `models` command's error event ---

    // The kind of download failure an error is, looking through wrapped errors (at most
    // eight levels deep); none when it is not recognised as a download failure.
    static std::optional<protocol::ModelDownloadFailureKind> classifyDownloadFailure(const std::exception_ptr& error, int depth = 0);
    // The kind of a URL-loading error code (tolvek::http::TransportError::code()).
    static protocol::ModelDownloadFailureKind classifyURLFailure(int code);

    std::filesystem::path liveFolder(Model model) const { return directory / ModelCommand::cacheFolder(model); }
    std::filesystem::path stagingRoot() const { return directory / ".staging"; }

    // Relays the package's progress for one model. With a fixed phase every report carries
    // it; without, the phase is "downloading" below 1 and "compiling" at 1.
    kelvane::DownloadProgressHandler progressRelay(Model model, std::string message,
                                                   std::optional<std::string> fixedPhase = std::nullopt) const;
};

} // namespace tolvek::engine
