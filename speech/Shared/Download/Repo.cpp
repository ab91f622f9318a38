/*
 * Holds the fixed catalogue of model repositories and answers questions about them by table
 * lookup. A Repo carries just its case number, which picks a row; the raw value, hub id,
 * sub-folder and local folder are all read or derived from that row. Parsing goes the other way,
 * scanning the rows for a name and turning the row's index back into a case. The table is
 * constant, so lookups need no lock. The encoder precision type at the end follows the same
 * pattern with two cases and no table.
 */
#include "speech/Shared/Download/Repo.h"

#include <utility>

namespace kelvane {

namespace {

// The trailing slash is part of the prefix, so raw values are joined and split without adding or
// skipping a separator.
constexpr std::string_view owner = "Drevani/";

// The sub-folder has its own column because it can't be cut from the name: the row ending in
// "/2240ms" keeps its files in "nemotron_coreml_2240ms".
struct RepoRow {
    std::string_view name;  // raw value without the owner
    const char* subPath;    // nullptr: repository root
    const char* folderName; // nullptr: name with every "-coreml" removed
};

// Indexed by Repo::Case; the order is the declaration order.
constexpr std::array<RepoRow, Repo::caseCount> repoRows{{
    {"silero-vad-coreml", nullptr, nullptr},
    {"parakeet-tdt-0.6b-v3-coreml", nullptr, nullptr},
    {"parakeet-tdt-0.6b-v2-coreml", nullptr, nullptr},
    {"parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {"parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {"sensevoice-small-coreml", nullptr, nullptr},
    {"campplus-coreml", nullptr, nullptr},
    {"fsmn-vad-coreml", nullptr, nullptr},
    {"paraformer-large-zh-coreml", nullptr, nullptr},
    {"parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja"},
    {"parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {"parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {"parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {"parakeet-unified-en-0.6b-coreml", nullptr, nullptr},
    {"Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr, "nemotron-multilingual"},
    {"speaker-diarization-coreml", nullptr, nullptr},
    {"kokoro-82m-coreml", nullptr, "kokoro"},
    {"kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE"},
    {"kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {"kokoro-82m-coreml/ANE-ja", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {"diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {"ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami"},
    {"ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch"},
    {"ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2"},
    {"ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3"},
    {"pocket-tts-coreml", nullptr, nullptr},
    {"charsiu-g2p-byt5-coreml", nullptr, nullptr},
    {"parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m"},
    {"cohere-transcribe-03-2026-coreml/q8", "q8", "cohere-transcribe/q8"},
    {"canary-1b-v2-coreml", nullptr, nullptr},
    {"StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2"},
    {"supertonic-3-coreml", nullptr, "supertonic-3"},
    {"neutts-2e-coreml", nullptr, nullptr},
    {"luxtts-coreml", nullptr, nullptr},
    {"inflect-v2-coreml/micro", "micro", "inflect-v2-coreml/micro"},
    {"inflect-v2-coreml/nano", "nano", "inflect-v2-coreml/nano"},
}};

// There is no bounds check, so the enum and the table must change together. A row in the wrong
// place gives a case another repository's files, and a row left out still compiles, leaving an
// empty row at the end.
const RepoRow& rowOf(Repo repo) { return repoRows[static_cast<std::size_t>(repo.value())]; }

} // namespace

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    // A text shorter than the owner yields a shorter substring, which fails the comparison, so the
    // substr below never starts past the end.
    if (rawValue.substr(0, owner.size()) != owner) return std::nullopt;
    const std::string_view name = rawValue.substr(owner.size());
    for (std::size_t i = 0; i < repoRows.size(); ++i) {
        if (repoRows[i].name == name) return Repo(static_cast<Case>(i));
    }
    return std::nullopt;
}

// Repo has no default constructor, so an array of them can't be created empty and filled in a
// loop. Expanding the index sequence builds each element in place from its number.
template <std::size_t... i>
constexpr std::array<Repo, sizeof...(i)> makeAllRepos(std::index_sequence<i...>) {
    return {Repo(static_cast<Repo::Case>(i))...};
}

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
    static constexpr std::array<Repo, caseCount> cases = makeAllRepos(std::make_index_sequence<caseCount>());
    return cases;
}

std::string Repo::rawValue() const { return std::string(owner) + std::string(rowOf(*this).name); }

std::string Repo::name() const { return std::string(rowOf(*this).name); }

std::string Repo::remotePath() const {
    const std::string raw = rawValue();
    // The first slash belongs to the owner prefix and is therefore always found. A second one
    // starts the sub-folder part: "Drevani/kokoro-82m-coreml/ANE" becomes
    // "Drevani/kokoro-82m-coreml".
    const auto first = raw.find('/');
    const auto second = raw.find('/', first + 1);
    return second == std::string::npos ? raw : raw.substr(0, second);
}

std::optional<std::string> Repo::subPath() const {
    const char* subPath = rowOf(*this).subPath;
    // Building a std::string from a null pointer is undefined, so the root case has to leave
    // first.
    if (!subPath) return std::nullopt;
    return std::string(subPath);
}

std::string Repo::folderName() const {
    const RepoRow& row = rowOf(*this);
    // An explicit folder is used untouched, which is how some rows keep their "-coreml" ending.
    if (row.folderName) return row.folderName;
    std::string folder(row.name);
    constexpr std::string_view suffix = "-coreml";
    // The search resumes at the same position because erasing moves the following text there. The
    // match is case-sensitive, so "-CoreML" would stay. "silero-vad-coreml" becomes "silero-vad".
    for (auto at = folder.find(suffix); at != std::string::npos; at = folder.find(suffix, at)) {
        folder.erase(at, suffix.size());
    }
    return folder;
}

std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecision::fromRawValue(std::string_view rawValue) {
    if (rawValue == "int8") return ParakeetEncoderPrecision(int8);
    if (rawValue == "int4") return ParakeetEncoderPrecision(int4);
    return std::nullopt;
}

const std::array<ParakeetEncoderPrecision, ParakeetEncoderPrecision::caseCount>& ParakeetEncoderPrecision::allCases() {
    static const std::array<ParakeetEncoderPrecision, caseCount> cases{ParakeetEncoderPrecision(int8), ParakeetEncoderPrecision(int4)};
    return cases;
}

// Everything other than int8 reads as int4 here and in encoderFileName, so a new case needs its
// own branch in both.
std::string ParakeetEncoderPrecision::rawValue() const { return value_ == int8 ? "int8" : "int4"; }

std::string ParakeetEncoderPrecision::encoderFileName() const { return value_ == int8 ? "Encoder.mlmodelc" : "EncoderInt4.mlmodelc"; }

} // namespace kelvane
