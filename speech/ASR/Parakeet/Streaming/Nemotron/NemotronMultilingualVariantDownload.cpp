/*
 * Finds, downloads and if need be repairs the cached folder of one multilingual model variant,
 * chosen by language group and chunk length. An incomplete folder is downloaded and returned at
 * once. A complete one has its vocabulary checked for a "<blank>" entry under an id other than the
 * configured blank, and on a hit that file is set aside, fetched again and put back if the fetch
 * fails. The preload entry point passes the resulting folder on to the shared loader.
 */
#include "speech/ASR/Parakeet/ASRError.h"
#include "platform/io/FileInput.h"
#include "platform/text/AsciiText.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelFileLimits.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <set>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// The bundles of each complete decode path, the preferred first.
const std::vector<std::set<std::string>>& decodePaths() {
    static const std::vector<std::set<std::string>> paths{{"decoder_joint_argmax.mlmodelc"},
                                                          {"decoder_joint_noencproj.mlmodelc"},
                                                          {"decoder_joint.mlmodelc"},
                                                          {"decoder.mlmodelc", "joint.mlmodelc"}};
    return paths;
}

// A folder counts as complete when the three common files and one whole decode path are there.
// With "decoder.mlmodelc" and "joint.mlmodelc" the fourth path passes; with "decoder.mlmodelc"
// alone no path does and the variant is downloaded.
bool variantComplete(const fs::path& folder) {
    for (const auto& path : decodePaths()) {
        std::set<std::string> required{"metadata.json", "tokenizer.json", "encoder.mlmodelc"};
        required.insert(path.begin(), path.end());
        if (ModelCache::incompleteFiles(folder, required).empty()) return true;
    }
    return false;
}

void fetchVariant(const std::string& variantPath, const fs::path& repositoryFolder, const DownloadProgressHandler& progressHandler) {
    ModelHub::downloadSubdirectory(Repo::nemotronMultilingual, variantPath, repositoryFolder, DownloadConfig::defaultConfig(),
                                   progressHandler,
                                   [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
}

// A whole decimal integer: an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> decimalKey(const std::string& key) {
    std::string_view digits(key);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The sign is already off, so a second one fails here: "+-5" leaves "-5", which is not all
    // digits. An empty key or a lone sign fails too.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // from_chars takes a minus but no plus, so only the minus is put back: "+12" is parsed as
    // "12". A number beyond 64 bits, such as 9223372036854775808, sets the error and yields
    // nothing.
    const std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

// Only the start of the lowercased code counts, so "de-DE" and "DE" both give "latin", while "ja"
// gives "multilingual".
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
    const std::string lowered = tolvek::text::lowercased(languageCode);
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"})
        if (lowered.starts_with(prefix)) return "latin";
    return "multilingual";
}

// Answers true only on positive proof of a stray blank entry. A file that cannot be read or
// parsed, or is not a flat object of strings, gives false, and the caller then uses the cached
// folder as it is.
bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath,
                                                                            const fs::path& metadataPath) {
    try {
        const NemotronMultilingualStreamingConfig config(metadataPath);
        const std::optional<std::string> text = tolvek::io::readWholeFile(tokenizerPath, ModelFileLimits::vocabulary);
        if (!text) return false;
        const nlohmann::json json = nlohmann::json::parse(*text);
        if (!json.is_object()) return false;
        // This full pass comes first because get_ref below throws on a value that is not a string.
        for (const auto& [key, value] : json.items())
            if (!value.is_string()) return false;
        for (const auto& [key, value] : json.items()) {
            if (value.get_ref<const std::string&>() != "<blank>") continue;
            // The keys are token ids written as text. With a blank index of 100, "<blank>" under
            // "100" is accepted and under "7" is reported; a key that is no integer is passed
            // over.
            const auto id = decimalKey(key);
            if (id && *id != config.blankIdx) return true;
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                                  const std::optional<fs::path>& to,
                                                                  const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    // The path is relative to the repository folder, as the download expects: "de" with 1120 gives
    // "latin/1120ms".
    const std::string variantPath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path root = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path repositoryFolder = root / Repo(Repo::nemotronMultilingual).folderName();
    // Downloads write into this folder and the repair renames inside it: it must be the
    // repository's own folder under the root.
    ModelCache::requireRepositoryFolder(repositoryFolder, Repo::nemotronMultilingual, root);
    const fs::path variantFolder = repositoryFolder / variantPath;
    const fs::path metadata = variantFolder / "metadata.json";

    if (!variantComplete(variantFolder)) {
        logger.info("Downloading multilingual variant " + variantPath + " (.mlmodelc only)...");
        fetchVariant(variantPath, repositoryFolder, progressHandler);
        return variantFolder;
    }
    const fs::path tokenizer = variantFolder / "tokenizer.json";
    if (!tokenizerHasCorruptBlankEntry(tokenizer, metadata)) {
        logger.info("Using cached multilingual variant at " + variantFolder.string());
        return variantFolder;
    }
    logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                   " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
    // Moving the file aside keeps a copy to restore and frees its name, so the existence check
    // after the download shows whether a new file arrived. A leftover backup from an earlier run
    // is cleared first. If the rename itself fails it throws, with nothing downloaded yet and the
    // cached file still in place.
    fs::path backup = tokenizer;
    backup += ".corrupt";
    std::error_code ignored;
    fs::remove_all(backup, ignored);
    fs::rename(tokenizer, backup);
    try {
        fetchVariant(variantPath, repositoryFolder, progressHandler);
    } catch (const std::exception& error) {
        std::error_code restoreError;
        // Whatever the failed download left under this name goes first, then the old file returns.
        // The rename overwrites restoreError, so the message below reports only whether the old
        // file came back. The next call finds the same entry and tries again.
        fs::remove(tokenizer, restoreError);
        fs::rename(backup, tokenizer, restoreError);
        // A defective vocabulary decodes wrong text: the caller must hear of it.
        throw ASRError::processingFailed("tokenizer.json has a duplicate \"<blank>\" entry and could not be downloaded again (" +
                                         std::string(error.what()) + ")" +
                                         (restoreError ? "; the cached copy could not be put back: " + restoreError.message() : ""));
    }
    // The download can return without an error and still leave no tokenizer.json; the old file is
    // then put back so the folder stays complete.
    if (!fs::exists(tokenizer, ignored)) {
        fs::rename(backup, tokenizer, ignored);
        throw ASRError::processingFailed("tokenizer.json has a duplicate \"<blank>\" entry and the download did not replace it");
    }
    fs::remove(backup, ignored);
    logger.info("Repaired tokenizer.json for " + variantPath);
    return variantFolder;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, std::int64_t chunkMs, const std::optional<fs::path>& to,
    std::optional<tolvek::ml::MLModelConfiguration> configuration, const DownloadProgressHandler& progressHandler) {
    // A download or repair that throws ends the call before any model is loaded.
    return preloadShared(downloadVariant(languageCode, chunkMs, to, progressHandler), std::move(configuration));
}

} // namespace kelvane
