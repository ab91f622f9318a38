/*
 * Checks the path from UTF-8 IPA text to model token ids, together with the fixed values and error
 * texts of the Inflect backend. The table test ties scalars to ids; the sequence tests send
 * strings through that mapping, among them unknown scalars, malformed bytes and decomposed
 * letters; intersperse then sets blank id 0 around the result. One test reads live espeak-ng
 * output, so that program must be found through the PATH. The variant, constant and error tests
 * compare plain values and depend on no order of calls.
 */
#include "speech/TTS/Inflect/InflectConstants.h"
#include "speech/TTS/Inflect/InflectError.h"
#include "speech/TTS/Inflect/InflectSymbols.h"
#include "speech/TTS/Inflect/InflectVariant.h"

#include "tests/support/CanonicalForm.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelvane {
namespace {

using Ids = std::vector<std::int32_t>;

TEST(InflectSymbols, TableHoldsTheIdsOfEachGroup) {
    const auto& symbols = InflectSymbols::symbols();
    ASSERT_EQ(symbols.size(), 178u);
    // A set drops repeats, so 178 entries with one scalar held twice leave 177. Any further
    // accidental repeat would lower the count again.
    EXPECT_EQ(std::set<char32_t>(symbols.begin(), symbols.end()).size(), 177u) << "the apostrophe stands twice";
    // Many spots sit where one run of symbols meets the next, because a missing or extra entry
    // shifts every later id. 'A' at 17 plus 25 letters puts 'Z' at 42, and 'a' must follow at 43.
    const std::vector<std::pair<std::int32_t, char32_t>> spots = {
        {0, U'_'},        {1, U';'},        {2, U':'},        {3, U','},        {4, U'.'},        {5, U'!'},        {6, U'?'},
        {7, U'\u00A1'},   {8, U'\u00BF'},   {9, U'\u2014'},   {10, U'\u2026'},  {11, U'"'},       {12, U'\u00AB'},  {13, U'\u00BB'},
        {14, U'\u201C'},  {15, U'\u201D'},  {16, U' '},       {17, U'A'},       {42, U'Z'},       {43, U'a'},       {68, U'z'},
        {69, U'\u0251'},  {72, U'\u00E6'},  {75, U'\u03B2'},  {82, U'\u02A4'},  {83, U'\u0259'},  {92, U'\u0261'},  {98, U'\u0127'},
        {102, U'\u026A'}, {112, U'\u014B'}, {119, U'\u03B8'}, {120, U'\u0153'}, {123, U'\u0279'}, {131, U'\u0283'}, {133, U'\u02A7'},
        {135, U'\u028A'}, {137, U'\u2C71'}, {138, U'\u028C'}, {142, U'\u03C7'}, {147, U'\u0292'}, {152, U'\u01C0'}, {155, U'\u01C3'},
        {156, U'\u02C8'}, {157, U'\u02CC'}, {158, U'\u02D0'}, {160, U'\u02BC'}, {168, U'\u02DE'}, {169, U'\u2193'}, {173, U'\u2198'},
        {174, U'\''},     {175, U'\u0329'}, {176, U'\''},     {177, U'\u1D7B'},
    };
    for (const auto& [id, scalar] : spots) EXPECT_EQ(symbols.at(static_cast<std::size_t>(id)), scalar) << "id " << id;

    // Every scalar but the first apostrophe maps back to its own position.
    for (std::size_t position = 0; position < symbols.size(); ++position)
        EXPECT_EQ(InflectSymbols::id(symbols[position]), position == 174 ? 176 : static_cast<std::int32_t>(position)) << position;
    EXPECT_EQ(InflectSymbols::id(U'1'), -1);
}

// Ids come out in text order with no placeholder for a dropped scalar, so "a1b" gives the same
// {43, 44} as "ab". The malformed case is split into two literals because a hex escape swallows
// every hex digit after it, and 'b' is one. Its tail, \xE2\x80, starts a three-byte scalar and
// lacks the last byte, right at the end of the string.
TEST(InflectSymbols, SequenceWalksScalarsAndDropsTheRest) {
    const std::vector<std::pair<std::string, Ids>> cases = {
        {"", {}},
        {"ab", {43, 44}},
        {"H", {24}},
        {" ", {16}},
        {"'", {176}},
        {"a1b", {43, 44}},
        {"a\tb\nc", {43, 44, 45}},
        {"e\u0301", {47}},      // the combining acute accent is no symbol
        {"\u00E9", {}},         // nor is the precomposed letter
        {"n\u0329", {56, 175}}, // the combining vertical line below is one
        {"\u02C8\u02CC\u02D0", {156, 157, 158}},
        {"h\u0259\u02C8lo\u028A", {50, 83, 156, 54, 57, 135}},
        {"a\xFF"
         "b\xE2\x80",
         {43, 44}}, // malformed bytes are dropped, not read past
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(InflectSymbols::sequence(text), ids) << text;
}

// A letter and its mark must be read as one composed symbol in preference to the letter alone: "c"
// plus U+0327 gives 78, not 45. Where the pair has no composed symbol, each part stands for
// itself, so "n" plus U+0329 gives {56, 175}, while "c" plus U+0328 gives just {45}. A cedilla
// with no letter before it gives no id.
TEST(InflectSymbols, ReadsEitherCanonicalSpellingOfASymbol) {
    // "ç" is a symbol; written as "c" and the combining cedilla it was read as "c".
    const std::vector<std::pair<std::string, Ids>> cases = {
        {"\u00E7", {78}},
        {"c\u0327", {78}},
        {"\u026Ac\u0327 m\u02C8\u0153c\u0327t\u0259", {102, 78, 16, 55, 156, 120, 78, 62, 83}},
        {"c\u0327c\u0327", {78, 78}},
        {"c", {45}},
        {"c\u0328", {45}},      // no symbol is "c" with an ogonek: the letter stays
        {"e\u0301", {47}},      // nor "e" with an acute: the letter stays, the accent goes
        {"\u00E9", {}},         // and the precomposed letter has no symbol at all
        {"n\u0329", {56, 175}}, // a mark that is a symbol of its own stays one
        {"\u0327", {}},
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(InflectSymbols::sequence(text), ids) << text;
}

TEST(InflectSymbols, EspeakIpaReadsTheSameInBothNormalForms) {
    // espeak-ng writes its IPA precomposed ("ç" in German, "ä" in Japanese); a tool or file
    // system that decomposes it must not change what is spoken.
    for (const char* voice : {"de", "en-us", "fr", "es", "ja"}) {
        const auto result =
            tolvek::testing::runProcess("/usr/bin/env", {"espeak-ng", "-q", "-v", voice, "--ipa",
                                                         "Ich möchte ein Bärchen. Hello, the church judge! Bonjour garçon."});
        ASSERT_EQ(result.exitCode, 0) << voice << ": " << result.err;
        const Ids written = InflectSymbols::sequence(result.out);
        // The raw output supplies the expected ids, so it must not be empty: two empty sequences
        // would compare equal and the checks below would pass without reading a symbol.
        EXPECT_FALSE(written.empty()) << voice;
        EXPECT_EQ(InflectSymbols::sequence(tolvek::testing::canonicalForm(result.out, false)), written) << voice << ": " << result.out;
        EXPECT_EQ(InflectSymbols::sequence(tolvek::testing::canonicalForm(result.out, true)), written) << voice << ": " << result.out;
    }
}

TEST(InflectSymbols, IntersperseSurroundsEveryIdWithBlanks) {
    // A list of n ids becomes 2n + 1, so two give five, and an empty list still yields one blank.
    EXPECT_EQ(InflectSymbols::intersperse({}), Ids{0});
    EXPECT_EQ(InflectSymbols::intersperse({43, 44}), (Ids{0, 43, 0, 44, 0}));
    EXPECT_EQ(InflectSymbols::intersperse(InflectSymbols::sequence("H")), (Ids{0, 24, 0}));
}

TEST(InflectVariant, RawValuesChannelsAndCases) {
    EXPECT_EQ(InflectVariant::fromRawValue("micro"), InflectVariant::micro);
    EXPECT_EQ(InflectVariant::fromRawValue("nano"), InflectVariant::nano);
    for (const char* refused : {"Micro", "", "NANO", "micro "})
        EXPECT_FALSE(InflectVariant::fromRawValue(refused).has_value()) << refused;
    ASSERT_EQ(InflectVariant::allCases().size(), 2u);
    EXPECT_EQ(InflectVariant::allCases()[0], InflectVariant::micro);
    EXPECT_EQ(InflectVariant::allCases()[1], InflectVariant::nano);
    EXPECT_EQ(InflectVariant(InflectVariant::nano).subdirectory(), "nano");
    // The hash has to follow the raw string, and equal variants have to hash alike, or the set
    // below would keep both copies of micro.
    EXPECT_EQ(std::hash<InflectVariant>()(InflectVariant::micro), std::hash<std::string>()("micro"));
    EXPECT_EQ(std::unordered_set<InflectVariant>({InflectVariant::micro, InflectVariant::micro}).size(), 1u);
    // These widths size the encoder statistics: over 512 positions, micro needs 98304 values and
    // nano 65536.
    EXPECT_EQ(InflectConstants::interChannels(InflectVariant::micro), 192);
    EXPECT_EQ(InflectConstants::interChannels(InflectVariant::nano), 128);
}

TEST(InflectConstants, Values) {
    EXPECT_EQ(InflectConstants::maxFrames, 2048);
    EXPECT_EQ(InflectConstants::sampleRate, 24000);
    EXPECT_EQ(InflectConstants::hopLength, 256);
    EXPECT_EQ(InflectConstants::encoderTokens, 512);
    // The buckets rise in order and the last equals maxFrames, so a length that fits none of them
    // is above 2048.
    EXPECT_EQ(std::vector<std::int64_t>(InflectConstants::frameBuckets.begin(), InflectConstants::frameBuckets.end()),
              (std::vector<std::int64_t>{256, 384, 512, 640, 768, 896, 1024, 2048}));
    EXPECT_EQ(InflectConstants::maxPhonemeChunkChars, 240);
    EXPECT_FLOAT_EQ(InflectConstants::defaultNoiseScale, 0.667f);
    EXPECT_FLOAT_EQ(InflectConstants::defaultSpeed, 1.0f);
    EXPECT_DOUBLE_EQ(InflectConstants::edgeFadeMs, 5.0);
}

TEST(InflectError, Descriptions) {
    using Kind = InflectError::Kind;
    // Argument order counts in the factories with two: durationOverflow takes the predicted frames
    // before the largest bucket, and corruptedModel the file name before the reason.
    const std::vector<std::tuple<InflectError, Kind, std::string>> cases = {
        {InflectError::downloadFailed("offline"), Kind::downloadFailed, "Inflect model download failed: offline"},
        {InflectError::modelFileNotFound("encoder.mlmodelc"), Kind::modelFileNotFound,
         "Inflect model file not found: encoder.mlmodelc"},
        {InflectError::corruptedModel("encoder.mlmodelc", "bad"), Kind::corruptedModel,
         "Inflect model encoder.mlmodelc failed to load: bad"},
        {InflectError::phonemizationFailed("x"), Kind::phonemizationFailed, "Inflect phonemization failed: x"},
        {InflectError::inputProcessingFailed("y"), Kind::inputProcessingFailed, "Inflect input processing failed: y"},
        {InflectError::durationOverflow(2049, 2048), Kind::durationOverflow,
         "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk."},
        {InflectError::predictionFailed("z"), Kind::predictionFailed, "Inflect CoreML prediction failed: z"},
        {InflectError::notInitialized(), Kind::notInitialized, "Inflect backend is not initialized; call initialize() first."},
    };
    for (const auto& [error, kind, text] : cases) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.errorDescription(), text);
    }
}

} // namespace
} // namespace kelvane
