#pragma once

// Checks shared by the tests of the German, Spanish and French grammars: the ICU spell-out
// reference, many items read in few calls, and sentences of generated pieces.
#include "tests/speech/textnorm/GrammarChecks.h"
#include "tools/textnorm-grammars/SlashDates.h"

#include <memory>
#include <random>

namespace textnorm::testing {

// The one rule that maps ICU's spell-out to the grammars' words: soft hyphens (U+00AD) are
// dropped and hyphens become blanks ("vingt-et-un" -> "vingt et un", "ein\u00ADund\u00ADzwanzig"
// -> "einundzwanzig"). Everything else, capitals included, is ICU's.
inline std::string spellOut(const icu::RuleBasedNumberFormat& icuFormat, const char* ruleSet, int64_t n) {
    icu::UnicodeString spelled;
    icu::FieldPosition position;
    UErrorCode status = U_ZERO_ERROR;
    icuFormat.format(n, icu::UnicodeString(ruleSet, -1, US_INV), spelled, position, status);
    std::string words;
    spelled.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x00AD)), icu::UnicodeString()).toUTF8String(words);
    for (char& c : words)
        if (c == '-') c = ' ';
    return U_SUCCESS(status) ? words : "<no spell-out>";
}

// Normalises many written items in few calls: the items are joined by "; " (a mark that joins
// nothing) and the output split at the same mark. `after` is written after each item and
// removed from its reading again (a word that an ordinal needs after it).
inline std::vector<std::string> normaliseMany(const char* lang, const std::vector<std::string>& items, const std::string& after = "") {
    std::vector<std::string> out;
    const std::size_t batch = 40; // the work per call grows faster than its length
    for (std::size_t i = 0; i < items.size(); i += batch) {
        std::string text;
        const std::size_t end = std::min(items.size(), i + batch);
        for (std::size_t k = i; k < end; ++k) text += (k > i ? "; " : "") + items[k] + after;
        const std::string spoken = normalised(text, lang);
        std::size_t from = 0;
        for (std::size_t k = i; k < end; ++k) {
            std::size_t to = spoken.find("; ", from);
            std::string piece = spoken.substr(from, to == std::string::npos ? std::string::npos : to - from);
            if (!after.empty() && piece.size() >= after.size() && piece.compare(piece.size() - after.size(), after.size(), after) == 0)
                piece.resize(piece.size() - after.size());
            out.push_back(piece);
            from = to == std::string::npos ? spoken.size() : to + 2;
        }
    }
    return out;
}

// Compares the readings of written numbers with the spell-out of the numbers they stand for;
// stops after a few differences so that a broken rule does not flood the log.
inline void expectReadings(const char* lang, const std::vector<std::string>& written, const std::vector<std::string>& expected,
                           const std::string& after = "") {
    const auto spoken = normaliseMany(lang, written, after);
    ASSERT_EQ(spoken.size(), expected.size());
    int failures = 0;
    for (std::size_t i = 0; i < spoken.size() && failures < 20; ++i) {
        EXPECT_EQ(spoken[i], expected[i]) << lang << ": " << written[i];
        failures += spoken[i] != expected[i];
    }
}

// ICU's spell-out for a locale, made once per locale and test program.
inline icu::RuleBasedNumberFormat& spellOutFormat(const char* locale) {
    static std::vector<std::pair<std::string, std::unique_ptr<icu::RuleBasedNumberFormat>>> made;
    for (auto& [name, format] : made)
        if (name == locale) return *format;
    UErrorCode status = U_ZERO_ERROR;
    made.emplace_back(locale, std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale(locale), status));
    return *made.back().second;
}

// Every day of every month written day first without a year ("15/4"): read as `said` says
// wherever no fraction is written that way, and so after `weekday` whatever its numbers.
inline void expectDaysAndMonthsReadAsDates(const char* lang, const std::string& weekday,
                                           const std::function<std::string(const tool::SlashDate&)>& said) {
    std::vector<std::string> written, spoken;
    const auto dates = tool::slashDates(true);
    for (std::size_t i = 0; i < dates.size(); i += kSweepStride) {
        const auto& date = dates[i];
        if (tool::unlikeAFraction(date)) {
            written.push_back(date.written());
            spoken.push_back(said(date));
        }
        written.push_back(weekday + " " + date.written());
        spoken.push_back(weekday + " " + said(date));
    }
    expectReadings(lang, written, spoken);
}

// Text glued from pieces without any readable form comes back byte for byte.
inline void expectTextWithoutFormsUnchanged(const char* lang, const std::vector<std::string>& pool, unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 200; ++i) {
        std::string text;
        const int pieces = int(rng() % 30);
        for (int p = 0; p < pieces; ++p) text += pool[rng() % pool.size()];
        EXPECT_EQ(normalised(text, lang), text);
    }
}

// "1234567" -> "1.234.567" with `separator` between groups of three.
inline std::string grouped(const std::string& digits, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return out;
}

