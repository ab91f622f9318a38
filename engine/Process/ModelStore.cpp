/*
 * Locates the model cache, measures what each model folder holds, and loads the two models while
 * relaying their progress. Constructing a store creates its directory, whereas the status scan is
 * static and works on a path without creating anything. Both loaders announce a "checking" phase
 * first, then hand the speech package a relay that feeds the ProcessProgress shared by copies of
 * the store.
 */
#include "engine/Process/ModelStore.h"

#include "speech/Shared/Download/ModelNames.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tolvek::engine {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so callers fall through to their defaults and may call
// front() on the result.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

fs::path homeDirectory() {
    if (auto home = environment("HOME")) return *home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// The path is filled in even for an absent model, which keeps `present` false and `bytes` 0.
protocol::ModelStatus status(const fs::path& in, ModelCommand::Model model) {
    protocol::ModelStatus result;
    result.id = ModelCommand::modelID(model);
    result.name = ModelCommand::statusName(model);
    const fs::path folder = in / ModelCommand::cacheFolder(model);
    result.path = folder.string();

    std::error_code error;
    // With the error code, a missing or unreachable folder reads as absent instead of throwing.
    if (!fs::is_directory(folder, error)) return result;
    if (fs::directory_iterator(folder) == fs::directory_iterator()) return result; // throws when unreadable
    result.present = true;

    fs::recursive_directory_iterator walk(folder, error);
    if (error) return result;
    // Symbolic links count as nothing and are not followed.
    while (walk != fs::recursive_directory_iterator()) {
        if (fs::is_regular_file(walk->symlink_status())) { // throws when unreadable
            // A file whose size cannot be read, for example one deleted during the walk, adds
            // nothing to the sum.
            std::error_code sizeError;
            const auto size = walk->file_size(sizeError);
            if (!sizeError) result.bytes += static_cast<std::int64_t>(size);
        }
        walk.increment(error);
        // A failed increment leaves `walk` at the end, so without this check the loop would stop
        // quietly with a partial total.
        if (error) throw fs::filesystem_error("Could not read model folder", folder, error);
    }
    return result;
}

} // namespace

ModelStore::ModelStore(std::shared_ptr<ProcessProgress> progress, fs::path directory)
    : directory(std::move(directory)), progress(std::move(progress)) {
    // `this->` matters: the parameter of the same name has already been moved from.
    fs::create_directories(this->directory);
}

fs::path ModelStore::defaultDirectory() {
    // The override is taken as it stands: a relative path is accepted and no subfolder is
    // appended.
    if (auto configured = environment("TOLVEK_MODELS_DIRECTORY")) return fs::path(*configured);
    fs::path data = homeDirectory() / ".local" / "share";
    // Relative values are invalid by the XDG rules and ignored.
    if (auto xdg = environment("XDG_DATA_HOME"); xdg && xdg->front() == '/') data = *xdg;
    return data / "dev.tolvek.app" / "models";
}

std::vector<protocol::ModelStatus> ModelStore::installed(const fs::path& in) {
    std::vector<protocol::ModelStatus> statuses;
    for (Model model : ModelCommand::allModels) statuses.push_back(status(in, model));
    return statuses;
}

kelvane::DownloadProgressHandler ModelStore::progressRelay(Model model, std::string message,
                                                           std::optional<std::string> fixedPhase) const {
    // Everything is captured by value, so the handler stays valid after the store is gone. Without
    // a fixed phase, 0.4 reports "downloading" and 1.0 "compiling".
    return [progress = progress, id = ModelCommand::modelID(model), message = std::move(message),
            fixedPhase = std::move(fixedPhase)](const kelvane::DownloadProgress& report) {
        const double fraction = report.fractionCompleted;
        std::string phase = fixedPhase ? *fixedPhase : (fraction < 1 ? "downloading" : "compiling");
        progress->emit("models", fraction, message, std::move(phase), id);
    };
}

kelvane::AsrModels ModelStore::loadASR() const {
    const std::string message = "loading " + ModelCommand::shortName(Model::asr);
    progress->emit("models", std::nullopt, message, "checking", ModelCommand::modelID(Model::asr));
    const auto relay = progressRelay(Model::asr, message);
    // Version and precision must match those passed to load below, which reads the folder returned
    // here.
    const fs::path folder = kelvane::AsrModels::download(liveFolder(Model::asr), false, kelvane::AsrModelVersion::v3,
                                                         kelvane::ParakeetEncoderPrecision::int8, relay);
    return kelvane::AsrModels::load(folder, std::nullopt, kelvane::AsrModelVersion::v3, kelvane::ParakeetEncoderPrecision::int8,
                                    std::nullopt, relay);
}

kelvane::OfflineDiarizerModels ModelStore::loadDiarizer() const {
    const std::string message = "loading " + ModelCommand::shortName(Model::diarizer);
    progress->emit("models", std::nullopt, message, "checking", ModelCommand::modelID(Model::diarizer));
    // Takes the cache root, not liveFolder() as the recognizer does; the maintenance test load
    // likewise passes the stage root.
    return kelvane::OfflineDiarizerModels::load(directory, std::nullopt, progressRelay(Model::diarizer, message));
}

// Built on the first call and kept until the program exits, so the returned reference stays valid.
const std::string& ModelStore::embeddingID() {
    static const std::string id = "Drevani/speaker-diarization-coreml/" + kelvane::ModelNames::OfflineDiarizer::embeddingFile;
    return id;
}

} // namespace tolvek::engine
