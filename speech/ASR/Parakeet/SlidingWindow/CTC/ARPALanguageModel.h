#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPAError.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvane {

// A word bigram language model read from an ARPA back-off file: unigrams and bigrams with
// natural-log probabilities and back-offs; higher orders in the file are read past. Words
// are compared exactly, and sentence markers are ordinary words.
//
// A plain value: copies copy the tables, and a model may be read from several threads.
struct ARPALanguageModel {
    struct Entry {
        float logProb = 0; // natural log
        float backoff = 0; // natural log
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Lookups by string_view without building a string.
    struct WordHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view word) const { return std::hash<std::string_view>{}(word); }
    };
    template <typename Value>
    using WordMap = std::unordered_map<std::string, Value, WordHash, std::equal_to<>>;

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f; // a word without a unigram

    WordMap<Entry> unigrams;
    WordMap<WordMap<Entry>> bigrams; // previous word -> word -> entry

    // Reads the file in chunks, never whole. Fields of an n-gram line are separated by tabs
    // or spaces, so both the all-tab layout and the usual "logprob<TAB>w1 w2<TAB>backoff"
    // give the same model; a UTF-8 signature before the first line is passed over. A line
    // whose log-probability does not parse is skipped with a warning. Throws ARPAError::cannotOpen, or ARPAError::invalidUTF8 naming
    // the line.
    static ARPALanguageModel load(const std::filesystem::path& path);

    // The bigram's log-probability alone when (prev, word) is stored; else the back-off of
    // prev's unigram (0 without one) plus word's unigram log-probability (or unkLogProb).
    // A word the tables lack as written is also looked up with its accents composed and
    // decomposed, so "café" finds the entry of "cafe" + U+0301 and the other way round.
    float score(std::string_view word, std::optional<std::string_view> prev = std::nullopt) const;

private:
    template <typename Value>
    static const Value* lookUp(const WordMap<Value>& table, std::string_view word);
};

} // namespace kelvane