// Every number to 100,000 written plain, read by `plainRuleSet(n)` of ICU's spell-out, and
// every ninth from 1000 grouped with `separator`, read by its numbering rules.
inline void expectIntegersToOneHundredThousand(const char* lang, const std::string& separator,
                                               const std::function<const char*(int64_t)>& plainRuleSet) {
    icu::RuleBasedNumberFormat& format = spellOutFormat(lang);
    std::vector<std::string> written, said;
    for (int64_t n = 0; n <= 100000; n += kSweepStride) {
        written.push_back(std::to_string(n));
        said.push_back(spellOut(format, plainRuleSet(n), n));
        if (n >= 1000 && n % 9 == 0) {
            written.push_back(grouped(std::to_string(n), separator));
            said.push_back(spellOut(format, "%spellout-numbering", n));
        }
    }
    expectReadings(lang, written, said);
}

// Ten thousand numbers drawn up to a trillion (every length from one to twelve digits equally
// often, so small numbers are not drowned out), each written as `write(i, n)` says and read by
// the numbering rules.
inline void expectRandomIntegersToATrillion(const char* lang, unsigned seed, const std::function<std::string(int, int64_t)>& write) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> written, said;
    for (int i = 0; i < 10000 / kSweepStride; ++i) {
        int64_t limit = 1;
        for (int d = 0; d <= i % 12; ++d) limit *= 10;
        const int64_t n = int64_t(rng() % uint64_t(limit));
        written.push_back(write(i, n));
        said.push_back(spellOut(spellOutFormat(lang), "%spellout-numbering", n));
    }
    expectReadings(lang, written, said);
}

// The verbalized tokens of a text joined by blanks, before the driver repairs punctuation
// spacing against the input (which may move a blank inside text kept as written). Every token
// that classify writes has a reading in the verbalizer, so no text vanishes.
inline std::string sayTokens(Slot classify, Slot verbalize, const std::string& text) {
    auto classified = engine::apply(grammar(classify), text);
    if (!classified) return text; // nothing read: the text comes back as written
    std::string spoken;
    for (const auto& token : TagParser(toU32(*classified)).fields()) {
        std::optional<std::string> said;
        for (const auto& candidate : permute({token}))
            if ((said = engine::apply(grammar(verbalize), toUtf8(candidate)))) break;
        EXPECT_TRUE(said) << text << " | " << *classified;
        spoken += (spoken.empty() ? "" : " ") + said.value_or("");
    }
    return spoken;
}

// Sentences of readable forms, words and marks, and of runs that glue a form to a letter, a
// digit, a joining mark and a digit, or a symbol ("+5", "5$", "#5", "5%"). Every form on its own
// is read (no digit remains of it); every glued run is read whole or kept exactly as written as
// one token, so no digit and no symbol of it is left behind by a reading of its number; no token
// vanishes; no double blank.
struct SentencePieces {
    const char* lang;
    Slot classify, verbalize;
    std::vector<std::string> forms;    // each read whole when it stands alone
    std::vector<std::string> glueable; // forms without blanks, to glue things to
    std::vector<std::string> words;
};

inline void expectRunsReadWholeOrAsWritten(const SentencePieces& p, unsigned seed, int sentences) {
    const std::vector<std::string> marks = {",", ".", "!", "?", ";", ":", ")"};
    const std::vector<std::string> before = {"a", "7", "5.", "5,", "5-", "5/", "x:", "+", "#", "=", "&", "*", "~", "@", "_", "<", "%"};
    const std::vector<std::string> after = {"a", "7", ".5", ",5", ":5", "/5", "-5", "-7a", "+", "#", "=", "&", "*",
                                            "~", "_", ">",  "^",  "|",  "%",  "$",  "€",   "£", "°", "‰", "§"};
    const std::string symbols = "+#=&*~@_<>^|%$";
    std::mt19937 rng(seed);
    for (int i = 0; i < sentences; ++i) {
        std::string text;
        std::vector<std::string> glued;
        const int pieces = 3 + int(rng() % 9);
        for (int k = 0; k < pieces; ++k) {
            if (k > 0) text += ' ';
            const unsigned kind = rng() % 4;
            if (kind == 0) {
                text += p.words[rng() % p.words.size()];
            } else if (kind == 1) {
                const std::string& form = p.glueable[rng() % p.glueable.size()];
                glued.push_back(rng() % 2 ? before[rng() % before.size()] + form : form + after[rng() % after.size()]);
                text += glued.back();
                continue; // no mark after a glued run: its end is what is tested
            } else {
                text += p.forms[rng() % p.forms.size()];
            }
            if (rng() % 4 == 0) text += marks[rng() % marks.size()];
        }
        const std::string spoken = normalised(text, p.lang);
        EXPECT_EQ(spoken.find("  "), std::string::npos) << text << " -> " << spoken;
        std::string rest = sayTokens(p.classify, p.verbalize, text);
        for (const auto& g : glued) {
            const auto at = rest.find(g);
            if (at != std::string::npos) rest.replace(at, g.size(), " ");
        }
        EXPECT_EQ(rest.find_first_of("0123456789"), std::string::npos) << text << " -> " << spoken;
        for (const char* symbol : {"\u20AC", "\u00A3", "\u00B0", "\u2030", "\u00A7"})
            EXPECT_EQ(rest.find(symbol), std::string::npos) << text << " -> " << spoken;
        EXPECT_EQ(rest.find_first_of(symbols), std::string::npos) << text << " -> " << spoken;
    }
}

} // namespace textnorm::testing
