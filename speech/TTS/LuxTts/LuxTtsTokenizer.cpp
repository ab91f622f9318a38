/*
 * Loads the token table once and then maps phonemes to ids by exact byte comparison of UTF-8 keys.
 * One lookup splits a string into scalars, the other takes ready-made tokens; both drop unknown
 * entries, so a result can be shorter than its input or empty, and `LuxTtsSynthesizer::synthesize`
 * refuses an empty list.
 */
#include "speech/TTS/LuxTts/LuxTtsTokenizer.h"

#include "platform/io/FileInput.h"
#include "platform/text/DecimalInteger.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/LuxTts/LuxTtsError.h"
#include "speech/TTS/Shared/PhonemeScalars.h"

#include <set>

namespace kelvane {

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFileURL) {
    tolvek::io::FileReadFailure failure;
    const std::optional<std::string> bytes = tolvek::io::readWholeFile(tokensFileURL, ModelFileLimits::vocabulary, &failure);
    if (!bytes) throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": " + failure.description);
    const std::string& text = *bytes;
    if (!tolvek::text::isValidUtf8(text))
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": the file is not UTF-8 text");

    std::size_t start = 0;
    // Handles a last line with or without a newline: without one, `start` ends one past the size
    // and the loop stops.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // The first tab splits the line and nothing is trimmed, so a space can be a token: "a\t12"
        // maps "a" to 12. A missing tab is treated like an unreadable id.
        const auto tab = line.find('\t');
        const auto id =
            tab == std::string::npos ? std::nullopt : tolvek::text::parseSignedDecimal(std::string_view(line).substr(tab + 1));
        if (!id) throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + line);
        std::string token = line.substr(0, tab);
        // Must be checked before `emplace`, which would silently keep the earlier id.
        if (tokenToId_.count(token)) throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
        tokenToId_.emplace(std::move(token), *id);
    }
    // Looked up after the whole table is read, since "_" may stand on any line.
    const auto pad = tokenToId_.find("_");
    if (pad == tokenToId_.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    padId_ = pad->second;
}

std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
    const auto tokenOf = [](char32_t scalar) {
        std::string token;
        tolvek::text::appendUtf8(token, scalar);
        return token;
    };
    // The predicate tells the reader which spellings the table holds. Table tokens of several
    // scalars cannot match in this overload.
    const auto scalars = PhonemeScalars::read(phonemes, [&](char32_t scalar) { return tokenToId_.count(tokenOf(scalar)) > 0; });
    std::vector<std::int64_t> ids;
    ids.reserve(scalars.size());
    std::size_t skipped = 0;
    // Counts different scalars apart from the total: "qqx" with neither letter in the table gives
    // 3 skipped, 2 distinct.
    std::set<std::string> distinct;
    for (const char32_t scalar : scalars) {
        std::string token = tokenOf(scalar);
        const auto it = tokenToId_.find(token);
        if (it == tokenToId_.end()) {
            ++skipped;
            distinct.insert(std::move(token));
            continue;
        }
        ids.push_back(it->second);
    }
    if (skipped > 0)
        logger_.warning("Skipped " + std::to_string(skipped) + " OOV phoneme token(s) (" + std::to_string(distinct.size()) +
                        " distinct)");
    return ids;
}

// Matches tokens of several scalars too, but tries no other canonical spelling.
std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<std::int64_t> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens)
        if (const auto it = tokenToId_.find(token); it != tokenToId_.end()) ids.push_back(it->second);
    return ids;
}

} // namespace kelvane
