#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/TTS/Inflect/InflectVariant.h"

#include <filesystem>
#include <optional>

// Puts the nine compiled Inflect models of a variant ("encoder.mlmodelc" and the eight
// "synthesizer_f<F>.mlmodelc") into "<root>/inflect-v2-coreml/<variant>", fetching the
// variant's repository from the model hub when any of them is missing. The root is the
// caller's directory, else "<TtsCacheDirectory>/Models".
namespace kelvane::InflectResourceDownloader {

const AppLogger& logger();

// The repository folder of the variant below the root. The cache check is an existence test
// per model (contents are not checked). Before a download the folder must be the
// repository's own folder below the root (ModelCache::requireRepositoryFolder); otherwise
// nothing on disk changes and downloadFailed is thrown, as it is when the download fails.
// Errors of making the default root pass through unchanged.
std::filesystem::path ensureModels(InflectVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadProgressHandler& progressHandler = {});

} // namespace kelvane::InflectResourceDownloader
