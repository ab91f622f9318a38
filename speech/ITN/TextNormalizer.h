#pragma once

#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ITN/LexicalTagger.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kelvane {

// Inverse text normalisation (spoken to written form) and text normalisation through an
// outside library whose C functions are looked up in the running process. Without it the
// binding is unavailable and every operation hands its input back. No library ships with
// the system. Words naming punctuation ("period", "dash"...) used as ordinary words are
// hidden behind private-use placeholders while the library sees a sentence.
//
// Immutable after construction; callable from any thread (the library's own thread safety
// is its matter).
class TextNormalizer {
public:
    using NormalizeFn = char* (*)(const char*);
    using NormalizeMaxSpanFn = char* (*)(const char*, uint32_t);
    using FreeStringFn = void (*)(char*);
    using AddRuleFn = void (*)(const char*, const char*);
    using RemoveRuleFn = int32_t (*)(const char*);
    using ClearRulesFn = void (*)();
    using RuleCountFn = uint32_t (*)();
    using VersionFn = const char* (*)();

    struct Masked {
        std::string text;
        std::map<std::string, std::string> restore; // placeholder -> word
    };

    // Binds to the library in the running process, with the rule-based English tagger.
    TextNormalizer();
    explicit TextNormalizer(std::shared_ptr<const LexicalTagger> tagger);

    static TextNormalizer& shared();
    static const std::set<std::string>& ambiguousWords();

    const AppLogger& logger() const { return logger_; }
    bool isNativeAvailable() const { return isNativeAvailable_; }

    std::string normalize(const std::string& text) const;
    std::string normalizeSentence(const std::string& text) const;
    std::string normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const;
    ASRResult normalize(const ASRResult& result) const;

    bool isTnAvailable() const;
    std::string tnNormalize(const std::string& text) const;
    std::string tnNormalizeSentence(const std::string& text) const;

    void addRule(const std::string& spoken, const std::string& written) const;
    bool removeRule(const std::string& spoken) const;
    void clearRules() const;
    int64_t ruleCount() const;
    std::optional<std::string> version() const;

    Masked maskAmbiguousWords(const std::string& text) const;

private:
    std::string call(NormalizeFn fn, const std::string& text) const;
    std::string callNormalizeSentence(const std::string& text) const;
    std::string restore(std::string text, const Masked& masked) const;

    AppLogger logger_{"Kelvane", "ITN"};
    std::shared_ptr<const LexicalTagger> tagger_;
    bool isNativeAvailable_ = false;
    NormalizeFn nemoNormalize_ = nullptr;
    NormalizeFn nemoNormalizeSentence_ = nullptr;
    NormalizeMaxSpanFn nemoNormalizeSentenceMaxSpan_ = nullptr;
    NormalizeFn nemoTnNormalize_ = nullptr;
    NormalizeFn nemoTnNormalizeSentence_ = nullptr;
    FreeStringFn nemoFreeString_ = nullptr;
    AddRuleFn nemoAddRule_ = nullptr;
    RemoveRuleFn nemoRemoveRule_ = nullptr;
    ClearRulesFn nemoClearRules_ = nullptr;
    RuleCountFn nemoRuleCount_ = nullptr;
    VersionFn nemoVersion_ = nullptr;
};

} // namespace kelvane
