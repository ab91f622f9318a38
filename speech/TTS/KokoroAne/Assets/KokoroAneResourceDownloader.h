#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"

#include <filesystem>
#include <optional>
#include <string>

// Puts the Kokoro files in the local model cache and says where they are: each variant's
// seven stage bundles, vocabulary and default voice; further voice packs; the Mandarin
// dictionary, segmenter tables and polyphone assets; the shared English G2P models and the
// English lexicon. Presence is tested by path only, and a present file is never fetched
// again. Single files are fetched whole and written to a temporary file renamed into place,
// so a failed fetch leaves nothing behind.
//
// Layout under the models root R (the caller's `directory`, else
// "<TtsCacheDirectory>/Models"):
//   kokoro/                    G2PEncoder.mlmodelc, G2PDecoder.mlmodelc, g2p_vocab.json,
//                              us_lexicon_cache.json
//   kokoro-82m-coreml/ANE/     stage bundles, vocab.json, af_heart.bin, <voice>.bin
//   kokoro-82m-coreml/ANE-zh/  stage bundles, vocab.json, voices/<voice>.bin, g2pw/ (model
//                              bundle, vocab.txt, POLYPHONIC_CHARS.txt), g2p/ (pinyin and
//                              jieba tables)
//   kokoro-82m-coreml/ANE-ja/  stage bundles, vocab.json, voices/<voice>.bin
//
// A repository folder is written into only when ModelCache::requireRepositoryFolder
// accepts it under the root the call uses (a repository folder given by the caller must
// end with its repository's folder name; its root is what lies above that); otherwise the
// check's filesystem_error comes before anything on disk changes.
namespace kelvane::KokoroAneResourceDownloader {

inline const std::string modelsSubdirectory = "Models";

const AppLogger& logger();

// The variant's repository folder with every required file, after the cache migration has
// repaired bundles of an older conversion. When that repair cannot reach the hub (offline
// mode or a network failure) the legacy bundles are put back and used as they are, with a
// warning; every other error (cache root, folder check, file system, an HTTP status, a
// replacement without metadata, the download of missing files) passes through unchanged.
std::filesystem::path ensureModels(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});

// The letters, numbers and "_" of a voice name, in order; everything else (separators,
// dots, slashes) is dropped. Characters are judged by their first scalar.
std::string cleanVoiceName(const std::string& name);

// The voice pack "<clean name>.bin" (under "voices/" for Mandarin and Japanese) in the
// repository folder, fetched when missing. Throws KokoroAneError::downloadFailed
// ("Invalid voice name: <name>") when nothing of the name is left after cleaning,
// AssetDownloader::Error for a bad status, and the transfer's or file system's errors.
std::filesystem::path ensureVoicePack(const std::string& voice, const std::filesystem::path& repoDirectory, KokoroAneVariant variant);

// The "g2p" folder of the Mandarin repository folder with the pinyin dictionary files.
// Any error passes through; files fetched before it stay. The progress callback is unused.
std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                        const DownloadProgressHandler& progressHandler = {});

// The "g2p" folder with the three jieba HMM tables, or nothing (with a warning) when one
// cannot be had; the files after a failing one are not tried. Never throws.
std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);

// The "g2pw" folder with "vocab.txt", "POLYPHONIC_CHARS.txt" and the model bundle, or
// nothing (with an info line) when a text file cannot be had or the bundle is absent. The
// bundle is never fetched here: it comes with the Mandarin variant's ensureModels. Never
// throws.
std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);

// The shared English G2P models in "<R>/kokoro", downloaded when any is missing. The cache
// root's and the hub's errors pass through.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const DownloadProgressHandler& progressHandler = {});

// The "<R>/kokoro" folder holding "us_lexicon_cache.json" (not the file), fetched when
// missing; nothing, with a warning, on any failure. Never throws.
std::optional<std::filesystem::path> ensureEnglishLexicon(const std::optional<std::filesystem::path>& directory = std::nullopt);

} // namespace kelvane::KokoroAneResourceDownloader
