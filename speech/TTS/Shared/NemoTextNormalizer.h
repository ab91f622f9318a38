#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The C entry points of the grammar normaliser. The built-in ones are the package's own;
// tests hand in others to stand in for grammars.
struct GrammarNormalizerBinding {
    char* (*normalize)(const char* text, const char* lang) = nullptr;
    void (*freeString)(char* s) = nullptr;

    static GrammarNormalizerBinding builtIn();

    // The grammar's text for `text` in language `lang`, its string released at once (bytes
    // that are not UTF-8 become U+FFFD); nothing when the grammar cannot normalise.
    std::optional<std::string> run(const std::string& text, const std::string& lang) const;
};

// Written text into its spoken form through the grammar normaliser, for its seven languages.
// Pure; callable from any thread.
class NemoTextNormalizer {
public:
    // The raw value is the grammar normaliser's language code.
    class Language {
    public:
        enum Case : int { english, mandarin, japanese, french, spanish, german, hindi };

        constexpr Language(Case value) : value_(value) {}
        constexpr operator Case() const { return value_; }
        // Exactly one of "en", "zh", "ja", "fr", "es", "de", "hi".
        static std::optional<Language> fromRawValue(std::string_view rawValue);
        std::string rawValue() const;

    private:
        Case value_;
    };

    NemoTextNormalizer() = delete;

    // The grammar's output whether or not it changed anything; the input when the grammar
    // cannot normalise it.
    static std::string normalize(const std::string& text, Language language,
                                 const GrammarNormalizerBinding& grammar = GrammarNormalizerBinding::builtIn());
};

} // namespace kelvane
