/*
 * Turns text into token ids by byte-level BPE, with everything it needs read from one JSON file.
 * The constructor fills the vocabulary, merge ranks, added tokens and compiled split pattern, and
 * later calls only read them. encode() drives the rest: split() cuts the text, byteChars() spells
 * each byte of a piece as a printable character, merge() joins neighbours by rank, and the results
 * are looked up in the vocabulary. Special tokens take another path, tokenId(), because encode()
 * never consults the added tokens.
 */
#include "speech/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.h"

#include "platform/io/FileInput.h"
#include "speech/Shared/JSONInteger.h"
#include "speech/Shared/ModelFileLimits.h"

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The split pattern's time budget, in ICU's steps: a floor, and one step more for every
// hundred UTF-16 units of text.
constexpr std::int64_t minimumMatchSteps = 100;
// Counted in UTF-16 units: a text of 25,000 units gets 100 + 250 = 350 steps.
constexpr std::int64_t charactersPerMatchStep = 100;

// Stops at three-byte sequences, which is enough because byteChars() asks for nothing above 323.
// For example 256 (0x100) becomes the two bytes 0xC4 0x80.
std::string utf8Of(char32_t scalar) {
    std::string out;
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
    return out;
}

// An empty array passes. One element of another type disqualifies the whole list, so callers then
// ignore the list instead of using part of it.
bool isArrayOfObjects(const json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_object()) return false;
    return true;
}

// The pattern of a "Split" rule whose pattern is given as a regular expression.
std::optional<std::string> splitRulePattern(const json& rule) {
    if (!rule.is_object()) return std::nullopt;
    const auto type = rule.find("type");
    if (type == rule.end() || !type->is_string() || type->get<std::string>() != "Split") return std::nullopt;
    const auto pattern = rule.find("pattern");
    if (pattern == rule.end() || !pattern->is_object()) return std::nullopt;
    const auto regex = pattern->find("Regex");
    if (regex == pattern->end() || !regex->is_string()) return std::nullopt;
    return regex->get<std::string>();
}

// A "Split" rule standing directly as the pre-tokenizer wins, then the first usable one in the
// "pretokenizers" list, then the default. A "Split" rule without a "Regex" string is passed over,
// not treated as an error.
std::string splitPatternOf(const json& root) {
    const auto pre = root.find("pre_tokenizer");
    if (pre != root.end() && pre->is_object()) {
        if (auto own = splitRulePattern(*pre)) return *own;
        const auto sequence = pre->find("pretokenizers");
        if (sequence != pre->end() && isArrayOfObjects(*sequence))
            for (const auto& rule : *sequence)
                if (auto pattern = splitRulePattern(rule)) return *pattern;
    }
    return NeuTtsBpeTokenizer::defaultSplitPattern();
}

} // namespace

const std::string& NeuTtsBpeTokenizer::defaultSplitPattern() {
    static const std::string pattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    return pattern;
}

const std::array<std::string, 256>& NeuTtsBpeTokenizer::byteChars() {
    // Built once, on first use; the language makes that initialization thread-safe, so concurrent
    // encode() calls can share the table.
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> chars;
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            // Bytes outside these ranges take the next free code point from 256 up. Space (32) is
            // the 33rd of them and becomes 288; byte 173 is the last and becomes 323. Changing a
            // range shifts every later substitute, and the tokens of the vocabulary would no
            // longer match.
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            chars[b] = utf8Of(printable ? static_cast<char32_t>(b) : next++);
        }
        return chars;
    }();
    return table;
}

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const fs::path& tokenizerJsonURL) {
    const json root =
        json::parse(tolvek::io::readWholeFileOrThrow(tokenizerJsonURL, ModelFileLimits::vocabulary, "cannot read tokenizer file"));
    if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");

    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw TokenizerError::malformedTokenizerJson("missing model.vocab");
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw TokenizerError::malformedTokenizerJson("missing model.vocab");
    vocab_.reserve(vocab->size());
    // Entries whose value is not an integer are skipped, so such a token is unknown to lookups.
    for (const auto& [token, value] : vocab->items())
        if (auto id = jsonWrittenInteger(value)) vocab_[token] = *id;

    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw TokenizerError::malformedTokenizerJson("missing model.merges");
    mergeRank_.reserve(merges->size());
    std::int64_t position = 0;
    for (const auto& rule : *merges) {
        if (rule.is_string()) {
            // The key is both halves with one space between them, exactly as merge() builds it. A
            // rule listed twice keeps its later, weaker rank.
            mergeRank_[rule.get<std::string>()] = position;
        } else if (rule.is_array() && rule.size() == 2 && rule[0].is_string() && rule[1].is_string()) {
            mergeRank_[rule[0].get<std::string>() + " " + rule[1].get<std::string>()] = position;
        }
        // Advances for skipped shapes too, so a rank is the rule's index in the file: with a bad
        // entry at index 1, its neighbours keep ranks 0 and 2.
        ++position;
    }

    const auto added = root.find("added_tokens");
    // Added tokens are optional: a missing or ill-shaped list leaves the map empty, and an entry
    // without a string "content" or an integer "id" is dropped on its own.
    if (added != root.end() && isArrayOfObjects(*added)) {
        for (const auto& entry : *added) {
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
            if (auto value = jsonWrittenInteger(*id)) addedTokens_[content->get<std::string>()] = *value;
        }
    }

    const std::string pattern = splitPatternOf(root);
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    // Owned before the status is checked, so a pattern object returned along with a failure is
    // still freed.
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
    if (U_FAILURE(status) || !compiled)
        throw std::runtime_error(std::string("The split pattern of tokenizer.json does not compile: ") + u_errorName(status) +
                                 " at offset " + std::to_string(where.offset));
    splitRegex_ = std::move(compiled);

    // A set, because an added token may repeat an id of the vocabulary and must count once. The
    // result is a count, not the highest id plus one: ids 0, 1 and 5 give 3.
    std::set<std::int64_t> ids;
    for (const auto& [token, id] : vocab_) ids.insert(id);
    for (const auto& [token, id] : addedTokens_) ids.insert(id);
    idCount_ = static_cast<std::int64_t>(ids.size());
}

