#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"

#include "platform/text/Utf8.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALineReader.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/Utf8Trim.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "speech/Shared/AppLogger.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kelvane {

namespace {

bool isSpaceOrLineBreak(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// White space and line breaks off both ends (so a carriage return before the line feed
// goes). `line` is valid UTF-8.
std::string_view trimmed(std::string_view line) { return trimUtf8(line, isSpaceOrLineBreak); }

// The first `limit` fields of an n-gram line, separated by runs of tabs and spaces;
// returns how many were found.
template <std::size_t N>
std::size_t splitFields(std::string_view line, std::array<std::string_view, N>& fields) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (count < N) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    return count;
}

ARPALanguageModel::Entry entry(float logProb10, std::string_view backoffField) {
    const float backoff10 = backoffField.empty() ? 0.0f : ContextBiasingConstants::parseFloat(backoffField).value_or(0.0f);
    return {logProb10 * ARPALanguageModel::log10ToNat, backoff10 * ARPALanguageModel::log10ToNat};
}

} // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& path) {
    auto reader = ARPALineReader::open(path);
    if (!reader) throw ARPAError::cannotOpen(path.string());
    const AppLogger logger("ARPALanguageModel");

    ARPALanguageModel model;
    std::string section;
    std::int64_t lineNumber = 0;
    while (const auto raw = reader->nextLine()) {
        ++lineNumber;
        std::string_view text = *raw;
        // The UTF-8 signature an editor may save before the first line is no part of it: left
        // there, it would hide a first section header and every n-gram below it.
        if (lineNumber == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        if (!tolvek::text::isValidUtf8(text)) throw ARPAError::invalidUTF8(path.string(), lineNumber);
        const std::string_view line = trimmed(text);
        if (line.empty() || line.starts_with("\\data\\")) continue;
        if (line == "\\end\\") break;
        if (line.starts_with('\\')) {
            section = line;
            continue;
        }
        if (line.starts_with("ngram ")) continue;

        // Log-probability, up to two words, back-off.
        std::array<std::string_view, 4> fields;
        const std::size_t count = splitFields(line, fields);
        const auto logProb = ContextBiasingConstants::parseFloat(fields[0]);
        if (!logProb) {
            logger.warning("Skipping malformed ARPA line: " + std::string(line));
            continue;
        }
        if (section == "\\1-grams:" && count >= 2) {
            model.unigrams.insert_or_assign(std::string(fields[1]), entry(*logProb, count >= 3 ? fields[2] : std::string_view()));
        } else if (section == "\\2-grams:" && count >= 3) {
            auto followers = model.bigrams.find(fields[1]);
            if (followers == model.bigrams.end()) followers = model.bigrams.emplace(std::string(fields[1]), WordMap<Entry>()).first;
            followers->second.insert_or_assign(std::string(fields[2]), entry(*logProb, count >= 4 ? fields[3] : std::string_view()));
        }
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
    float backoff = 0;
    if (prev) {
        if (const auto* followers = lookUp(bigrams, *prev))
            if (const auto* bigram = lookUp(*followers, word)) return bigram->logProb;
        if (const auto* unigram = lookUp(unigrams, *prev)) backoff = unigram->backoff;
    }
    const auto* unigram = lookUp(unigrams, word);
    return backoff + (unigram ? unigram->logProb : unkLogProb);
}

template <typename Value>
const Value* ARPALanguageModel::lookUp(const WordMap<Value>& table, std::string_view word) {
    if (const auto found = table.find(word); found != table.end()) return &found->second;
    if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return nullptr;
    // A word written with its accents composed one way is the same word written the other
    // way: the file's text and the decoder's may come from tools that compose differently.
    for (const std::string& form : {VocabularyText::canonicallyComposed(word), VocabularyText::canonicallyDecomposed(word)}) {
        if (form == word) continue;
        if (const auto found = table.find(form); found != table.end()) return &found->second;
    }
    return nullptr;
}

} // namespace kelvane
