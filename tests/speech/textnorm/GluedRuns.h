#pragma once

// Runs that glue a number to symbols or letters ("5km/h", "21वीं", "50%a", "#5"), for the
// grammars of Mandarin, Japanese and Hindi: each run is read whole by readings alone or comes
// back exactly as written, never a reading with the rest of the run left beside it; it reads the
// same among words; and text of words and runs left as written comes back byte for byte.
#include "tests/speech/textnorm/GrammarChecks.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace textnorm::testing {

// Whether classify reads the whole of `run` with readings, no plain word of it left as written.
// (A reading may say a word of its own between numbers, such as 比 of "3:2".)
inline bool readWhole(Slot classify, const std::string& run) {
    const auto classified = engine::apply(grammar(classify), run);
    if (!classified) return false;
    for (const auto& token : TagParser(toU32(*classified)).fields())
        for (const auto& inner : token.val.fields)
            if (inner.name == "name" && run.find(toUtf8(inner.val.text)) != std::string::npos) return false;
    return true;
}

// The spoken tokens of `text` before the driver joins them and repairs the spacing of its
// punctuation; the text itself when classify reads nothing.
inline std::vector<std::string> spokenTokens(Slot classify, Slot verbalize, const std::string& text) {
    const auto classified = engine::apply(grammar(classify), text);
    if (!classified) return {text};
    std::vector<std::string> spoken;
    for (const auto& token : TagParser(toU32(*classified)).fields()) {
        std::optional<std::string> said;
        for (const auto& candidate : permute({token}))
            if ((said = engine::apply(grammar(verbalize), toUtf8(candidate)))) break;
        spoken.push_back(said.value_or("<unsaid>"));
    }
    return spoken;
}

struct GluedRuns {
    const char* lang;
    Slot classify, verbalize;
    std::vector<std::string> numbers; // written numbers
    std::vector<std::string> glue;    // the language's own, glued before or after them
    std::vector<std::string> words;   // words that separate (no context word of a reading)
    std::string joiner;               // between the pieces of a sentence: "" or " "
};

// Every number with the language's glue and with units, signs, letters and marks of any
// language before or after it; ".5", ",5", ":5" and ".x" only after it.
inline std::vector<std::string> gluedRuns(const GluedRuns& g) {
    static const std::vector<std::string> common = {"%", "°C", "km", "km/h", "kg",  "m²", "‰", "/h", "/", "-", "#",
                                                    "+", "=",  "@",  "&",    "*",   "_",  "~", "€",  "$", "£", "¥",
                                                    "²", "µ",  "½",  "x",    "abc", "é",  "Ω", "′",  "5"};
    std::vector<std::string> runs;
    for (const auto& number : g.numbers) {
        for (const auto* glues : {&common, &g.glue})
            for (const auto& glue : *glues) {
                runs.push_back(number + glue);
                runs.push_back(glue + number);
            }
        for (const char* glue : {".5", ",5", ":5", ".x"}) runs.push_back(number + glue);
    }
    return runs;
}

// Every run alone: read whole or as written. Returns how many runs were read whole.
inline int expectEachRunReadWholeOrAsWritten(const GluedRuns& g, std::vector<std::string>* asWritten) {
    int whole = 0;
    for (const auto& run : gluedRuns(g)) {
        const std::string spoken = normalised(run, g.lang);
        if (spoken == run) {
            asWritten->push_back(run);
            continue;
        }
        ++whole;
        EXPECT_TRUE(readWhole(g.classify, run)) << g.lang << ": " << run << " -> " << spoken;
    }
    return whole;
}

// Sentences of words and glued runs: each run reads as it reads alone, and a text of words and
// runs left as written comes back byte for byte. Pieces joined by blanks are compared token by
// token: the driver's repair of the spacing around punctuation aligns marks such as "-" or "_"
// of the input with those of the output, whichever piece they stand in.
inline void expectRunsAmongWordsReadAsAlone(const GluedRuns& g, const std::vector<std::string>& asWritten, unsigned seed,
                                            int sentences) {
    std::mt19937 rng(seed);
    const std::vector<std::string> runs = gluedRuns(g);
    auto run = [&] { return runs[rng() % runs.size()]; };
    for (int i = 0; i < sentences; ++i) {
        std::vector<std::string> pieces;
        const int count = 3 + int(rng() % 7);
        for (int p = 0; p < count; ++p) pieces.push_back(p % 2 ? run() : g.words[rng() % g.words.size()]);
        const auto composed = compose(pieces, g.joiner, g.lang);
        if (g.joiner.empty()) {
            EXPECT_EQ(normalised(composed.written, g.lang), composed.spoken) << composed.written;
        } else {
            // Text without any reading is one token of its own: joined, the tokens compare alike.
            auto joined = [&](const std::string& text) {
                std::string out;
                for (const auto& token : spokenTokens(g.classify, g.verbalize, text)) out += (out.empty() ? "" : " ") + token;
                return out;
            };
            std::string expected;
            for (const auto& piece : pieces) expected += (expected.empty() ? "" : " ") + joined(piece);
            EXPECT_EQ(joined(composed.written), expected) << composed.written;
        }
        if (asWritten.empty()) continue;
        std::string text;
        for (int p = 0; p < count; ++p)
            text += (p ? g.joiner : "") + (p % 2 ? asWritten[rng() % asWritten.size()] : g.words[rng() % g.words.size()]);
        EXPECT_EQ(normalised(text, g.lang), text);
    }
}

// The whole property: some runs are read, some left, each alone and among words.
inline void expectGluedRunsReadWholeOrAsWritten(const GluedRuns& g, unsigned seed) {
    std::vector<std::string> asWritten;
    EXPECT_GT(expectEachRunReadWholeOrAsWritten(g, &asWritten), 0);
    EXPECT_FALSE(asWritten.empty());
    expectRunsAmongWordsReadAsAlone(g, asWritten, seed, 80);
}

} // namespace textnorm::testing
