/*
 * Pins the Supertonic3 constants and the wording of its errors, so a change to either has to be
 * made on purpose. The two are linked: the unsupported-language message prints the language list,
 * so an edit to the list changes that text as well. Both tests compare against literals and load
 * no model.
 */
#include "speech/TTS/Supertonic3/Supertonic3Constants.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::testing {
namespace {

// The list is compared as a vector because its order shows in the error text; it is not
// alphabetical, since "en", "ko" and "ja" lead. The CJK languages are a set, where order has no
// meaning. "zh" is in neither, which lets the error test use it as unsupported.
TEST(Supertonic3Constants, ListsTheLanguagesInOrder) {
    const std::vector<std::string> expected = {"en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et",
                                               "fi", "fr", "hi", "hr", "hu", "id", "it", "lt", "lv", "nl", "pl",
                                               "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
    EXPECT_EQ(Supertonic3Constants::availableLanguages(), expected);
    EXPECT_EQ(Supertonic3Constants::cjkLanguages(), (std::set<std::string>{"ko", "ja"}));
    EXPECT_EQ(Supertonic3Constants::textTFixed, 128);
    EXPECT_EQ(Supertonic3Constants::maxChunkLengthCJK, 57);
    EXPECT_EQ(Supertonic3Constants::maxChunkLengthLatin, 70);
    EXPECT_EQ(Supertonic3Constants::defaultTotalSteps, 8);
    // 1.05 and 0.05 have no exact binary form, so these allow a few units of rounding.
    EXPECT_FLOAT_EQ(Supertonic3Constants::defaultSpeed, 1.05f);
    EXPECT_FLOAT_EQ(Supertonic3Constants::defaultSilenceDuration, 0.05f);
}

TEST(Supertonic3Error, DescribesEveryCase) {
    using E = Supertonic3Error;
    struct Case {
        E error;
        E::Kind kind;
        std::string text;
    };
    // Arguments differ from each other so that swapped ones show: textTooLong takes the length 80
    // before the limit 70. In "tensor tensor" the first word is the argument and the second is
    // fixed text. The voice style mismatch formats its lists of sizes itself, while
    // invalidTensorShape is given finished strings.
    const std::vector<Case> cases = {
        {E::modelFileNotFound("Vocoder.mlmodelc"), E::Kind::modelFileNotFound, "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {E::corruptedModel("Vocoder.mlmodelc", "bad"), E::Kind::corruptedModel,
         "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad)"},
        {E::downloadFailed("offline"), E::Kind::downloadFailed, "Supertonic3 download failed: offline"},
        {E::unsupportedLanguage("zh"), E::Kind::unsupportedLanguage,
         "Supertonic3 unsupported language 'zh'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, "
         "lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
        {E::voiceStyleLoadFailed("/v/M1.json", "decode: x"), E::Kind::voiceStyleLoadFailed,
         "Supertonic3 voice style load failed at /v/M1.json: decode: x"},
        {E::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 8}), E::Kind::voiceStyleShapeMismatch,
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8]"},
        {E::unicodeIndexerLoadFailed("nope"), E::Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: nope"},
        {E::configLoadFailed("nope"), E::Kind::configLoadFailed, "Supertonic3 tts.json load failed: nope"},
        {E::textTooLong(80, 70), E::Kind::textTooLong, "Supertonic3 input chunk has 80 chars; max chunk length is 70."},
        {E::inferenceFailed("vocoder", "boom"), E::Kind::inferenceFailed, "Supertonic3 vocoder inference failed: boom"},
        {E::invalidTensorShape("tensor", "[1, 8, 16]", "len=100"), E::Kind::invalidTensorShape,
         "Supertonic3 tensor tensor shape mismatch: expected [1, 8, 16], got len=100"},
        {E::notInitialized(), E::Kind::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first."},
        {E::emptyText(), E::Kind::emptyText, "Supertonic3 received empty text after normalization."},
    };
    // Counts the rows of the table, so a dropped case fails here. A new error kind needs its own
    // row and a higher number.
    ASSERT_EQ(cases.size(), 13u);
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.errorDescription(), c.text);
    }
}

} // namespace
} // namespace kelvane::testing
