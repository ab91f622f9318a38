/*
 * Builds a token-to-id table from vocabulary text and lays characters out as fixed-length model
 * input. Loading decodes the file and passes the table to the constructor, which resolves the four
 * special ids up front, so a tokenizer that exists can rely on them. Encoding then only reads that
 * state and returns new vectors, with no lookup able to fail.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"

#include "platform/io/FileInput.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"

#include <algorithm>
#include <cassert>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

MandarinBertTokenizer MandarinBertTokenizer::load(const fs::path& vocabURL) {
    const std::string bytes = tolvek::io::readWholeFileOrThrow(vocabURL, ModelFileLimits::vocabulary);
    if (!tolvek::text::isValidUtf8(bytes))
        throw fs::filesystem_error("file is not valid UTF-8", vocabURL, std::make_error_code(std::errc::illegal_byte_sequence));
    // A signature would otherwise be read into the first token, "[PAD]" in the usual files.
    const std::string_view text = MandarinText::withoutSignature(bytes);
    if (text.empty()) throw LoadError::emptyVocab(vocabURL);

    std::unordered_map<std::string, std::int32_t> vocab;
    std::int32_t id = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool lastLine = end == std::string_view::npos;
        if (lastLine) end = text.size();
        std::string token(text.substr(start, end - start));
        if (!token.empty() && token.back() == '\r') token.pop_back();
        // The id also advances on blank and repeated lines, since skipping one would shift all
        // later ids away from their line numbers. Lines "a", "", "a" give "" the id 1 and "a" the
        // id 2.
        vocab[token] = id++;
        start = end + 1;
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab) : vocab_(std::move(vocab)) {
    const auto idOf = [&](const std::string& token) {
        const auto found = vocab_.find(token);
        if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    clsId_ = idOf("[CLS]");
    sepId_ = idOf("[SEP]");
    padId_ = idOf("[PAD]");
    unkId_ = idOf("[UNK]");
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars, int maxLength) const {
    assert(maxLength >= 2);
    // The assertion is gone in builds with NDEBUG; the clamp then keeps the unsigned length - 2
    // below from wrapping.
    const auto length = static_cast<std::size_t>(std::max(maxLength, 2));
    const std::size_t kept = std::min(chars.size(), length - 2);
    Encoded encoded;
    encoded.inputIds.reserve(length);
    encoded.inputIds.push_back(clsId_);
    encoded.tokenPositionForChar.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto found = vocab_.find(chars[i]);
        // Taken before the id is appended, so it is that id's own index: the first character gets
        // 1, after [CLS] at 0.
        encoded.tokenPositionForChar.push_back(static_cast<int>(encoded.inputIds.size()));
        encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    encoded.inputIds.push_back(sepId_);
    // The ones must be counted before padding. Two characters with length 6 give four ids, then
    // the mask 1,1,1,1,0,0.
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    encoded.inputIds.resize(length, padId_);
    encoded.attentionMask.resize(length, 0);
    encoded.tokenTypeIds.assign(length, 0);
    return encoded;
}

} // namespace kelvane
