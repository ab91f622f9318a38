// A tiny inverse-text-normalisation library: "twenty three" becomes "23", and a rule table
// of spoken -> written pairs. Its strings are released with free (nemo_free_string comes
// from the grammar normaliser, which releases with free as well).
#include "tests/speech/ITN/TestLibrary.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

namespace itn_test {
const char* version = "1.0.0";
std::string lastSentence;
std::map<std::string, std::string> rules;
} // namespace itn_test

namespace {
char* owned(std::string s) {
    for (const auto& [spoken, written] : itn_test::rules)
        for (std::size_t at; (at = s.find(spoken)) != std::string::npos;) s.replace(at, spoken.size(), written);
    for (std::size_t at; (at = s.find("twenty three")) != std::string::npos;) s.replace(at, 12, "23");
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}
} // namespace

extern "C" {
char* nemo_normalize(const char* text) { return std::strcmp(text, "fail") == 0 ? nullptr : owned(text); }
char* nemo_normalize_sentence(const char* text) {
    itn_test::lastSentence = text;
    return owned(text);
}
char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t span) {
    itn_test::lastSentence = text;
    return owned(std::string(text) + " /" + std::to_string(span));
}
char* nemo_tn_normalize(const char* text) { return owned(std::string("tn:") + text); }
char* nemo_tn_normalize_sentence(const char* text) { return owned(std::string("tns:") + text); }
void nemo_add_rule(const char* spoken, const char* written) { itn_test::rules[spoken] = written; }
int32_t nemo_remove_rule(const char* spoken) { return int32_t(itn_test::rules.erase(spoken)); }
void nemo_clear_rules() { itn_test::rules.clear(); }
uint32_t nemo_rule_count() { return uint32_t(itn_test::rules.size()); }
const char* nemo_version() { return itn_test::version; }
}
