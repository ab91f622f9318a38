/*
 * Maps each streaming variant to its names, engine family, repository and chunk settings, and
 * builds the matching recognizer. Names, family and repository come from one constant table
 * indexed by the case number, while the chunk settings come from switches that return nothing for
 * variants of another kind. createManager relies on those empty answers: it tries the lookups in
 * turn and builds the recognizer that belongs to the first one with a value. Parsing a raw value
 * runs the table the other way, from text to index to case.
 */
#include "speech/ASR/Parakeet/Streaming/StreamingModelVariant.h"

#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"

namespace kelvane {

namespace {

// A row does not name its case; the two are tied together by position alone.
struct VariantRow {
    const char* rawValue;
    const char* displayName;
    StreamingModelVariant::EngineFamily::Case family;
    Repo::Case repo;
};

using Family = StreamingModelVariant::EngineFamily;

// Row order must follow the Case enum, since a case's number is its index here: nemotron2240ms is
// case 3 and reads the fourth row. A new case needs its row at the same place and a larger
// caseCount; a row left out would hold null names. The unified rows share one repository and
// differ in their names.
constexpr std::array<VariantRow, StreamingModelVariant::caseCount> variantRows{{
    {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, Repo::parakeetEou160},
    {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, Repo::parakeetEou320},
    {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou, Repo::parakeetEou1280},
    {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, Repo::nemotronStreaming2240},
    {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120},
    {"nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560},
    {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Family::parakeetUnified, Repo::parakeetUnified},
    {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Family::parakeetUnified, Repo::parakeetUnified},
    {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified, Repo::parakeetUnified},
    {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified, Repo::parakeetUnified},
    {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", Family::parakeetUnified, Repo::parakeetUnified},
}};

// Indexed by EngineFamily::Case in the same way, so index 1 must stay the text for nemotron.
constexpr std::array<const char*, 3> familyRawValues{"parakeet-eou", "nemotron", "parakeet-unified"};

} // namespace

std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::EngineFamily::fromRawValue(std::string_view rawValue) {
    for (std::size_t k = 0; k < familyRawValues.size(); ++k)
        if (rawValue == familyRawValues[k]) return EngineFamily(static_cast<Case>(k));
    return std::nullopt;
}

std::string StreamingModelVariant::EngineFamily::rawValue() const { return familyRawValues[static_cast<std::size_t>(value_)]; }

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view rawValue) {
    // The index of the matching row becomes the case, so the cast is right only while table and
    // enum agree in order.
    for (std::size_t k = 0; k < variantRows.size(); ++k)
        if (rawValue == variantRows[k].rawValue) return StreamingModelVariant(static_cast<Case>(k));
    return std::nullopt;
}

const std::array<StreamingModelVariant, StreamingModelVariant::caseCount>& StreamingModelVariant::allCases() {
    // Built on the first call and shared afterwards, so the returned reference stays valid between
    // calls.
    static const std::array<StreamingModelVariant, caseCount> cases{
        parakeetEou160ms,     parakeetEou320ms,     parakeetEou1280ms,        nemotron2240ms,
        nemotron1120ms,       nemotron560ms,        parakeetUnified2080ms,    parakeetUnified1120ms,
        parakeetUnified320ms, parakeetUnified640ms, parakeetUnifiedOffline15s};
    return cases;
}

std::string StreamingModelVariant::rawValue() const { return variantRows[static_cast<std::size_t>(value_)].rawValue; }
std::string StreamingModelVariant::displayName() const { return variantRows[static_cast<std::size_t>(value_)].displayName; }
StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const {
    return variantRows[static_cast<std::size_t>(value_)].family;
}
Repo StreamingModelVariant::repo() const { return variantRows[static_cast<std::size_t>(value_)].repo; }

std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
    switch (value_) {
    case parakeetEou160ms: return StreamingChunkSize::ms160;
    case parakeetEou320ms: return StreamingChunkSize::ms320;
    case parakeetEou1280ms: return StreamingChunkSize::ms1280;
    default: return std::nullopt;
    }
}

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
    switch (value_) {
    case nemotron2240ms: return NemotronChunkSize::ms2240;
    case nemotron1120ms: return NemotronChunkSize::ms1120;
    case nemotron560ms: return NemotronChunkSize::ms560;
    default: return std::nullopt;
    }
}

std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
    switch (value_) {
    case parakeetUnified2080ms: return UnifiedConfig::streaming2080ms();
    case parakeetUnified1120ms: return UnifiedConfig::streaming1120ms();
    case parakeetUnified320ms: return UnifiedConfig::streaming320ms();
    case parakeetUnified640ms: return UnifiedConfig::streaming640ms();
    // parakeetUnifiedOffline15s lands here along with the other families, which is how
    // createManager tells it from the streaming unified variants.
    default: return std::nullopt;
    }
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::optional<tolvek::ml::MLModelConfiguration> configuration) const {
    const tolvek::ml::MLModelConfiguration given = configuration ? std::move(*configuration) : tolvek::ml::MLModelConfiguration{};
    // A case has a value in at most one of the three lookups, so the order of these tests does not
    // affect the result.
    if (const auto chunkSize = eouChunkSize()) return std::make_shared<StreamingEouAsrManager>(given, *chunkSize, 1280, false);
    if (const auto chunkSize = nemotronChunkSize()) return std::make_shared<StreamingNemotronAsrManager>(given, *chunkSize);
    if (const auto unified = unifiedConfig())
        return std::make_shared<StreamingUnifiedAsrManager>(given, *unified, UnifiedEncoderPrecision::int8);
    // Only parakeetUnifiedOffline15s gets this far, being the one case for which the three lookups
    // are empty. A new variant missing from those switches would end up here too, without an
    // error.
    return std::make_shared<UnifiedAsrManager>(given, UnifiedConfig::withChunk(13, 13), UnifiedEncoderPrecision::int8);
}

} // namespace kelvane