std::optional<std::int64_t> NeuTtsBpeTokenizer::tokenId(std::string_view token) const {
    const std::string key(token);
    if (auto it = addedTokens_.find(key); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(key); it != vocab_.end()) return it->second;
    return std::nullopt;
}

// Each round scans all neighbours and joins one pair, so n pieces need at most n - 1 joins. With
// "b c" at rank 0 and "a b" at rank 1, the pieces a, b, c become a, bc; "a b" can then no longer
// apply, and only a rule "a bc" would join further.
void NeuTtsBpeTokenizer::merge(std::vector<std::string>& pieces) const {
    std::string key;
    while (pieces.size() >= 2) {
        // The list's size, never a valid pair index, stands for "no ranked pair found yet".
        std::size_t best = pieces.size();
        std::int64_t bestRank = 0;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            key.assign(pieces[i]).append(1, ' ').append(pieces[i + 1]);
            const auto it = mergeRank_.find(key);
            if (it == mergeRank_.end()) continue;
            // The strict comparison keeps the leftmost pair when ranks are equal.
            if (best == pieces.size() || it->second < bestRank) {
                best = i;
                bestRank = it->second;
            }
        }
        if (best == pieces.size()) return;
        pieces[best] += pieces[best + 1];
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
}

std::vector<std::string> NeuTtsBpeTokenizer::split(std::string_view text) const {
    std::vector<std::string> matches;
    if (text.empty()) return matches;
    // The matcher refers to this string without copying it, so the string has to outlive the
    // matcher. Malformed UTF-8 becomes U+FFFD here, so the pieces may then differ from the input
    // bytes.
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // Each call makes its own matcher, since a matcher holds search state; only the immutable
    // pattern is shared between threads.
    std::unique_ptr<icu::RegexMatcher> matcher(splitRegex_->matcher(unicode, status));
    if (U_FAILURE(status) || !matcher) return matches;
    // ICU counts time in steps of about ten thousand match operations, over every find of one
    // matcher. Ordinary split patterns take a few operations per character; a budget growing
    // with the text lets them through and stops a pattern that backtracks without bound.
    const std::int64_t steps = minimumMatchSteps + unicode.length() / charactersPerMatchStep;
    // The clamp keeps the narrowing to 32 bits from wrapping. The floor matters too: ICU reads a
    // limit of 0 as no limit, which short texts would otherwise get.
    matcher->setTimeLimit(static_cast<std::int32_t>(std::min<std::int64_t>(steps, std::numeric_limits<std::int32_t>::max())), status);
    // find() returns false both at the end of the text and on failure; only the status checks
    // after the loop tell the two apart.
    while (U_SUCCESS(status) && matcher->find(status)) {
        const icu::UnicodeString group = matcher->group(status);
        if (U_FAILURE(status)) break;
        std::string piece;
        group.toUTF8String(piece);
        matches.push_back(std::move(piece));
    }
    // A text cut short would be spoken without its end: a pattern that cannot finish is the
    // file's fault.
    if (status == U_REGEX_TIME_OUT)
        throw TokenizerError::malformedTokenizerJson("the split pattern takes too long on a text of " + std::to_string(text.size()) +
                                                     " bytes (it backtracks without bound)");
    if (U_FAILURE(status))
        throw TokenizerError::malformedTokenizerJson(std::string("the split pattern cannot run on a text of ") +
                                                     std::to_string(text.size()) + " bytes: " + u_errorName(status));
    return matches;
}

std::vector<std::int64_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
    std::vector<std::int64_t> ids;
    const auto& chars = byteChars();
    std::vector<std::string> pieces;
    for (const std::string& matched : split(text)) {
        pieces.clear();
        // Iterating as unsigned char keeps the index within 0 to 255; a signed char would go
        // negative from 0x80 up. A two-byte letter such as C3 A9 starts as two pieces.
        for (unsigned char byte : matched) pieces.push_back(chars[byte]);
        merge(pieces);
        // Looks only in the vocabulary, after all merging is done. A piece missing there adds no
        // id, so the result can be empty for text that is not.
        for (const auto& piece : pieces)
            if (auto it = vocab_.find(piece); it != vocab_.end()) ids.push_back(it->second);
    }
    return ids;
}

} // namespace kelvane
