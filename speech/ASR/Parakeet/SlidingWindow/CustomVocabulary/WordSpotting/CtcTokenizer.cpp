/*
 * Turns text into CTC token ids by passing it to a shared BPE tokenizer loaded from a model
 * folder. Loading reports a missing file and a failed initialisation as separate Error cases, and
 * the encode methods differ only in the word-mark flag they pass on.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& folder) {
    return {Case::tokenizerNotFound, "tokenizer.json not found at " + folder.string()};
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const fs::path& folder) {
    return {Case::missingFile, "Missing required file '" + name + "' in " + folder.string()};
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr underlying) {
    // The description is built first because the exception pointer is moved away in the return.
    const std::string description = "Failed to initialize HuggingFace tokenizer: " + localizedDescription(underlying);
    return {Case::initializationFailed, description, std::move(underlying)};
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return {Case::applicationSupportNotFound, "Application Support directory not found"};
}

CtcTokenizer CtcTokenizer::load(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(folder / "tokenizer.json", error)) throw Error::tokenizerNotFound(folder);
    try {
        return CtcTokenizer(BpeTokenizer::load(folder));
    } catch (...) {
        // Catching everything lets current_exception keep the original, whatever its type,
        // reachable through underlying().
        throw Error::initializationFailed(std::current_exception());
    }
}

CtcTokenizer CtcTokenizer::load() {
    return load(MLModelConfigurationUtils::defaultModelsDirectory(CtcModelVariant(CtcModelVariant::ctc110m).repo()));
}

std::vector<std::int64_t> CtcTokenizer::encode(const std::string& text) const { return bpeTokenizer_->encode(text, false, true); }

std::vector<std::int64_t> CtcTokenizer::encodeWithoutBoundary(const std::string& text) const {
    return bpeTokenizer_->encode(text, false, false);
}

// Returns one or two encodings, never none, and the marked one is always first. A bare encoding
// equal to it is dropped, so callers do not handle the same token sequence twice.
std::vector<std::vector<std::int64_t>> CtcTokenizer::encodeVariants(const std::string& text) const {
    std::vector<std::vector<std::int64_t>> variants{encode(text)};
    auto bare = encodeWithoutBoundary(text);
    if (bare != variants.front()) variants.push_back(std::move(bare));
    return variants;
}

} // namespace kelvane
