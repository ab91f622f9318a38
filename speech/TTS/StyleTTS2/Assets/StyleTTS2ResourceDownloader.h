#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <filesystem>
#include <optional>

// Puts the StyleTTS2 engine's files on disk: the eight base models, the token-bucket
// models on demand, and the English front-end assets shared with other synthesizers (the
// G2P models and the word lexicon). Everything is decided from what exists on disk; a
// repository folder is written into only after ModelCache::requireRepositoryFolder has
// accepted it under the root the call uses (otherwise its filesystem_error passes, before
// anything changes). Cache-root errors pass through unchanged.
namespace kelvane::StyleTTS2ResourceDownloader {

const AppLogger& logger();

// "<root>/styletts2" with the eight base models, downloading them when any is missing.
// `directory` is the models root; none means "<TtsCacheDirectory>/Models". Throws
// StyleTTS2Error::downloadFailed.
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const DownloadProgressHandler& progressHandler = {});

// The two models of bucket `t` (64, 128 or 256) in `folder` (a "styletts2" folder).
// Throws noBucketAvailable for any other size, downloadFailed when the download fails.
void ensureBucket(int t, const std::filesystem::path& folder);

// The G2P models and vocabulary in "<default root>/kokoro", where the G2P model reads them,
// whatever models root the caller uses for its own models (`directory` does not move
// them). Throws downloadFailed.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory, const DownloadProgressHandler& progressHandler = {});

// The folder holding "us_lexicon_cache.json" ("<default root>/kokoro"), fetched when
// missing. Throws downloadFailed.
std::filesystem::path ensureLexiconCache();

} // namespace kelvane::StyleTTS2ResourceDownloader
