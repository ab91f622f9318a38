#pragma once

#include "speech/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneResources.h"
#include "speech/TTS/Shared/NemoTextNormalizer.h"

#include <functional>
#include <optional>
#include <string>

namespace kelvane {

// The seams a caller of KokoroAneManager may replace: everything defaults to the package's own.
struct KokoroAneManagerOptions {
    // The operating-system version the models were tuned for; none in production.
    std::optional<KokoroAnePlatformVersion> platformVersion;
    // The cache operations of a store the manager makes itself (standard ones when unset).
    std::optional<KokoroAneResources> resources;
    // The neural English G2P: loading its models (empty: the shared G2P model's) ...
    std::function<void()> loadEnglishG2P;
    // ... and one word's tokens (empty: the shared G2P model's).
    KokoroAneEnglishPhonemizer::Fallback englishFallback;
    GrammarNormalizerBinding grammar = GrammarNormalizerBinding::builtIn();

    // Throws std::invalid_argument naming the first seam that would be called without a
    // function behind it: either entry point of the grammar, or any operation of resources
    // that are given.
    void validate() const;
    // One line for logs: which seams are the package's own and which the caller's.
    std::string description() const;
};

} // namespace kelvane
