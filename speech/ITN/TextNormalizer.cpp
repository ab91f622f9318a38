/*
 * Turns spoken forms into written ones through a C library looked up in the running process. The
 * constructor binds the functions only if the required ones are present, come from the same loaded
 * object as this code and report a supported version; otherwise normalising returns its input.
 * Sentence calls first replace ambiguous words with placeholder characters, run the library on the
 * masked text, then put the words back. Rule changes go straight to the library, so they are not
 * kept in the object.
 */
#include "speech/ITN/TextNormalizer.h"

#include "platform/text/Utf8.h"

#include <dlfcn.h>

#include <regex>
#include <vector>

namespace kelvane {
namespace {

// The loaded object that holds this binding's code: a symbol is trusted only from there,
// never from whatever object (an LD_PRELOAD library, say) happens to define the name first.
const void* ownObjectBase() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownObjectBase), &info) == 0) return nullptr;
    return info.dli_fbase;
}

enum class Lookup { found, missing, foreign };

// Sets out only on found and to null otherwise, so a caller can test the pointer alone. If this
// code's own base address cannot be determined, the symbol counts as foreign.
template <typename Fn>
Lookup lookup(void* image, const char* name, Fn& out) {
    out = nullptr;
    void* symbol = dlsym(image, name);
    if (!symbol) return Lookup::missing;
    Dl_info info{};
    const void* base = ownObjectBase();
    if (!base || dladdr(symbol, &info) == 0 || info.dli_fbase != base) return Lookup::foreign;
    out = reinterpret_cast<Fn>(symbol);
    return Lookup::found;
}

// The library's C interface is version 1: "1.<minor>" or "1.<minor>.<patch>".
bool supportedVersion(const char* v) {
    static const std::regex pattern("1\\.[0-9]+(\\.[0-9]+)?");
    // regex_match needs the whole string to fit: "1.4.2" passes, "1.4.2-rc" and "1" do not.
    return v && std::regex_match(v, pattern);
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

// Converts a byte offset into the UTF-16 offset the tagger expects; continuation bytes add
// nothing, so the three bytes of "é " count as 2.
std::size_t utf16Units(const std::string& s, std::size_t bytes) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < bytes && i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::string encode(char32_t c) {
    std::string out;
    tolvek::text::appendUtf8(out, c);
    return out;
}

bool isScalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

} // namespace

TextNormalizer::TextNormalizer() : TextNormalizer(std::make_shared<RuleBasedLexicalTagger>()) {}

