#pragma once

#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"
#include "speech/Shared/Download/Repo.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The ready-made streaming recognizer configurations: model family, latency and repository.
// A small value that compares by case.
class StreamingModelVariant {
public:
    enum Case : int {
        parakeetEou160ms,
        parakeetEou320ms,
        parakeetEou1280ms,
        nemotron2240ms,
        nemotron1120ms,
        nemotron560ms,
        parakeetUnified2080ms,
        parakeetUnified1120ms,
        parakeetUnified320ms,
        parakeetUnified640ms,
        parakeetUnifiedOffline15s,
    };
    static constexpr std::size_t caseCount = 11;

    class EngineFamily {
    public:
        enum Case : int { parakeetEou, nemotron, parakeetUnified };
        constexpr EngineFamily(Case value) : value_(value) {}
        constexpr operator Case() const { return value_; }
        // Exactly "parakeet-eou", "nemotron" or "parakeet-unified"; nothing otherwise.
        static std::optional<EngineFamily> fromRawValue(std::string_view rawValue);
        std::string rawValue() const;

    private:
        Case value_;
    };

    constexpr StreamingModelVariant(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    // Exactly one of the eleven raw values (case-sensitive); nothing for any other text.
    static std::optional<StreamingModelVariant> fromRawValue(std::string_view rawValue);
    // In declaration order.
    static const std::array<StreamingModelVariant, caseCount>& allCases();

    std::string rawValue() const;
    std::string displayName() const;
    EngineFamily engineFamily() const;
    Repo repo() const;
    // The end-of-utterance variants only.
    std::optional<StreamingChunkSize> eouChunkSize() const;
    // The Nemotron variants only.
    std::optional<NemotronChunkSize> nemotronChunkSize() const;
    // The four unified streaming variants only; the offline one has none.
    std::optional<UnifiedConfig> unifiedConfig() const;

    // A new, unloaded recognizer for the variant; loadModels() comes next. Every recognizer
    // gets a configuration: the given one, or one with the platform's defaults. The unified
    // variants encode with the int8 encoder; the offline one uses 13-frame chunk and
    // look-ahead settings although it has no unifiedConfig().
    std::shared_ptr<StreamingAsrManager> createManager(
        std::optional<tolvek::ml::MLModelConfiguration> configuration = std::nullopt) const;

private:
    Case value_;
};

} // namespace kelvane

template <>
struct std::hash<kelvane::StreamingModelVariant> {
    std::size_t operator()(kelvane::StreamingModelVariant variant) const { return std::hash<std::string>()(variant.rawValue()); }
};
template <>
struct std::hash<kelvane::StreamingModelVariant::EngineFamily> {
    std::size_t operator()(kelvane::StreamingModelVariant::EngineFamily family) const {
        return std::hash<std::string>()(family.rawValue());
    }
};
