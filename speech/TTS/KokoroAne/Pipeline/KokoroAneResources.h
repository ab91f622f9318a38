#pragma once

#include "speech/TTS/KokoroAne/KokoroAneVariant.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvane {

// What the Kokoro store and manager ask of the model cache, one function per fetch. The
// standard set is the resource downloader's; tests hand in their own folders.
struct KokoroAneResources {
    using Path = std::filesystem::path;
    using OptionalPath = std::optional<std::filesystem::path>;

    // The variant's repository folder with every required file (models root: the store's
    // directory, or the default root when none).
    std::function<Path(KokoroAneVariant variant, const OptionalPath& directory)> ensureModels;
    // The local file of a voice pack, fetched when missing.
    std::function<Path(const std::string& voice, const Path& repoDirectory, KokoroAneVariant variant)> ensureVoicePack;
    // The folder of the Mandarin pinyin dictionary files.
    std::function<Path(const Path& repoDirectory)> ensureMandarinG2P;
    // The folder of the jieba tables, or nothing when they cannot be had.
    std::function<OptionalPath(const Path& repoDirectory)> ensureMandarinJiebaHmm;
    // The folder of the g2pW assets, or nothing when they cannot be had.
    std::function<OptionalPath(const Path& repoDirectory)> ensureMandarinG2pw;
    // The shared English G2P model files.
    std::function<void()> ensureG2PAssets;
    // The folder holding the English lexicon, or nothing when it cannot be had.
    std::function<OptionalPath()> ensureEnglishLexicon;

    // The resource downloader's operations on the default models root.
    static KokoroAneResources standard();
};

} // namespace kelvane
