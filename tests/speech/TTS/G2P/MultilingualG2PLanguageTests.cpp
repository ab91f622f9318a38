/*
 * Tests the language type of the multilingual model: its codes, the input prefix built from a
 * code, and the lookup of a language by code or voice name. One table drives the checks in both
 * directions, and a second test covers input that must find nothing.
 */
#include "speech/TTS/G2P/MultilingualG2PLanguage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kelvane;
using Language = MultilingualG2PLanguage;

TEST(MultilingualG2PLanguage, CodesPrefixesAndVoicePrefixesOfEveryLanguage) {
    struct Case {
        Language language;
        const char* code;
        const char* female;
        const char* male;
    };
    const std::vector<Case> cases = {
        {Language::americanEnglish, "eng-us", "af", "am"},
        {Language::britishEnglish, "eng-uk", "bf", "bm"},
        {Language::spanish, "spa", "ef", "em"},
        {Language::french, "fra", "ff", "fm"},
        {Language::hindi, "hin", "hf", "hm"},
        {Language::italian, "ita", "if", "im"},
        {Language::japanese, "jpn", "jf", "jm"},
        {Language::brazilianPortuguese, "por-bz", "pf", "pm"},
        {Language::mandarinChinese, "cmn", "zf", "zm"},
    };
    // Guards the indexing below. Table order matters too, as entry i is compared with
    // allCases()[i].
    ASSERT_EQ(Language::allCases().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Language::allCases()[i], c.language);
        EXPECT_EQ(c.language.charsiuCode(), c.code);
        EXPECT_EQ(c.language.rawValue(), c.code);
        EXPECT_EQ(c.language.prefix(), std::string("<") + c.code + ">: ");
        EXPECT_EQ(Language::fromRawValue(c.code), c.language);
        // The first two letters decide: "af_voice" and the bare "am" both lead to American
        // English.
        EXPECT_EQ(Language::fromKokoroVoice(std::string(c.female) + "_voice"), c.language);
        EXPECT_EQ(Language::fromKokoroVoice(c.male), c.language);
        EXPECT_EQ(c.language.voicePrefixes(), (std::array<std::string, 2>{c.female, c.male}));
    }
}

TEST(MultilingualG2PLanguage, UnknownCodesAndVoicesGiveNothing) {
    for (const char* code : {"", "eng", "ENG-US", "por-br", "fra ", "<fra>: "})
        EXPECT_EQ(Language::fromRawValue(code), std::nullopt) << code;
    struct Case {
        const char* voice;
        std::optional<Language> language;
    };
    // Order and case of the letters count, so "fa_x" and "AF_heart" find nothing, and a single
    // letter is too short. The last literal is split because \xA1f would be read as one longer hex
    // escape.
    const std::vector<Case> cases = {
        {"af_heart", Language::americanEnglish},
        {"zf_001", Language::mandarinChinese},
        {"pm_santa", Language::brazilianPortuguese},
        {"a", std::nullopt},
        {"", std::nullopt},
        {"AF_heart", std::nullopt},
        {"kf_x", std::nullopt},
        {"fa_x", std::nullopt},
        {"\xC3\xA1"
         "f",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Language::fromKokoroVoice(c.voice), c.language) << c.voice;
}
