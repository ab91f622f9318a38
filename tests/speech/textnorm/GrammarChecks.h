#pragma once

// Checks shared by the grammar tests of the languages after English: calls through the C
// interface, ICU's spelled-out numbers, that every token classify writes has a reading, and
// that the embedded grammars are the ones the grammar tool builds now.
#include "speech/textnorm/Driver.h"
#include "speech/textnorm/Grammar.h"
#include "speech/textnorm/GrammarSlots.h"
#include "speech/textnorm/textnorm.h"
#include "tests/speech/textnorm/Normalised.h"
#include "tools/textnorm-grammars/GrammarTool.h"

#include <gtest/gtest.h>
#include <unicode/rbnf.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

extern "C" {
extern const unsigned char* const textnorm_grammar_data[];
extern const unsigned long textnorm_grammar_size[];
}

namespace textnorm::testing {

struct Reading {
    const char *written, *spoken;
};

inline void expectReadings(const char* lang, std::initializer_list<Reading> cases) {
    for (const auto& c : cases) EXPECT_EQ(normalised(c.written, lang), c.spoken) << lang << ": " << c.written;
}

// ICU's spelled-out number in the locale's rule set (its default when `ruleSet` is empty).
class SpellOut {
public:
    explicit SpellOut(const char* locale, const char* ruleSet = "") {
        UErrorCode status = U_ZERO_ERROR;
        format_ = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale(locale), status);
        ok_ = U_SUCCESS(status);
        if (ok_ && *ruleSet) {
            format_->setDefaultRuleSet(icu::UnicodeString::fromUTF8(ruleSet), status);
            ok_ = U_SUCCESS(status);
        }
    }
    bool ok() const { return ok_; }
    std::string operator()(int64_t n) const {
        icu::UnicodeString spelled;
        format_->format(n, spelled);
        std::string out;
        spelled.toUTF8String(out);
        return out;
    }

private:
    std::unique_ptr<icu::RuleBasedNumberFormat> format_;
    bool ok_ = false;
};

// Under the sanitizers the number sweeps read every 89th number (89 and 100 share no factor,
// so every ending of two digits still comes up) and an 89th of the random ones: the plain
// build reads them all, and what the sanitizers look for does not hide behind one number.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSweepStride = 89;
#else
inline constexpr int kSweepStride = 1;
#endif

// Integers 0 to 100,000, then `randomCount` drawn up to 10^12 (every length equally often).
inline void forTestIntegers(int randomCount, const std::function<void(int64_t)>& check) {
    for (int64_t n = 0; n <= 100000; n += kSweepStride) check(n);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < randomCount / kSweepStride; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        int64_t limit = 1;
        for (int d = 0; d < 1 + i % 12; ++d) limit *= 10;
        check(int64_t((state >> 11) % uint64_t(limit)));
    }
}

// Replaces every occurrence of `from` in `s` by `to`.
inline std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// Every token that classify writes for `text` has a reading in the verbalizer, so no text
// vanishes. (Text without any reading has no classification at all and comes back as written.)
inline void expectEveryTokenSaid(Slot classify, Slot verbalize, const std::string& text) {
    auto classified = engine::apply(grammar(classify), text);
    if (!classified) return;
    for (const auto& token : TagParser(toU32(*classified)).fields()) {
        bool said = false;
        for (const auto& candidate : permute({token}))
            if (engine::apply(grammar(verbalize), toUtf8(candidate))) {
                said = true;
                break;
            }
        EXPECT_TRUE(said) << text << " | " << *classified;
    }
}

// The embedded grammar of each slot is what `build` writes for it today, byte for byte.
inline void expectRebuiltByteForByte(const std::vector<Slot>& slots,
                                     const std::function<std::optional<std::vector<uint8_t>>(const std::string&)>& build) {
    for (Slot slot : slots) {
        const std::string name = slotFileName(slot);
        const auto binary = build(name);
        ASSERT_TRUE(binary) << name;
        EXPECT_EQ(tool::checkGrammar(*binary), "") << name;
        const auto gz = tool::gzipNamed(*binary, name);
        const std::vector<uint8_t> embedded(textnorm_grammar_data[int(slot)],
                                            textnorm_grammar_data[int(slot)] + textnorm_grammar_size[int(slot)]);
        EXPECT_TRUE(gz == embedded) << name;
        ASSERT_GT(gz.size(), 8u);
        EXPECT_EQ(gz[4] | gz[5] | gz[6] | gz[7], 0) << name;
    }
}

// A sentence of `pieces` joined by `glue`, and what it should read: each piece read as it is
// read alone. A piece that is a whole reading keeps that reading among other text; a piece
// left as written stays so.
struct Composed {
    std::string written, spoken;
};

inline Composed compose(const std::vector<std::string>& pieces, const std::string& glue, const char* lang) {
    Composed c;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            c.written += glue;
            c.spoken += glue;
        }
        c.written += pieces[i];
        c.spoken += normalised(pieces[i], lang);
    }
    return c;
}

} // namespace textnorm::testing
