#pragma once

#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane {

// The LuxTTS token table ("tokens.txt": one "<token>\t<id>" per line) and the mapping of
// phoneme strings to the ids the text encoder consumes. Immutable after loading.
class LuxTtsTokenizer {
public:
    // Throws LuxTtsError::tokenizerFailed for an unreadable file, a malformed line, a
    // duplicate token or a missing pad token "_".
    explicit LuxTtsTokenizer(const std::filesystem::path& tokensFileURL);

    // One id per Unicode scalar found in the table. A letter with marks that the table holds
    // only in its other canonical spelling (precomposed or decomposed) is read in that one.
    // Scalars without an entry are skipped and reported in one warning that gives only their
    // numbers (they can be letters of the caller's text).
    std::vector<std::int64_t> tokenIds(std::string_view phonemes) const;
    // Each element mapped whole; elements without an entry are dropped silently.
    std::vector<std::int64_t> tokenIds(const std::vector<std::string>& tokens) const;

    const std::unordered_map<std::string, std::int64_t>& tokenToId() const { return tokenToId_; }
    std::int64_t padId() const { return padId_; }
    std::size_t vocabSize() const { return tokenToId_.size(); }

private:
    AppLogger logger_{"LuxTtsTokenizer"};
    std::unordered_map<std::string, std::int64_t> tokenToId_;
    std::int64_t padId_ = 0;
};

} // namespace kelvane
