/*
 * Loads byte-pair-encoding rules from a tokenizer file and uses them to turn text into token ids.
 * `load` checks the whole structure before it constructs a tokenizer, so a bad file never yields a
 * half-filled one. The constructor turns the rule list into a rank lookup. `encode` then
 * normalises the text, splits it into characters, joins neighbours by rank until no rule fits and
 * maps what remains to ids. Encoding leaves the tables untouched.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.h"

#include "platform/io/FileInput.h"
#include "platform/text/UnicodeText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "speech/ASR/Shared/PieceText.h"
#include "speech/Shared/JSONInteger.h"
#include "speech/Shared/ModelFileLimits.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

const std::string unknownToken = "<unk>";

// "a b" -> (a, b); "a b c" -> (a, "b c"); leading spaces skipped; anything without two
// non-empty parts -> nothing.
std::optional<std::pair<std::string, std::string>> mergeRule(const std::string& entry) {
    std::size_t start = entry.find_first_not_of(' ');
    if (start == std::string::npos) return std::nullopt;
    const std::size_t space = entry.find(' ', start);
    if (space == std::string::npos) return std::nullopt;
    std::string second = entry.substr(space + 1);
    if (second.empty()) return std::nullopt;
    return std::make_pair(entry.substr(start, space - start), std::move(second));
}

// Only U+0020 is replaced; a tab or line break passes through unchanged.
std::string replacingSpaces(const std::string& text) {
    std::string result;
    result.reserve(text.size() * 2);
    for (const char c : text) {
        if (c == ' ') result += wordMark;
        else result += c;
    }
    return result;
}

} // namespace

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const fs::path& file) {
    return {Case::fileNotFound, "tokenizer.json not found at " + file.string()};
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(const std::string& text) { return {Case::invalidJSON, "Invalid JSON: " + text}; }
// Also used when the field is present but has the wrong type, so the message names the path in
// both cases.
BpeTokenizer::Error BpeTokenizer::Error::missingField(const std::string& field) {
    return {Case::missingField, "Missing required field: " + field};
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(const std::string& type) {
    return {Case::unsupportedTokenizerType, "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported."};
}

// Ranks are built from `merges_`, since the parameter has already been moved from. For the rules
// (a,b), (b,c), (a,b) the ranks are 0 and 1, because `emplace` does not overwrite, while `merges_`
// keeps all three.
BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, std::int64_t> addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
    // A pair listed twice keeps the position of its first occurrence.
    for (std::size_t i = 0; i < merges_.size(); ++i) ranks_.emplace(merges_[i], i);
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const fs::path& folder) {
    const fs::path file = folder / "tokenizer.json";
    std::error_code error;
    // With an error code, `exists` returns false instead of throwing, so a path that cannot be
    // examined is also reported as not found.
    if (!fs::exists(file, error)) throw Error::fileNotFound(file);
    // An empty file counts as unreadable.
    tolvek::io::FileReadFailure failure;
    const std::optional<std::string> text = tolvek::io::readWholeFile(file, ModelFileLimits::vocabulary, &failure);
    if (!text) throw fs::filesystem_error("cannot read tokenizer.json: " + failure.description, file, failure.reason);
    if (text->empty()) throw fs::filesystem_error("cannot read tokenizer.json", file, std::make_error_code(std::errc::io_error));
    // A syntax error leaves as the JSON library's own exception; `Error::invalidJSON` below covers
    // only a well-formed document whose root is not an object.
    const nlohmann::json json = nlohmann::json::parse(*text);

    if (!json.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    const auto model = json.find("model");
    if (model == json.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    // The comparison is exact, so "bpe" is refused.
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

    const auto vocabJson = model->find("vocab");
    if (vocabJson == model->end() || !vocabJson->is_object()) throw Error::missingField("model.vocab");
    std::unordered_map<std::string, std::int64_t> vocab;
    for (const auto& [token, id] : vocabJson->items()) {
        const auto value = jsonWrittenInteger(id);
        // One id that gives no integer rejects the whole file instead of leaving a gap in the
        // vocabulary.
        if (!value) throw Error::missingField("model.vocab");
        vocab[token] = *value;
    }

    const auto mergesJson = model->find("merges");
    if (mergesJson == model->end() || !mergesJson->is_array()) throw Error::missingField("model.merges");
    // Older releases of the tokenizers library write a rule as "left right", the releases since
    // 2024 as the pair ["left", "right"] (and read both): a file saved again by a current
    // release carries pairs. Both forms give the same rules in the same order.
    const auto isPair = [](const nlohmann::json& entry) {
        return entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string();
    };
    std::vector<std::pair<std::string, std::string>> merges;
    // All entries are checked before any is converted, so one of the wrong shape rejects the file.
    // An entry of the right shape with an empty side is merely skipped in the next loop.
    for (const auto& entry : *mergesJson) {
        if (!entry.is_string() && !isPair(entry)) throw Error::missingField("model.merges");
    }
    // Skipped entries take up no rank. Later rules move up, but their relative order, which
    // decides the merging, stays the same.
    for (const auto& entry : *mergesJson) {
        if (entry.is_string()) {
            if (auto rule = mergeRule(entry.get<std::string>())) merges.push_back(std::move(*rule));
            continue;
        }
        std::string left = entry[0].get<std::string>(), right = entry[1].get<std::string>();
        if (!left.empty() && !right.empty()) merges.emplace_back(std::move(left), std::move(right));
    }

    std::unordered_map<std::string, std::int64_t> addedTokens;
    const auto added = json.find("added_tokens");
    // The list is optional and taken as a whole: if it is missing, not an array or holds anything
    // but objects, no added token is read and loading still succeeds.
    bool allObjects = added != json.end() && added->is_array();
    if (allObjects) {
        for (const auto& entry : *added) allObjects = allObjects && entry.is_object();
    }
    if (allObjects) {
        for (const auto& entry : *added) {
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            // Within an accepted list, an object without usable content or id is passed over
            // alone.
            if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
            // If the same content appears twice, the later id wins, unlike merge rules, where the
            // first one counts.
            if (const auto value = jsonWrittenInteger(*id)) addedTokens[content->get<std::string>()] = *value;
        }
    }
    return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::move(addedTokens));
}

std::int64_t BpeTokenizer::idOf(const std::string& symbol) const {
    // An added token shadows a vocabulary entry with the same text. The unknown token is tried
    // only after both tables have missed the symbol itself.
    if (const auto found = addedTokens_.find(symbol); found != addedTokens_.end()) return found->second;
    if (const auto found = vocab_.find(symbol); found != vocab_.end()) return found->second;
    if (const auto found = addedTokens_.find(unknownToken); found != addedTokens_.end()) return found->second;
    if (const auto found = vocab_.find(unknownToken); found != vocab_.end()) return found->second;
    return 0;
}

std::vector<std::int64_t> BpeTokenizer::encode(const std::string& text, bool /*addSpecialTokens*/, bool prependWordBoundary) const {
    // Composition must come before the space replacement: NFKC turns U+00A0 and U+3000 into
    // U+0020, and only then do they become word marks.
    std::string prepared = replacingSpaces(VocabularyText::compatibilityComposed(tolvek::text::unicodeLowercased(text)));
    // The mark is added even to an empty text, which then encodes as one symbol; without the flag
    // an empty text gives no ids.
    if (prependWordBoundary) prepared = std::string(wordMark) + prepared;
    std::vector<std::string> symbols = VocabularyText::characters(prepared);

    // Each pass applies one rule and shortens the list by at least one symbol, so the loop ends.
    // With (l,o) at rank 0 and (lo,w) at rank 1, the symbols l, o, w become lo, w and then low.
    while (symbols.size() >= 2) {
        std::optional<std::size_t> bestRank;
        std::size_t bestIndex = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto found = ranks_.find({symbols[i], symbols[i + 1]});
            if (found == ranks_.end()) continue;
            // A lower rank means higher priority, wherever the pair stands. Equal ranks can only
            // be the same pair again, so the strict comparison keeps its leftmost position.
            if (!bestRank || found->second < *bestRank) {
                bestRank = found->second;
                bestIndex = i;
            }
        }
        if (!bestRank) break;
        const std::string left = symbols[bestIndex];
        const std::string right = symbols[bestIndex + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            // The chosen pair is joined wherever it occurs, from left to right and without
            // overlap: a, a, a with the rule (a,a) becomes aa, a.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                i += 2;
            } else {
                // Moving is fine because the scan never returns to an index it has passed, and
                // `symbols` is replaced after the pass.
                merged.push_back(std::move(symbols[i]));
                i += 1;
            }
        }
        symbols = std::move(merged);
    }

    std::vector<std::int64_t> ids;
    ids.reserve(symbols.size());
    // Each symbol gives exactly one id, so an unmatched symbol still takes a place in the
    // sequence.
    for (const auto& symbol : symbols) ids.push_back(idOf(symbol));
    return ids;
}

} // namespace kelvane
