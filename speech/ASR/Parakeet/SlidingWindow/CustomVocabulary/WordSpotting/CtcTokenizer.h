#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// Turns text (a vocabulary term, an alias, a transcript word) into the token ids of the
// CTC models, through the BPE tokenizer of a CTC model folder. An immutable value whose
// copies share the tokenizer.
class CtcTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
        // "tokenizer.json not found at <folder path>"
        static Error tokenizerNotFound(const std::filesystem::path& folder);
        // "Missing required file '<name>' in <folder path>" (nothing here raises it)
        static Error missingFile(const std::string& name, const std::filesystem::path& folder);
        // "Failed to initialize HuggingFace tokenizer: <underlying description>"
        static Error initializationFailed(std::exception_ptr underlying);
        // "Application Support directory not found"
        static Error applicationSupportNotFound();
        Case errorCase() const { return case_; }
        const std::exception_ptr& underlying() const { return underlying_; }

    private:
        Error(Case errorCase, const std::string& description, std::exception_ptr underlying = nullptr)
            : std::runtime_error(description), case_(errorCase), underlying_(std::move(underlying)) {}
        Case case_;
        std::exception_ptr underlying_;
    };

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

    // Loads "<folder>/tokenizer.json": tokenizerNotFound when the file is missing, any
    // other failure wrapped as initializationFailed.
    static CtcTokenizer load(const std::filesystem::path& folder);
    // The same from the 110M CTC set's default folder.
    static CtcTokenizer load();

    // With a leading word mark.
    std::vector<std::int64_t> encode(const std::string& text) const;
    std::vector<std::int64_t> encodeWithoutBoundary(const std::string& text) const;
    // The encoding with the word mark, then the one without when it differs.
    std::vector<std::vector<std::int64_t>> encodeVariants(const std::string& text) const;

    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

private:
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

} // namespace kelvane
