#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// A language of the multilingual grapheme-to-phoneme network, named by the tag the network
// expects before each word, and the Kokoro voices (by the first two letters of their
// names) that speak it.
class MultilingualG2PLanguage {
public:
    enum Case : int {
        americanEnglish,
        britishEnglish,
        spanish,
        french,
        hindi,
        italian,
        japanese,
        brazilianPortuguese,
        mandarinChinese,
    };
    static constexpr std::size_t caseCount = 9;

    constexpr MultilingualG2PLanguage(Case value) : value_(value) {}
    constexpr Case value() const { return value_; }
    // Compares and switches as its case.
    constexpr operator Case() const { return value_; }

    // Exactly one of the nine codes, else nothing.
    static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view rawValue);
    // Every case in declaration order.
    static const std::array<MultilingualG2PLanguage, caseCount>& allCases();
    // The language whose voice prefixes hold the first two characters of `voice` exactly
    // (case-sensitive); nothing for a name shorter than two characters or another prefix.
    static std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

    // The network's language code ("eng-us"), which is also the raw value.
    std::string charsiuCode() const;
    std::string rawValue() const { return charsiuCode(); }
    // "<" + code + ">: ", the text put before every word.
    std::string prefix() const;
    // The first two letters of the voices of this language ("af", "am").
    std::array<std::string, 2> voicePrefixes() const;

private:
    Case value_;
};

} // namespace kelvane
