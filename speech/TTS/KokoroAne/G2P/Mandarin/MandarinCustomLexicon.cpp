#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"

#include "platform/io/FileInput.h"
#include "platform/text/UnicodeText.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"
#include "speech/TTS/Shared/KokoroAneError.h"

#include <algorithm>
#include <set>

namespace kelvane {

namespace {

KokoroAneError lexiconError(const std::string& message) {
    return KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// Every character a phoneme token may hold: the initial and final phonemes, the tone
// digits and the punctuation that passes through.
const std::set<std::string>& allowedPhonemeCharacters() {
    static const std::set<std::string> allowed = [] {
        std::set<std::string> set;
        for (const auto& [pinyin, phoneme] : MandarinBopomofoMap::initialMap())
            for (const std::string& c : MandarinText::characters(phoneme)) set.insert(c);
        for (const auto& [pinyin, phoneme] : MandarinBopomofoMap::finalMap())
            for (const std::string& c : MandarinText::characters(phoneme)) set.insert(c);
        for (const char* digit : {"1", "2", "3", "4", "5"}) set.insert(digit);
        for (const std::string& c : MandarinBopomofoMap::allowedPunctuation()) set.insert(c);
        return set;
    }();
    return allowed;
}

MandarinCustomLexicon::Token convertToken(const std::string& word, const std::string& token) {
    if (token.empty()) throw lexiconError("'" + word + "' has an empty token");
    if (token.starts_with("@")) {
        const std::string rest = token.substr(1);
        if (rest.empty()) throw lexiconError("'" + word + "' has a bare '@' token");
        for (const std::string& c : MandarinText::characters(rest))
            if (!allowedPhonemeCharacters().contains(c))
                throw lexiconError("'" + word + "' bopomofo token contains " + "char '" + c + "' that is not in the v1.1-zh vocab");
        return MandarinCustomLexicon::Token::bopomofo(rest);
    }
    const auto parsed = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!parsed) throw lexiconError("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
    if (!MandarinBopomofoMap::encode(parsed->base, parsed->tone, false))
        throw lexiconError("'" + word + "' token '" + token + "' parsed but " + "MandarinBopomofoMap can't encode it");
    return MandarinCustomLexicon::Token::syllable(*parsed);
}

bool isWhiteSpace(char32_t scalar) { return MandarinText::isWhiteSpace(scalar); }

// Fields at runs of white space; empty fields do not count.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    for (const char32_t scalar : MandarinText::scalars(line)) {
        if (isWhiteSpace(scalar)) {
            if (!field.empty()) out.push_back(std::move(field));
            field.clear();
        } else {
            field += MandarinText::utf8(scalar);
        }
    }
    if (!field.empty()) out.push_back(std::move(field));
    return out;
}

// One character as words are kept and compared: written with combining marks after it, it is
// the character its composed form writes, as the user sees them alike. A character of one
// scalar has nothing to compose; one longer than 64 UTF-16 units (a letter under dozens of
// marks, past what composition is meant for) stays as written, as putting its marks in order
// costs the square of their number.
std::string composedCharacter(const std::string& character) {
    const auto first = MandarinText::firstScalar(character);
    if (!first || MandarinText::utf8(*first).size() == character.size()) return character;
    std::size_t utf16Units = 0;
    for (const char32_t scalar : MandarinText::scalars(character)) utf16Units += scalar > 0xFFFF ? 2 : 1;
    if (utf16Units > 64) return character;
    return tolvek::text::composedMarks(character);
}

// Marks follow their base inside a character, so composing character by character composes
// the whole word, as longestMatch composes the text.
std::string composedWord(std::string_view word) {
    std::string composed;
    for (const std::string& character : MandarinText::characters(word)) composed += composedCharacter(character);
    return composed;
}

} // namespace

MandarinCustomLexicon::Token MandarinCustomLexicon::Token::syllable(MandarinPinyinNormalizer::Syllable syllable) {
    Token token;
    token.isSyllable_ = true;
    token.syllable_ = std::move(syllable);
    return token;
}

