/*
 * Reads a vocabulary file in either format and turns it into an immutable set of terms and
 * thresholds. Both loaders follow the same path: read the whole file, split it into raw terms,
 * check the caps on the raw text, then sanitise and drop terms with nothing to recognise.
 * `loadVocabularyFile` looks at the first meaningful byte to choose between them, and
 * `loadWithCtcTokens` builds on its result by replacing each term with a copy that carries CTC
 * token ids. A fault in the file ends the load with an exception, so no partial vocabulary is
 * returned.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"

#include "platform/io/FileInput.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/Shared/StringUtils.h"

#include <cerrno>
#include <optional>
#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

constexpr float simpleFormatWeight = 10.0f;

// The UTF-8 signature that Windows editors, spreadsheets' "UTF-8" text export and Python's
// "utf-8-sig" codec write before the text: it marks the encoding and is no part of the text.
constexpr std::string_view utf8Signature = "\xEF\xBB\xBF";

// The result is a view into the caller's buffer, which must outlive it. At most one signature is
// removed.
std::string_view withoutSignature(std::string_view content) {
    if (content.starts_with(utf8Signature)) content.remove_prefix(utf8Signature.size());
    return content;
}

// A folder fails with EISDIR.
std::string readFile(const fs::path& file) {
    return tolvek::io::readWholeFileOrThrow(file, ModelFileLimits::vocabulary, "cannot read the vocabulary file");
}

// Takes the count as written, before any term is dropped: 5000 terms pass, 5001 throw, even if
// some of them would later be skipped.
void requireTermCount(std::size_t count) {
    if (count > CustomVocabularyContext::maxTerms)
        throw CustomVocabularyError::limitExceeded("The vocabulary has " + std::to_string(count) + " terms; at most " +
                                                   std::to_string(CustomVocabularyContext::maxTerms) + " are allowed");
}

// The caps of one term as written: its aliases and the length of its text and of each alias.
void requireTermLimits(std::size_t index, const std::string& text, const std::vector<std::string>& aliases) {
    // The index starts at 0, as in the log labels of `load`, and stands in for the term's text,
    // which must not reach a message.
    const std::string term = "Term #" + std::to_string(index);
    if (aliases.size() > CustomVocabularyContext::maxAliasesPerTerm)
        throw CustomVocabularyError::limitExceeded(term + " has " + std::to_string(aliases.size()) + " aliases; at most " +
                                                   std::to_string(CustomVocabularyContext::maxAliasesPerTerm) + " are allowed");
    const auto requireLength = [&](const std::string& what, const std::string& value) {
        const std::size_t count = VocabularyText::characterCount(value);
        if (count > CustomVocabularyContext::maxCharactersPerText)
            throw CustomVocabularyError::limitExceeded(what + " has " + std::to_string(count) + " characters; at most " +
                                                       std::to_string(CustomVocabularyContext::maxCharactersPerText) +
                                                       " are allowed in a term or an alias");
    };
    requireLength(term, text);
    for (std::size_t i = 0; i < aliases.size(); ++i) requireLength("Alias " + std::to_string(i) + " of " + term, aliases[i]);
}

// The aliases that stay non-empty after sanitising; none at all gives no list.
std::optional<std::vector<std::string>> sanitizedAliases(const std::optional<std::vector<std::string>>& aliases) {
    if (!aliases) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& alias : *aliases) {
        // Only the text is taken; warnings about an alias are discarded, so the log speaks of
        // terms alone. An alias needs only to be non-empty here, while a term must also have a
        // visible letter or digit.
        auto sanitized = CustomVocabularyContext::sanitizeVocabularyTerm(alias).sanitized;
        if (!sanitized.empty()) kept.push_back(std::move(sanitized));
    }
    // The simple format passes an empty list for a term without aliases; this turns it into the
    // same "no list" that an absent JSON key gives.
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Works on decoded scalars because white space can take several bytes in UTF-8. The two ends move
// inwards and stop when they meet, so a text of nothing but trimmed characters gives an empty
// string.
std::string trimmed(std::string_view text, bool (*trim)(char32_t)) {
    const auto all = VocabularyText::scalars(text);
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && trim(all[begin])) ++begin;
    while (end > begin && trim(all[end - 1])) --end;
    std::string result;
    for (std::size_t i = begin; i < end; ++i) result += VocabularyText::utf8(all[i]);
    return result;
}

bool isWhiteSpaceOrLineBreak(char32_t c) { return VocabularyText::isWhiteSpace(c) || VocabularyText::isLineBreak(c); }

// Lines split at every line break (CR LF counts once), empty ones dropped.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::string line;
    const auto all = VocabularyText::scalars(text);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (VocabularyText::isLineBreak(all[i])) {
            // Skipping the LF here makes "a\r\nb" one break between two lines.
            if (all[i] == U'\r' && i + 1 < all.size() && all[i + 1] == U'\n') ++i;
            if (!line.empty()) result.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // line is collected.
            line.clear();
            continue;
        }
        line += VocabularyText::utf8(all[i]);
    }
    // The last line may have no break after it and would be lost without this.
    if (!line.empty()) result.push_back(std::move(line));
    return result;
}

} // namespace

CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore,
                                                 float minSimilarity, float minCombinedConfidence, std::int64_t minTermLength)
    : terms_(std::move(terms)), alpha_(alpha), minCtcScore_(minCtcScore), minSimilarity_(minSimilarity),
      minCombinedConfidence_(minCombinedConfidence), minTermLength_(minTermLength) {}

const AppLogger& CustomVocabularyContext::logger() {
    static const AppLogger log("CustomVocabulary");
    return log;
}

// Sanitising runs in two stages: removal, which happens only if a control character is present,
// then checks on the cleaned text. Removed characters therefore cause no later warning. The
// warnings change nothing in the text; callers decide whether to log them.
CustomVocabularyContext::SanitizedTerm CustomVocabularyContext::sanitizeVocabularyTerm(std::string_view text) {
    SanitizedTerm result;
    const auto textScalars = VocabularyText::scalars(text);
    bool hasControl = false;
    for (const char32_t c : textScalars) hasControl = hasControl || VocabularyText::isControl(c);

    if (hasControl) {
        result.warnings.push_back("contains control characters");
        for (const std::string& character : VocabularyText::characters(text)) {
            const auto characterScalars = VocabularyText::scalars(character);
            const char32_t first = characterScalars.front();
            // The first scalar decides for the whole character. Only a plain space survives, and
            // nothing is put in place of what is removed, so "New\nYork" becomes "NewYork".
            if ((VocabularyText::isLineBreak(first) || VocabularyText::isWhiteSpace(first)) && character != " ") continue;
            for (const char32_t c : characterScalars) {
                if (VocabularyText::isRemovableFormat(c)) continue;
                result.sanitized += VocabularyText::utf8(c);
            }
        }
    } else {
        // Without a control character the text is copied byte for byte, so a no-break space stays
        // here although the branch above would remove it.
        result.sanitized = std::string(text);
    }

    // Canonical equivalence is used instead of a byte comparison so that a mere change between
    // composed and decomposed forms does not count as a diacritic.
    if (!VocabularyText::canonicallyEquivalent(VocabularyText::foldingDiacritics(result.sanitized), result.sanitized))
        result.warnings.push_back("contains diacritics - consider adding ASCII alias");
    bool hasDigit = false;
    bool hasUnusual = false;
    for (const char32_t c : VocabularyText::scalars(result.sanitized)) {
        hasDigit = hasDigit || VocabularyText::isDecimalDigit(c);
        // A digit is neither a letter nor one of the exceptions, so "Model-4" gets both the number
        // warning and the unusual-character warning.
        hasUnusual = hasUnusual || !(VocabularyText::isLetter(c) || VocabularyText::isWhiteSpace(c) || c == U'-' || c == U'\'');
    }
    if (hasDigit) result.warnings.push_back("contains numbers");
    if (hasUnusual) result.warnings.push_back("contains unusual characters");
    return result;
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) {
    const std::string content = readFile(file);
    nlohmann::ordered_json json;
    try {
        json = nlohmann::ordered_json::parse(content);
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own message quotes the text around the fault: the user's terms.
        throw CustomVocabularyError::decodingFailed("", "malformed JSON at byte " + std::to_string(e.byte));
    }
    const CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(json);
    // All caps are checked before the first term is sanitised or logged, so an oversized file
    // fails without doing that work.
    requireTermCount(config.terms.size());
    for (std::size_t i = 0; i < config.terms.size(); ++i)
        requireTermLimits(i, config.terms[i].text(), config.terms[i].aliases().value_or(std::vector<std::string>{}));

    std::vector<CustomVocabularyTerm> kept;
    kept.reserve(config.terms.size());
    for (std::size_t i = 0; i < config.terms.size(); ++i) {
        const CustomVocabularyTerm& term = config.terms[i];
        const SanitizedTerm sanitized = sanitizeVocabularyTerm(term.text());
        // Terms are the user's own words: the log gives where and how long, never what.
        const std::string label =
            "Term #" + std::to_string(i) + " (" + std::to_string(VocabularyText::characterCount(term.text())) + " characters)";
        if (!sanitized.warnings.empty()) logger().warning(label + ": " + StringUtils::joined(sanitized.warnings, ", "));
        if (!VocabularyText::hasVisibleLetterOrDigit(sanitized.sanitized)) {
            logger().warning(label + (sanitized.sanitized.empty() ? " is empty after sanitization, skipping"
                                                                  : " has no visible letter or digit, skipping"));
            continue;
        }
        // Only the text and the aliases are replaced by their sanitised forms; the weight, ids and
        // similarity are carried over as read.
        kept.emplace_back(sanitized.sanitized, term.weight(), sanitizedAliases(term.aliases()), term.tokenIds(), term.ctcTokenIds(),
                          term.minSimilarity());
    }
    // Defaults fill absent values only: an "alpha" of 0 in the file stays 0.
    return CustomVocabularyContext(std::move(kept), config.alpha.value_or(ContextBiasingConstants::defaultAlpha),
                                   config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore),
                                   config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity),
                                   config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence),
                                   config.minTermLength.value_or(3));
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
    const std::string whole = readFile(file);
    // The signature has to go before the lines are split, or it would stick to the first one and
    // hide a leading "#".
    const std::string_view content = withoutSignature(whole);
    if (!VocabularyText::isValidUtf8(content)) throw CustomVocabularyError::invalidEncoding(file.string());

    // Holds a line's parts as written, because the caps apply to the text before sanitising.
    struct Entry {
        std::string text;
        std::vector<std::string> aliases;
    };
    std::vector<Entry> entries;
    for (const std::string& rawLine : lines(content)) {
        // Trimming comes before the test for "#", so an indented comment line is skipped too. A
        // "#" further along is part of the term.
        const std::string line = trimmed(rawLine, isWhiteSpaceOrLineBreak);
        if (line.empty() || line.front() == '#') continue;
        Entry entry;
        const std::size_t colon = line.find(':');
        // Without a colon the length is npos and the whole line is the term. Only the first colon
        // separates; later ones belong to the aliases.
        entry.text = trimmed(std::string_view(line).substr(0, colon), VocabularyText::isWhiteSpace);
        if (colon != std::string::npos) {
            std::string_view rest = std::string_view(line).substr(colon + 1);
            // Each pass takes the piece up to the next comma, and the last piece is stored before
            // the loop ends. "Kelvin: kelvyn, , calvin" gives the aliases "kelvyn" and "calvin";
            // the blank piece is left out.
            while (true) {
                const std::size_t comma = rest.find(',');
                std::string alias = trimmed(rest.substr(0, comma), VocabularyText::isWhiteSpace);
                if (!alias.empty()) entry.aliases.push_back(std::move(alias));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        // A line such as ": alias" is stored with an empty text. It counts towards the term cap
        // and is dropped further down. Positions in cap errors count these entries, not the lines
        // of the file.
        entries.push_back(std::move(entry));
    }
    requireTermCount(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) requireTermLimits(i, entries[i].text, entries[i].aliases);

    std::vector<CustomVocabularyTerm> terms;
    for (const Entry& entry : entries) {
        std::string text = sanitizeVocabularyTerm(entry.text).sanitized;
        // Dropping a term drops its aliases with it, even when they are usable.
        if (!VocabularyText::hasVisibleLetterOrDigit(text)) continue;
        terms.emplace_back(std::move(text), simpleFormatWeight, sanitizedAliases(entry.aliases));
    }
    return CustomVocabularyContext(std::move(terms), ContextBiasingConstants::defaultAlpha,
                                   ContextBiasingConstants::defaultMinVocabCtcScore, ContextBiasingConstants::defaultMinSimilarity,
                                   ContextBiasingConstants::defaultMinCombinedConfidence, 3);
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const fs::path& file) {
    const std::string whole = readFile(file);
    // The JSON reader itself passes over the signature.
    const std::string_view content = withoutSignature(whole);
    // A file with nothing but blanks gives npos and goes to the simple loader, which returns a
    // vocabulary without terms. Text starting with "[" also counts as simple. The content read
    // here serves only this choice; the chosen loader reads the file again.
    const std::size_t first = content.find_first_not_of(" \t\n\r");
    if (first != std::string::npos && content[first] == '{') return load(file);
    return loadFromSimpleFormat(file);
}

// The models come first, so a fault in the vocabulary file shows only after they were downloaded
// and loaded.
VocabularyWithCtcModels CustomVocabularyContext::loadWithCtcTokens(const fs::path& file, CtcModelVariant variant) {
    const fs::path folder = CtcModels::download(std::nullopt, variant, false);
    CtcModels models = CtcModels::load(folder, variant);
    const CustomVocabularyContext vocabulary = loadVocabularyFile(file);
    // Must follow the download, which fills this folder when the models are missing.
    const CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
    std::vector<CustomVocabularyTerm> encoded;
    encoded.reserve(vocabulary.terms().size());
    for (const CustomVocabularyTerm& term : vocabulary.terms()) {
        auto ids = tokenizer.encode(term.text());
        if (ids.empty()) continue;
        // The ids from the file give way to the fresh encoding, so the terms match the tokenizer
        // loaded above. Weight, aliases and the term's own similarity are kept.
        encoded.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids), term.minSimilarity());
    }
    return {CustomVocabularyContext(std::move(encoded), vocabulary.alpha(), vocabulary.minCtcScore(), vocabulary.minSimilarity(),
                                    vocabulary.minCombinedConfidence(), vocabulary.minTermLength()),
            std::move(models)};
}

} // namespace kelvane