TextNormalizer::TextNormalizer(std::shared_ptr<const LexicalTagger> tagger) : tagger_(std::move(tagger)) {
    // A null path gives a handle to the running program, so dlsym searches what is already loaded
    // and no library file is opened.
    void* image = dlopen(nullptr, RTLD_NOW);
    if (!image) {
        logger_.info("no inverse text normalisation library: the process image cannot be opened");
        return;
    }
    NormalizeFn normalize = nullptr;
    FreeStringFn freeString = nullptr;
    VersionFn versionFn = nullptr;
    const Lookup required[] = {lookup(image, "nemo_normalize", normalize), lookup(image, "nemo_free_string", freeString),
                               lookup(image, "nemo_version", versionFn)};
    for (Lookup l : required) {
        if (l == Lookup::foreign) {
            logger_.warning("inverse text normalisation functions come from another loaded object; not using them");
            return;
        }
        if (l == Lookup::missing) {
            logger_.info("no inverse text normalisation library in this process");
            return;
        }
    }
    // The version is checked before any member pointer is set, so a rejected library leaves
    // nothing bound.
    const char* v = versionFn();
    if (!supportedVersion(v)) {
        logger_.warning(std::string("inverse text normalisation library version ") + (v ? "\"" + std::string(v) + "\"" : "NULL") +
                        " is not supported (1.x needed); not using it");
        return;
    }
    Lookup optional[] = {lookup(image, "nemo_normalize_sentence", nemoNormalizeSentence_),
                         lookup(image, "nemo_normalize_sentence_with_max_span", nemoNormalizeSentenceMaxSpan_),
                         lookup(image, "nemo_tn_normalize", nemoTnNormalize_),
                         lookup(image, "nemo_tn_normalize_sentence", nemoTnNormalizeSentence_),
                         lookup(image, "nemo_add_rule", nemoAddRule_),
                         lookup(image, "nemo_remove_rule", nemoRemoveRule_),
                         lookup(image, "nemo_clear_rules", nemoClearRules_),
                         lookup(image, "nemo_rule_count", nemoRuleCount_)};
    // A missing optional function is accepted: its pointer stays null and callers check for that.
    // A foreign one rejects the whole library, and as lookup has already written to the members,
    // all eight are cleared.
    for (Lookup l : optional) {
        if (l == Lookup::foreign) {
            nemoNormalizeSentence_ = nullptr;
            nemoNormalizeSentenceMaxSpan_ = nullptr;
            nemoTnNormalize_ = nullptr;
            nemoTnNormalizeSentence_ = nullptr;
            nemoAddRule_ = nullptr;
            nemoRemoveRule_ = nullptr;
            nemoClearRules_ = nullptr;
            nemoRuleCount_ = nullptr;
            logger_.warning("inverse text normalisation functions come from another loaded object; not using them");
            return;
        }
    }
    nemoNormalize_ = normalize;
    nemoFreeString_ = freeString;
    nemoVersion_ = versionFn;
    isNativeAvailable_ = true;
    // v cannot be null here, since supportedVersion rejects null.
    logger_.info("inverse text normalisation library bound, version " + std::string(v));
}

TextNormalizer& TextNormalizer::shared() {
    // Built on the first call, so that is when the library is looked up; the language makes this
    // initialisation thread-safe.
    static TextNormalizer instance;
    return instance;
}

const std::set<std::string>& TextNormalizer::ambiguousWords() {
    static const std::set<std::string> words{"period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent"};
    return words;
}

// The result belongs to the library, so it is copied and then released with the library's own free
// function. A null function or a null result gives back the input text.
std::string TextNormalizer::call(NormalizeFn fn, const std::string& text) const {
    if (!fn || !nemoFreeString_) return text;
    char* out = fn(text.c_str());
    if (!out) return text;
    std::string result = tolvek::text::sanitizeUtf8(out);
    nemoFreeString_(out);
    return result;
}

std::string TextNormalizer::normalize(const std::string& text) const {
    if (!isNativeAvailable_) return text;
    return call(nemoNormalize_, text);
}

std::string TextNormalizer::callNormalizeSentence(const std::string& text) const {
    if (nemoNormalizeSentence_) return call(nemoNormalizeSentence_, text);
    return normalize(text);
}

std::string TextNormalizer::restore(std::string text, const Masked& masked) const {
    for (const auto& [placeholder, word] : masked.restore) text = tolvek::text::replaceAll(text, placeholder, word);
    return text;
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    if (!isNativeAvailable_) return text;
    const Masked masked = maskAmbiguousWords(text);
    return restore(callNormalizeSentence(masked.text), masked);
}

std::string TextNormalizer::normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const {
    if (!isNativeAvailable_) return text;
    // Without the span-limited function the limit is dropped and the plain sentence call is used.
    if (!nemoNormalizeSentenceMaxSpan_) return normalizeSentence(text);
    const Masked masked = maskAmbiguousWords(text);
    std::string out = masked.text;
    // On a null result out keeps the masked text, so restore still puts the original words back.
    if (char* r = nemoNormalizeSentenceMaxSpan_(masked.text.c_str(), maxSpanTokens)) {
        out = tolvek::text::sanitizeUtf8(r);
        nemoFreeString_(r);
    }
    return restore(std::move(out), masked);
}

// Unchanged text returns the result as it is, metrics included; changed text gives a copy with the
// performance metrics cleared.
ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    if (text == result.text) return result;
    ASRResult out = result;
    out.text = std::move(text);
    out.performanceMetrics.reset();
    return out;
}

