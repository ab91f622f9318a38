#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// One model repository of the hub: every model set the package can download comes from
// exactly one of these. A small value that compares by case:
//
//   Repo repo = Repo::parakeetV3;
//   repo.remotePath();   // "Drevani/parakeet-tdt-0.6b-v3-coreml"
//   repo.folderName();   // "parakeet-tdt-0.6b-v3"
//
// `folderName` is relative to the models directory the caller uses; a "/" inside it means
// nested folders. `subPath` is the folder inside the hub repository that holds this case's
// files (none: the repository root).
class Repo {
public:
    enum Case : int {
        vad,
        parakeetV3,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        senseVoiceSmall,
        campPlus,
        fsmnVad,
        paraformerLargeZh,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming2240,
        nemotronStreaming1120,
        nemotronStreaming560,
        parakeetUnified,
        nemotronMultilingual,
        diarizer,
        kokoro,
        kokoroAne,
        kokoroAneZh,
        kokoroAneJa,
        sortformer,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        multilingualG2p,
        parakeetTdtCtc110m,
        cohereTranscribeCoreml,
        canary1bV2,
        styletts2,
        supertonic3,
        neuTts,
        luxtts,
        inflectMicro,
        inflectNano,
    };
    static constexpr std::size_t caseCount = 39;

    constexpr Repo(Case value) : value_(value) {}

    constexpr Case value() const { return value_; }
    // Compares and switches as its case.
    constexpr operator Case() const { return value_; }

    // Exact, case-sensitive match of a raw value; anything else gives nothing.
    static std::optional<Repo> fromRawValue(std::string_view rawValue);
    // Every case in declaration order.
    static const std::array<Repo, caseCount>& allCases();

    // "Drevani/" + name().
    std::string rawValue() const;
    // The raw value without the owner; may hold "/" (repositories read from a sub-folder).
    std::string name() const;
    // The hub repository id: the first two "/"-separated parts of the raw value.
    std::string remotePath() const;
    // The folder inside the hub repository that holds the files, or nothing for the root.
    std::optional<std::string> subPath() const;
    // The local cache folder, relative to the models directory.
    std::string folderName() const;

private:
    Case value_;
};

// Which encoder weights of the Parakeet TDT v3 set are used.
class ParakeetEncoderPrecision {
public:
    enum Case : int { int8, int4 };
    static constexpr std::size_t caseCount = 2;

    constexpr ParakeetEncoderPrecision(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    constexpr operator Case() const { return value_; }

    // Exactly "int8" or "int4".
    static std::optional<ParakeetEncoderPrecision> fromRawValue(std::string_view rawValue);
    static const std::array<ParakeetEncoderPrecision, caseCount>& allCases();

    std::string rawValue() const;
    // "Encoder.mlmodelc" for int8, "EncoderInt4.mlmodelc" for int4.
    std::string encoderFileName() const;

private:
    Case value_;
};

} // namespace kelvane

// Hashing feeds the raw value text, as the catalogue's users key caches by it.
template <>
struct std::hash<kelvane::Repo> {
    std::size_t operator()(kelvane::Repo repo) const { return std::hash<std::string>()(repo.rawValue()); }
};

template <>
struct std::hash<kelvane::ParakeetEncoderPrecision> {
    std::size_t operator()(kelvane::ParakeetEncoderPrecision precision) const {
        return std::hash<std::string>()(precision.rawValue());
    }
};
