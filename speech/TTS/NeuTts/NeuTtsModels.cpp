/*
 * Finds or fetches the NeuTTS files and turns them into a ready set of models. load tests the
 * required paths under the cache root, downloads the repository when one is absent, fills in
 * speaker references still lacking, then loads the three networks and the tokenizer. The
 * tokenizer's speech ids are checked last, because prompt building and code extraction later do
 * plain arithmetic on them.
 */
#include "speech/TTS/NeuTts/NeuTtsModels.h"

#include "platform/http/Url.h"
#include "speech/Shared/Download/AssetDownloader.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/TTS/NeuTts/NeuTtsConstants.h"
#include "speech/TTS/NeuTts/NeuTtsPrompt.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"
#include "speech/TTS/Shared/TtsComputeUnitPreset.h"

#include <string>
#include <vector>

namespace kelvane {

namespace fs = std::filesystem;
namespace ml = tolvek::ml;

namespace {

std::string referencePath(const std::string& speaker) { return "samples/" + speaker + ".json"; }

// The eight paths a usable repository folder holds, in the order they are checked.
std::vector<std::string> requiredPaths() {
    // The same list decides whether to download, so a file added to the load below belongs here
    // too; otherwise an existing cache without it would count as complete.
    std::vector<std::string> paths{ModelNames::NeuTts::prefillFile, ModelNames::NeuTts::decodeFile, ModelNames::NeuTts::codecFile,
                                   ModelNames::NeuTts::tokenizerFile};
    for (const auto& speaker : NeuTtsConstants::speakers()) paths.push_back(referencePath(speaker));
    return paths;
}

// Fetches the speaker references the repository download did not bring, one plain request
// each, stopping at the first failure (files written before it stay).
void ensureSpeakerReferences(const fs::path& repoDir) {
    fs::create_directories(repoDir / "samples");
    for (const auto& speaker : NeuTtsConstants::speakers()) {
        const fs::path local = repoDir / referencePath(speaker);
        // Skipping files already present lets a later run continue after a failure: if the third
        // of four requests fails, the first two are not requested again.
        if (fs::exists(local)) continue;
        const std::string url = ModelRegistry::resolveModel(Repo(Repo::neuTts).remotePath(), referencePath(speaker));
        const std::string description = "neutts " + referencePath(speaker);
        // The user information is taken out of the URL before it reaches the log.
        NeuTtsModels::logger().debug("Fetching " + description + " from " + tolvek::http::redactUserInfo(url));
        tolvek::http::Request request;
        request.url = url;
        const auto reply = HFClient::session().data(request);
        // A reply without a positive HTTP status is reported as -1, which keeps it apart from a
        // real status such as 404.
        if (!reply.response.isSuccess())
            throw AssetDownloader::Error::invalidResponse(description, reply.response.status > 0 ? reply.response.status : -1);
        AssetDownloader::defaultDataWriter()(reply.body, local);
    }
}

std::shared_ptr<const ml::MLModel> loadNeuTtsModel(const fs::path& repoDir, const std::string& file, ml::MLComputeUnits units) {
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    // Throws when the model cannot be loaded, so the debug line below is logged for successful
    // loads only.
    auto model = ml::MLModel::load(repoDir / file, configuration);
    NeuTtsModels::logger().debug("Loaded " + file + " (computeUnits: " + ttsComputeUnitsName(units) + ")");
    return model;
}

} // namespace

const AppLogger& NeuTtsModels::logger() {
    static const AppLogger logger("NeuTtsModels");
    return logger;
}

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    // The default root is resolved only when the caller gave no directory.
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensureModelsRoot();
    const fs::path repoDir = root / Repo(Repo::neuTts).folderName();

    bool missing = false;
    for (const auto& path : requiredPaths()) {
        // Existence alone is tested, and one absent path is enough to start the download. A file
        // that exists but cannot be read or parsed shows up as an error from the loads further
        // down.
        if (!fs::exists(repoDir / path)) {
            missing = true;
            break;
        }
    }
    if (missing) {
        // Nothing is written unless the target is the repository's own folder under the root.
        ModelCache::requireRepositoryFolder(repoDir, Repo::neuTts, root);
        logger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::neuTts, root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
        // Must follow the repository download: it requests one by one just those references that
        // are still not on disk.
        ensureSpeakerReferences(repoDir);
    } else {
        logger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
    }

    NeuTtsModels models;
    models.prefill = loadNeuTtsModel(repoDir, ModelNames::NeuTts::prefillFile, ml::MLComputeUnits::all);
    models.decode = loadNeuTtsModel(repoDir, ModelNames::NeuTts::decodeFile, ml::MLComputeUnits::cpuAndGPU);
    models.codec = loadNeuTtsModel(repoDir, ModelNames::NeuTts::codecFile, ml::MLComputeUnits::cpuAndNeuralEngine);
    models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repoDir / ModelNames::NeuTts::tokenizerFile);
    // Run once here so that synthesis can turn code c into id base + c, and back, without looking
    // up each token.
    NeuTtsPrompt::requireSpeechTokens(*models.tokenizer);
    models.repoDir = repoDir;
    // Reached only when each step above succeeded, so a caller never receives a partly filled set.
    return models;
}

} // namespace kelvane
