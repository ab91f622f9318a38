/*
 * Runs text through the grammars of a language picked from one table by its two-letter code. C++
 * callers enter by a per-language function or normalizeIn; C callers enter by nemo_tn_fst, which
 * checks its input and goes through normalizeIn. Both ways meet in run, which prepares the text,
 * calls the driver and decides whether the result replaces the original.
 */
#include "speech/textnorm/Languages.h"

#include "platform/text/Utf8.h"
#include "speech/textnorm/Driver.h"
#include "speech/textnorm/GrammarSlots.h"
#include "speech/textnorm/ReadingForm.h"
#include "speech/textnorm/textnorm.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace textnorm {
namespace {

struct Language {
    const char* code;
    Slot classify, verbalize;
    // Empty for a language without post-processing; run then hands the driver a null pointer.
    std::optional<Slot> post;
    const char* separator;
    bool readsFractionCharacters = false; // "½", "1½"
};

const Language kLanguages[] = {
    {"en", Slot::enClassify, Slot::enVerbalize, Slot::enPostprocess, " ", true},
    {"de", Slot::deClassify, Slot::deVerbalize, std::nullopt, " "},
    {"es", Slot::esClassify, Slot::esVerbalize, std::nullopt, " "},
    {"fr", Slot::frClassify, Slot::frVerbalize, std::nullopt, " "},
    {"hi", Slot::hiClassify, Slot::hiVerbalize, Slot::hiPostprocess, " "},
    {"ja", Slot::jaClassify, Slot::jaVerbalize, std::nullopt, ""},
    {"zh", Slot::zhClassify, Slot::zhVerbalize, std::nullopt, ""},
};

std::string run(const Language& language, const std::string& text, const Cutting& cutting = Cutting{}) {
    const Grammar& classify = grammar(language.classify);
    const Grammar& verbalize = grammar(language.verbalize);
    const Grammar* post = language.post ? &grammar(*language.post) : nullptr;
    // The separator is tested by its first character, so the empty one of ja and zh passes false
    // and the " " of the others passes true.
    const std::string read = readingForm(text, *language.separator != '\0', language.readsFractionCharacters);
    // The result is compared with the prepared text, not the original: if the driver changes
    // nothing, changes made by readingForm alone must not reach the caller.
    std::string said = driver::normalize(classify, verbalize, post, read, language.separator, cutting);
    // Text in which no form is found comes back exactly as written.
    return said == read ? text : said;
}

const Language& languageOf(const char* code) {
    for (const auto& language : kLanguages)
        if (std::strcmp(language.code, code) == 0) return language;
    std::abort(); // only called with the seven codes
}

} // namespace

namespace en {
std::string normalize(const std::string& text) { return run(languageOf("en"), text); }
} // namespace en
namespace de {
std::string normalize(const std::string& text) { return run(languageOf("de"), text); }
} // namespace de
namespace es {
std::string normalize(const std::string& text) { return run(languageOf("es"), text); }
} // namespace es
namespace fr {
std::string normalize(const std::string& text) { return run(languageOf("fr"), text); }
} // namespace fr
namespace hi {
std::string normalize(const std::string& text) { return run(languageOf("hi"), text); }
} // namespace hi
namespace ja {
std::string normalize(const std::string& text) { return run(languageOf("ja"), text); }
} // namespace ja
namespace zh {
std::string normalize(const std::string& text) { return run(languageOf("zh"), text); }
} // namespace zh

// The match is exact and case-sensitive: "en" finds a row, "EN" gives nothing.
std::optional<std::string> normalizeIn(const std::string& code, const std::string& text, const Cutting& cutting) {
    for (const auto& language : kLanguages)
        if (code == language.code) return run(language, text, cutting);
    return std::nullopt;
}

} // namespace textnorm

// Returns null for a null argument, invalid UTF-8, an unknown code or a result holding a zero
// byte. Otherwise the caller owns the string and must release it with nemo_free_string.
extern "C" char* nemo_tn_fst(const char* text, const char* lang) {
    using namespace textnorm;
    if (!text || !lang) return nullptr;
    const std::string input(text);
    if (!tolvek::text::isValidUtf8(input)) return nullptr;
    const std::string code(lang);
    if (!tolvek::text::isValidUtf8(code) || code.size() != 2) return nullptr;
    const auto normalized = normalizeIn(code, input, Cutting{});
    if (!normalized) return nullptr;
    const std::string& out = *normalized;
    // A C string ends at its first zero byte, so the caller would see such a result cut short.
    if (out.find('\0') != std::string::npos) return nullptr;
    // The extra byte holds the terminator, so a three-byte result takes four and an empty one
    // still gets a valid allocation.
    char* copy = static_cast<char*>(std::malloc(out.size() + 1));
    if (!copy) std::abort();
    std::memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
}

// Pairs with the malloc in nemo_tn_fst; null is accepted and does nothing.
extern "C" void nemo_free_string(char* s) { std::free(s); }