MandarinCustomLexicon::Token MandarinCustomLexicon::Token::bopomofo(std::string phonemes) {
    Token token;
    token.bopomofo_ = std::move(phonemes);
    return token;
}

MandarinCustomLexicon::MandarinCustomLexicon(std::map<std::string, std::vector<Token>> entries) {
    for (auto& [word, tokens] : entries) entries_[composedWord(word)] = std::move(tokens);
    std::set<std::size_t> lengths;
    for (const auto& entry : entries_) {
        const std::vector<std::string> characters = MandarinText::characters(entry.first);
        maxKeyCharCount_ = std::max(maxKeyCharCount_, static_cast<int>(characters.size()));
        if (characters.empty()) continue;
        lengths.insert(characters.size());
        firstCharacters_.insert(characters.front());
    }
    wordLengths_.assign(lengths.rbegin(), lengths.rend());
}

MandarinCustomLexicon::MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries) {
    std::map<std::string, std::vector<Token>> converted;
    for (const auto& [word, tokens] : entries) {
        if (word.empty()) throw lexiconError("empty word");
        if (tokens.empty()) throw lexiconError("'" + word + "' has no tokens");
        std::vector<Token>& list = converted[word];
        for (const std::string& token : tokens) list.push_back(convertToken(word, token));
    }
    *this = MandarinCustomLexicon(std::move(converted));
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& from) {
    const std::string bytes = tolvek::io::readWholeFileOrThrow(from, ModelFileLimits::lexicon);
    if (!tolvek::text::isValidUtf8(bytes)) throw lexiconError("file is not valid UTF-8 at " + from.string());
    return parse(bytes);
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    // Left in place, the signature would become part of the first word (which then never
    // matches) or hide the "#" of a first comment line.
    text = MandarinText::withoutSignature(text);
    std::map<std::string, std::vector<std::string>> entries;
    int lineNumber = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(start, end - start);
        const bool endsWithFeed = end < text.size();
        start = end + 1;
        ++lineNumber;
        if (endsWithFeed && raw.ends_with('\r')) raw.remove_suffix(1);
        const std::string line = MandarinText::trimmed(raw, MandarinText::isBlank);
        if (line.empty() || line.starts_with("#")) continue;
        std::vector<std::string> parts = fields(line);
        if (parts.size() < 2) throw lexiconError("line " + std::to_string(lineNumber) + " has no tokens: '" + line + "'");
        const std::string word = composedWord(parts.front());
        if (entries.contains(word)) throw lexiconError("duplicate word '" + word + "' on line " + std::to_string(lineNumber));
        entries[word] = std::vector<std::string>(parts.begin() + 1, parts.end());
    }
    return MandarinCustomLexicon(entries);
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& with) const {
    std::map<std::string, std::vector<Token>> entries = entries_;
    for (const auto& [word, tokens] : with.entries_) entries[word] = tokens;
    return MandarinCustomLexicon(std::move(entries));
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const std::vector<std::string>& chars,
                                                                                std::size_t from) const {
    if (entries_.empty() || from >= chars.size()) return std::nullopt;
    // Only a length some word has can match, and only where a word starts: trying every length
    // up to the longest word at every position cost the square of that word's length each time
    // (one entry of 300 characters made a text of 40,000 take 40 s).
    std::string window = composedCharacter(chars[from]);
    if (!firstCharacters_.contains(window)) return std::nullopt;
    const std::size_t available = chars.size() - from;
    std::vector<std::size_t> ends = {window.size()}; // bytes of the first 1, 2, ... characters
    for (const std::size_t length : wordLengths_) {
        if (length > available) continue;
        while (ends.size() < length) {
            window += composedCharacter(chars[from + ends.size()]);
            ends.push_back(window.size());
        }
        const auto found = entries_.find(window.substr(0, ends[length - 1]));
        if (found != entries_.end()) return Match{static_cast<int>(length), found->second};
    }
    return std::nullopt;
}

} // namespace kelvane
