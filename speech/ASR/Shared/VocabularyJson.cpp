#include "speech/ASR/Shared/VocabularyJson.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

TokenVocabulary loadArrayOrObjectVocabulary(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot open the vocabulary", file, std::make_error_code(std::errc::no_such_file_or_directory));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw fs::filesystem_error("cannot read the vocabulary", file, std::make_error_code(std::errc::io_error));

    const auto refused = [] { return ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)"); };
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    TokenVocabulary vocabulary;
    if (json.is_array()) {
        if (json.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw refused();
        for (std::size_t i = 0; i < json.size(); ++i) {
            if (!json[i].is_string()) throw refused();
            vocabulary[static_cast<int>(i)] = json[i].get<std::string>();
        }
        return vocabulary;
    }
    if (!json.is_object()) throw refused();
    for (const auto& [key, value] : json.items())
        if (!value.is_string()) throw refused();
    for (const auto& [key, value] : json.items()) {
        const auto id = ContextBiasingConstants::parseInt(key);
        if (id && *id >= std::numeric_limits<int>::min() && *id <= std::numeric_limits<int>::max())
            vocabulary[static_cast<int>(*id)] = value.get<std::string>();
    }
    return vocabulary;
}

} // namespace kelvane
