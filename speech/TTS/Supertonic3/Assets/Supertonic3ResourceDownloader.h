#pragma once

#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/TTS/Supertonic3/Supertonic3Voice.h"
#include "speech/TTS/Supertonic3/Supertonic3VoiceStyle.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::Supertonic3ResourceDownloader {

// The repository's cache folder name below a cache root.
inline constexpr const char* repositoryFolderName = "supertonic-3";

// "<TtsCacheDirectory>/Models", created with its parents when missing; the file system's
// error passes through.
std::filesystem::path defaultCacheRoot();

// The repository folder "<root>/supertonic-3" (root: `directory`, else the default cache
// root). When any file the variant needs is missing, the repository is downloaded into it
// first; a folder that is not the repository's own below the root (a link to another
// repository, say) is refused before anything on disk changes. Throws Supertonic3Error
// downloadFailed.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});

// "<repository folder>/voice_styles/<voice>.json", fetched alone when missing.
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory = std::nullopt,
                                         const DownloadProgressHandler& progressHandler = {});

// downloadVoiceStyle, then Supertonic3VoiceStyle::load of the file.
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const DownloadProgressHandler& progressHandler = {});

} // namespace kelvane::Supertonic3ResourceDownloader
