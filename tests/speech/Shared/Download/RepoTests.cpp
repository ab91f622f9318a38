/*
 * Checks the Repo catalogue and ParakeetEncoderPrecision against values written out by hand. A
 * table holds one row for each Repo case; the first test walks it in step with Repo::allCases(),
 * compares the strings of each case, then looks the raw value up again to get back to the same
 * case. The other tests cover lookups that must fail, hashing, and the raw values and file names
 * of the encoder precisions. Because the expected strings are spelled out and not computed, a
 * change to how Repo derives them shows up as a failed row.
 */
#include "speech/Shared/Download/Repo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

using kelvane::ParakeetEncoderPrecision;
using kelvane::Repo;

namespace {

// Expected values for one case. The columns are related:
// Drevani/parakeet-realtime-eou-120m-coreml/160ms has the remote path
// Drevani/parakeet-realtime-eou-120m-coreml and the tail 160ms, and its name is the raw value
// without Drevani/.
struct CatalogueRow {
    Repo repo;
    // The full identifier, owner first. It has to differ from row to row, since cases with the
    // same remote path are told apart by its tail.
    const char* rawValue;
    // Keeps the tail, as in kokoro-82m-coreml/ANE, so it can hold slashes and is not always a
    // single path component.
    const char* name;
    // Owner and repository only. Rows can share it: kokoro and kokoroAne both have
    // Drevani/kokoro-82m-coreml.
    const char* remotePath;
    // nullopt where the case has no sub path; an empty string would not compare equal to that. It
    // is not always the raw value's tail: nemotronStreaming560 ends in 560ms, but its sub path is
    // nemotron_coreml_560ms.
    std::optional<std::string> subPath;
    // No single rule gives this from the other columns: silero-vad-coreml loses its -coreml
    // ending, parakeet-ctc-110m-coreml keeps it, and parakeet-0.6b-ja-coreml becomes parakeet-ja.
    // A slash, as in ls-eend/ami, makes it a nested path.
    const char* folderName;
};

// The published catalogue, row by row in declaration order.
const CatalogueRow catalogue[] = {
    {Repo::vad, "Drevani/silero-vad-coreml", "silero-vad-coreml", "Drevani/silero-vad-coreml", std::nullopt, "silero-vad"},
    {Repo::parakeetV3, "Drevani/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml", "Drevani/parakeet-tdt-0.6b-v3-coreml",
     std::nullopt, "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "Drevani/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml", "Drevani/parakeet-tdt-0.6b-v2-coreml",
     std::nullopt, "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "Drevani/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml", "Drevani/parakeet-ctc-110m-coreml",
     std::nullopt, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "Drevani/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml", "Drevani/parakeet-ctc-0.6b-coreml",
     std::nullopt, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "Drevani/sensevoice-small-coreml", "sensevoice-small-coreml", "Drevani/sensevoice-small-coreml",
     std::nullopt, "sensevoice-small"},
    {Repo::campPlus, "Drevani/campplus-coreml", "campplus-coreml", "Drevani/campplus-coreml", std::nullopt, "campplus"},
    {Repo::fsmnVad, "Drevani/fsmn-vad-coreml", "fsmn-vad-coreml", "Drevani/fsmn-vad-coreml", std::nullopt, "fsmn-vad"},
    {Repo::paraformerLargeZh, "Drevani/paraformer-large-zh-coreml", "paraformer-large-zh-coreml", "Drevani/paraformer-large-zh-coreml",
     std::nullopt, "paraformer-large-zh"},
    {Repo::parakeetJa, "Drevani/parakeet-0.6b-ja-coreml", "parakeet-0.6b-ja-coreml", "Drevani/parakeet-0.6b-ja-coreml", std::nullopt,
     "parakeet-ja"},
    {Repo::parakeetEou160, "Drevani/parakeet-realtime-eou-120m-coreml/160ms", "parakeet-realtime-eou-120m-coreml/160ms",
     "Drevani/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "Drevani/parakeet-realtime-eou-120m-coreml/320ms", "parakeet-realtime-eou-120m-coreml/320ms",
     "Drevani/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "Drevani/parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-realtime-eou-120m-coreml/1280ms",
     "Drevani/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "Drevani/nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "Drevani/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms",
     "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "Drevani/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "Drevani/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms",
     "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "Drevani/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "nemotron-speech-streaming-en-0.6b-coreml/560ms", "Drevani/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms",
     "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "Drevani/parakeet-unified-en-0.6b-coreml", "parakeet-unified-en-0.6b-coreml",
     "Drevani/parakeet-unified-en-0.6b-coreml", std::nullopt, "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "Drevani/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "Drevani/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     std::nullopt, "nemotron-multilingual"},
    {Repo::diarizer, "Drevani/speaker-diarization-coreml", "speaker-diarization-coreml", "Drevani/speaker-diarization-coreml",
     std::nullopt, "speaker-diarization"},
    {Repo::kokoro, "Drevani/kokoro-82m-coreml", "kokoro-82m-coreml", "Drevani/kokoro-82m-coreml", std::nullopt, "kokoro"},
    {Repo::kokoroAne, "Drevani/kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", "Drevani/kokoro-82m-coreml", "ANE",
     "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "Drevani/kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh", "Drevani/kokoro-82m-coreml", "ANE-zh",
     "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "Drevani/kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml/ANE-ja", "Drevani/kokoro-82m-coreml", "ANE-ja",
     "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "Drevani/diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml",
     "Drevani/diar-streaming-sortformer-coreml", std::nullopt, "sortformer"},
    {Repo::lseendAmi, "Drevani/ls-eend-coreml/optimized/ami", "ls-eend-coreml/optimized/ami", "Drevani/ls-eend-coreml",
     "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "Drevani/ls-eend-coreml/optimized/ch", "ls-eend-coreml/optimized/ch", "Drevani/ls-eend-coreml",
     "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "Drevani/ls-eend-coreml/optimized/dih2", "ls-eend-coreml/optimized/dih2", "Drevani/ls-eend-coreml",
     "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "Drevani/ls-eend-coreml/optimized/dih3", "ls-eend-coreml/optimized/dih3", "Drevani/ls-eend-coreml",
     "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "Drevani/pocket-tts-coreml", "pocket-tts-coreml", "Drevani/pocket-tts-coreml", std::nullopt, "pocket-tts"},
    {Repo::multilingualG2p, "Drevani/charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5-coreml", "Drevani/charsiu-g2p-byt5-coreml",
     std::nullopt, "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "Drevani/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml",
     "Drevani/parakeet-tdt-ctc-110m-coreml", std::nullopt, "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "Drevani/cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe-03-2026-coreml/q8",
     "Drevani/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
    {Repo::canary1bV2, "Drevani/canary-1b-v2-coreml", "canary-1b-v2-coreml", "Drevani/canary-1b-v2-coreml", std::nullopt,
     "canary-1b-v2"},
    {Repo::styletts2, "Drevani/StyleTTS-2-coreml/iteration_3/compiled", "StyleTTS-2-coreml/iteration_3/compiled",
     "Drevani/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "Drevani/supertonic-3-coreml", "supertonic-3-coreml", "Drevani/supertonic-3-coreml", std::nullopt,
     "supertonic-3"},
    {Repo::neuTts, "Drevani/neutts-2e-coreml", "neutts-2e-coreml", "Drevani/neutts-2e-coreml", std::nullopt, "neutts-2e"},
    {Repo::luxtts, "Drevani/luxtts-coreml", "luxtts-coreml", "Drevani/luxtts-coreml", std::nullopt, "luxtts"},
    {Repo::inflectMicro, "Drevani/inflect-v2-coreml/micro", "inflect-v2-coreml/micro", "Drevani/inflect-v2-coreml", "micro",
     "inflect-v2-coreml/micro"},
    {Repo::inflectNano, "Drevani/inflect-v2-coreml/nano", "inflect-v2-coreml/nano", "Drevani/inflect-v2-coreml", "nano",
     "inflect-v2-coreml/nano"},
};

} // namespace

// Position counts as well as content: row i must equal allCases()[i], so a new case needs its row
// at the same place in the table.
TEST(Repo, EveryCaseMatchesTheCatalogueInDeclarationOrder) {
    // ASSERT and not EXPECT, because the loop indexes allCases() by the table's size and would run
    // past its end if the table were longer.
    ASSERT_EQ(std::size(catalogue), Repo::allCases().size());
    for (std::size_t i = 0; i < std::size(catalogue); ++i) {
        const CatalogueRow& row = catalogue[i];
        // The checks below read the same for each row, so the trace adds the raw value to a
        // failure message to tell which row failed.
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(Repo::allCases()[i], row.repo);
        EXPECT_EQ(row.repo.rawValue(), row.rawValue);
        EXPECT_EQ(row.repo.name(), row.name);
        EXPECT_EQ(row.repo.remotePath(), row.remotePath);
        EXPECT_EQ(row.repo.subPath(), row.subPath);
        EXPECT_EQ(row.repo.folderName(), row.folderName);
        // Round trip: a raw value that fromRawValue() does not know gives nullopt and fails here,
        // even when all the strings above match.
        EXPECT_EQ(Repo::fromRawValue(row.rawValue), row.repo);
    }
}

// A near miss must give nullopt, not the closest case and not an exception.
TEST(Repo, RawValueLookupIsExact) {
    // In order: a raw value with its repository part in capitals, one without its owner, one with
    // a trailing slash, the empty string, and the owner prefix alone. None may be case-folded,
    // completed or trimmed into a match.
    for (const char* text : {"Drevani/PARAKEET-TDT-0.6B-V3-COREML", "parakeet-tdt-0.6b-v3-coreml",
                             "Drevani/parakeet-tdt-0.6b-v3-coreml/", "", "Drevani/"}) {
        EXPECT_EQ(Repo::fromRawValue(text), std::nullopt) << text;
    }
}

TEST(Repo, HashesByRawValue) {
    // The two iterators come from separate calls, so allCases() must hand out the same storage
    // each time. The set drops equal elements, so its size falls short of the list's if two cases
    // compare equal.
    std::unordered_set<Repo> seen(Repo::allCases().begin(), Repo::allCases().end());
    EXPECT_EQ(seen.size(), Repo::caseCount);
    // Ties the hash to that of the raw value as a std::string, not to the position of the case in
    // the list.
    EXPECT_EQ(std::hash<Repo>()(Repo::vad), std::hash<std::string>()("Drevani/silero-vad-coreml"));
}

TEST(ParakeetEncoderPrecision, RawValuesAndEncoderFiles) {
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int8"), ParakeetEncoderPrecision::int8);
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int4"), ParakeetEncoderPrecision::int4);
    // Case matters here too; int4 is accepted only in lower case.
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("INT4"), std::nullopt);
    // Stops the test before element 0 is read from a list that might be empty.
    ASSERT_EQ(ParakeetEncoderPrecision::allCases().size(), 2u);
    EXPECT_EQ(ParakeetEncoderPrecision::allCases()[0], ParakeetEncoderPrecision::int8);
    // int8 has the plain file name and int4 carries its precision in the name, so the two encoders
    // can lie in one folder.
    EXPECT_EQ(ParakeetEncoderPrecision(ParakeetEncoderPrecision::int8).encoderFileName(), "Encoder.mlmodelc");
    EXPECT_EQ(ParakeetEncoderPrecision(ParakeetEncoderPrecision::int4).encoderFileName(), "EncoderInt4.mlmodelc");
    EXPECT_EQ(ParakeetEncoderPrecision(ParakeetEncoderPrecision::int4).rawValue(), "int4");
}