bool TextNormalizer::isTnAvailable() const { return isNativeAvailable_ && nemoTnNormalizeSentence_; }

std::string TextNormalizer::tnNormalize(const std::string& text) const { return call(nemoTnNormalize_, text); }

std::string TextNormalizer::tnNormalizeSentence(const std::string& text) const { return call(nemoTnNormalizeSentence_, text); }

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    if (nemoAddRule_) nemoAddRule_(spoken.c_str(), written.c_str());
}

// False both when the function is not bound and when the library reports that nothing was removed.
bool TextNormalizer::removeRule(const std::string& spoken) const { return nemoRemoveRule_ && nemoRemoveRule_(spoken.c_str()) != 0; }

void TextNormalizer::clearRules() const {
    if (nemoClearRules_) nemoClearRules_();
}

int64_t TextNormalizer::ruleCount() const { return nemoRuleCount_ ? int64_t(nemoRuleCount_()) : 0; }

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
    const char* v = nemoVersion_();
    if (!v) return std::nullopt;
    return std::string(v);
}

// Hides ambiguous words from the library behind single characters it is given in their place, and
// records which word each stands for. Pieces are split at spaces and must match whole: "Dash"
// qualifies, "dash," does not. Text without such a word is returned untouched, with an empty map.
TextNormalizer::Masked TextNormalizer::maskAmbiguousWords(const std::string& text) const {
    struct Piece {
        std::string text;
        std::size_t offset; // bytes
    };
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i <= text.size();) {
        std::size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        if (end > i) pieces.push_back({text.substr(i, end - i), i});
        i = end + 1;
    }
    bool any = false;
    for (const auto& p : pieces) any = any || ambiguousWords().count(lowerAscii(p.text));
    if (!any) return {text, {}};

    // Placeholders never collide with text the caller wrote: code points already in the
    // input are skipped.
    std::set<char32_t> used;
    // Only three- and four-byte characters are decoded, because placeholders start at U+E000,
    // which already needs three bytes, so shorter ones cannot collide. The bytes EE 80 80 give
    // 0xE000. A sequence cut off at the end is stepped over byte by byte.
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0xE0 ? 1 : b < 0xF0 ? 3 : 4;
        if (len == 1 || i + len > text.size()) {
            ++i;
            continue;
        }
        char32_t c = len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) c = c << 6 | char32_t(static_cast<unsigned char>(text[i + k]) & 0x3F);
        used.insert(c);
        i += len;
    }
    // Start of the Unicode private use area. If the input already contains U+E000, the first
    // placeholder is U+E001.
    char32_t next = 0xE000;
    auto advance = [&] {
        while (used.count(next) || (next >= 0xD800 && next <= 0xDFFF)) ++next;
    };
    advance();

    Masked out;
    std::string joined;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        std::string piece = pieces[k].text;
        // A word that is the whole text is not masked. Once the code points run out, further words
        // stay as they are.
        if (ambiguousWords().count(lowerAscii(piece)) && pieces.size() > 1 && isScalar(next)) {
            // The tagger gets the original text, so the offset must come from the piece's position
            // there and not from joined.
            const LexicalClass c = tagger_->lexicalClass(text, utf16Units(text, pieces[k].offset));
            if (c == LexicalClass::noun || c == LexicalClass::verb || c == LexicalClass::adjective || c == LexicalClass::adverb) {
                const std::string placeholder = encode(next);
                // Stores the piece as written, so its capitals survive the round trip.
                out.restore[placeholder] = piece;
                piece = placeholder;
                ++next;
                advance();
            }
        }
        // Pieces are joined by one space, so runs of spaces shrink to one and leading or trailing
        // ones disappear.
        if (k > 0) joined += ' ';
        joined += piece;
    }
    out.text = std::move(joined);
    logger_.debug("masked " + std::to_string(out.restore.size()) + " of " + std::to_string(pieces.size()) + " words");
    return out;
}

} // namespace kelvane
