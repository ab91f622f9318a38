// Maintenance of one model of the cache: fetch or copy into a stage folder under
// ".staging", test-load it there with the network off, and publish it with one atomic
// swap. The live folder is never written in place.
#include "engine/Process/ModelStore.h"

#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/Shared/TaskCancellation.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace tolvek::engine {

namespace fs = std::filesystem;
using kelvane::TaskCancellation;
using Model = ModelCommand::Model;
using Mode = ModelCommand::Mode;

namespace {

std::string uuidText() {
    std::random_device device;
    std::uniform_int_distribution<int> byte(0, 255);
    unsigned char bytes[16];
    for (auto& b : bytes) b = static_cast<unsigned char>(byte(device));
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// A stage folder, removed with everything in it (links are removed, never followed) when
// the step that made it ends, whichever way. Removal failures are ignored.
class StageFolder {
public:
    explicit StageFolder(fs::path path) : path_(std::move(path)) {}
    ~StageFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StageFolder(const StageFolder&) = delete;
    StageFolder& operator=(const StageFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Turns the package's network switch on for the scope and back to what it was after.
class OfflineScope {
public:
    OfflineScope() : saved_(kelvane::ModelHub::offlineMode()) { kelvane::ModelHub::setOfflineMode(true); }
    ~OfflineScope() { kelvane::ModelHub::setOfflineMode(saved_); }
    OfflineScope(const OfflineScope&) = delete;
    OfflineScope& operator=(const OfflineScope&) = delete;

private:
    bool saved_;
};

} // namespace

void ModelStore::cleanOrphanStages() const {
    const fs::path staging = stagingRoot();
    const fs::file_status status = fs::symlink_status(staging);
    if (!fs::exists(status)) return;
    if (!fs::is_directory(status)) {
        // Something other than a real folder under our name (a link, say): remove only the
        // entry itself, never what it points to, so nothing outside the cache root goes.
        fs::remove(staging);
        return;
    }
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(staging)) entries.push_back(entry.path());
    for (const auto& entry : entries) fs::remove_all(entry);
}

fs::path ModelStore::makeStageRoot() const {
    fs::create_directories(stagingRoot());
    const fs::path stage = stagingRoot() / uuidText();
    if (!fs::create_directory(stage)) {
        throw fs::filesystem_error("Could not create stage folder", stage, std::make_error_code(std::errc::file_exists));
    }
    return stage;
}

bool ModelStore::hasFiles(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    return !error && listing != fs::directory_iterator();
}

void ModelStore::publish(const fs::path& staged, const fs::path& live) {
    struct stat existing;
    const int result = ::lstat(live.c_str(), &existing) == 0
                           ? ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE)
                           : ::rename(staged.c_str(), live.c_str());
    // A file system without the atomic exchange fails here (EINVAL) rather than risking
    // the live copy with a two-step replacement.
    if (result != 0) throw CacheError::system(std::string("Could not publish model: ") + std::strerror(errno));
}

bool ModelStore::maintain(Model model, Mode mode, const Download& download, const Validate& validate) const {
    cleanOrphanStages();
    const fs::path live = liveFolder(model);
    const std::string id = ModelCommand::modelID(model);
    const std::string folder = ModelCommand::cacheFolder(model);
    progress->emit("models", std::nullopt, "checking " + id, "checking", id);

    const bool installed = hasFiles(live);
    if (mode == Mode::missing && installed) return false;

    if (mode == Mode::verify && installed) {
        StageFolder stage(makeStageRoot());
        fs::copy(live, stage.path() / folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        try {
            validate(stage.path(), false);
            return false;
        } catch (...) {
            if (kelvane::RetryPolicy::isCancellation(std::current_exception())) throw kelvane::CancellationError();
            TaskCancellation::check();
            // The installed copy is unusable: a fresh download replaces it.
        }
    }

    StageFolder stage(makeStageRoot());
    download(stage.path());
    TaskCancellation::check();
    validate(stage.path(), true);
    TaskCancellation::check();
    const fs::path staged = stage.path() / folder;
    if (!hasFiles(staged)) {
        throw CacheError::system("Downloaded model " + std::string(ModelCommand::rawValue(model)) + " has no files.");
    }
    publish(staged, live);
    return true;
}

ModelStore::PackageOperations ModelStore::PackageOperations::production() {
    PackageOperations operations;
    operations.fetch = [](Model model, const fs::path& stage, const kelvane::DownloadProgressHandler& handler) {
        if (model == Model::asr) {
            kelvane::AsrModels::download(stage / ModelCommand::cacheFolder(model), false, kelvane::AsrModelVersion::v3,
                                         kelvane::ParakeetEncoderPrecision::int8, handler);
        } else {
            // Places the offline diarizer's files in "<stage>/speaker-diarization".
            kelvane::ModelHub::download(kelvane::Repo::diarizer, stage, std::string("offline"), {},
                                        kelvane::DownloadConfig::defaultConfig(), handler);
        }
    };
    operations.load = [](Model model, const fs::path& stage, const kelvane::DownloadProgressHandler& handler) {
        if (model == Model::asr) {
            kelvane::AsrModels::load(stage / ModelCommand::cacheFolder(model), std::nullopt, kelvane::AsrModelVersion::v3,
                                     kelvane::ParakeetEncoderPrecision::int8, std::nullopt, handler);
        } else {
            kelvane::OfflineDiarizerModels::load(stage, std::nullopt, handler);
        }
    };
    return operations;
}

void ModelStore::productionMaintenance(Model model, Mode mode) const { maintain(model, mode, PackageOperations::production()); }

bool ModelStore::maintain(Model model, Mode mode, const PackageOperations& operations) const {
    const std::string name = ModelCommand::shortName(model);
    const auto download = [&](const fs::path& stage) { operations.fetch(model, stage, progressRelay(model, "downloading " + name)); };
    const auto validate = [&](const fs::path& stage, bool afterDownload) {
        // Offline, a model that does not load fails here instead of being fetched again.
        OfflineScope offline;
        const std::string phase = afterDownload ? "compiling" : "checking";
        const std::string message = phase + " " + name;
        progress->emit("models", std::nullopt, message, phase, ModelCommand::modelID(model));
        operations.load(model, stage, progressRelay(model, message, phase));
    };
    return maintain(model, mode, download, validate);
}

} // namespace tolvek::engine
