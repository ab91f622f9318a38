#include "speech/textnorm/Driver.h"
#include "speech/textnorm/Grammar.h"
#include "speech/textnorm/GrammarSlots.h"
#include "speech/textnorm/textnorm.h"
#include "tests/speech/textnorm/Machines.h"
#include "tests/speech/textnorm/Normalised.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace textnorm {
namespace {

using namespace textnorm::testing;

std::string utf8(const std::u32string& s) { return toUtf8(s); }

std::vector<Field> parse(const std::string& text) { return TagParser(toU32(text)).fields(); }

Field str(const std::string& name, const std::string& value) {
    Field f{name, {}};
    f.val.text = toU32(value);
    return f;
}
Field block(const std::string& name, std::vector<Field> fields) {
    Field f{name, {}};
    f.val.kind = Val::Kind::block;
    f.val.fields = std::move(fields);
    return f;
}

std::string call(const char* text, const char* lang) { return normalised(text, lang); }

TEST(NemoTnFst, NullCases) {
    EXPECT_EQ(nemo_tn_fst(nullptr, "en"), nullptr);
    EXPECT_EQ(nemo_tn_fst("x", nullptr), nullptr);
    for (const char* lang : {"EN", "eng", "", "en-US", "e", "xx", "\xFF\xFE"}) EXPECT_EQ(nemo_tn_fst("x", lang), nullptr) << lang;
    EXPECT_EQ(nemo_tn_fst("\xFF", "en"), nullptr);
    EXPECT_EQ(nemo_tn_fst("ok \xC3", "de"), nullptr);
    nemo_free_string(nullptr);
}

// Every language hands back text in which it finds no form byte for byte.
TEST(NemoTnFst, TextWithoutAnyFormComesBackByteForByte) {
    const char* texts[] = {"",
                           "Hello, world!  It is late.",
                           "  leading and trailing  ",
                           "¿Qué? 東京 «x»\t\n",
                           "我们明天见。",
                           "Vraiment\u202F? Non\u00A0!",
                           "cafe\u0301 l\u2019homme don\u2019t",
                           "\uFF21\uFF22\uFF23\u3000\u30C8\u3099"};
    for (const char* lang : {"en", "zh", "ja", "fr", "es", "de", "hi"})
        for (const char* t : texts) EXPECT_EQ(call(t, lang), t) << lang;
    // Once something is read, the driver collapses runs of blanks in every language.
    const char* withNumber = "Hello, world!  It is 23 o'clock.";
    EXPECT_EQ(call(withNumber, "en"), "Hello, world! It is twenty three o'clock.");
    EXPECT_EQ(call(withNumber, "de"), "Hello, world! It is dreiundzwanzig o'clock.");
    EXPECT_EQ(call(withNumber, "es"), "Hello, world! It is veintitrés o'clock.");
    EXPECT_EQ(call(withNumber, "fr"), "Hello, world! It is vingt trois o'clock.");
    EXPECT_EQ(call(withNumber, "hi"), "Hello, world! It is तेईस o'clock.");
    EXPECT_EQ(call(withNumber, "zh"), "Hello, world! It is 二十三 o'clock.");
    EXPECT_EQ(call(withNumber, "ja"), "Hello, world! It is 二十三 o'clock.");
}

// The same text typed another way reads as typed the usual way: decomposed letters, the spaces
// that do not break a line (thin, narrow, no-break), the typographic apostrophe, full-width
// digits, characters not seen (a byte-order mark, marks of writing direction, a soft hyphen),
// fraction characters where the grammars read only fractions written with digits.
TEST(NemoTnFst, TextTypedAnotherWayReadsAsTypedTheUsualWay) {
    struct Case {
        const char *lang, *typed, *usual;
    };
    const Case cases[] = {
        {"en", "Jan\u00A05, 2024", "Jan 5, 2024"},
        {"en", "$5\u202Fmillion", "$5 million"},
        {"en", "+1\u00A0555\u00A0123\u00A04567", "+1 555 123 4567"},
        {"en", "3\u00A01/2 cups", "3 1/2 cups"},
        {"en", "the \u201990s", "the '90s"},
        {"en", "It\u2019s 5 o\u2019clock", "It's 5 o'clock"},
        {"en", "cafe\u0301 for 5", "café for 5"},
        {"en", "\uFF15 cats", "5 cats"},
        {"en", "\uFEFF5 cats", "5 cats"},
        {"en", "the \u200E5 cats and \u202B6\u202C dogs", "the 5 cats and 6 dogs"},
        {"de", "\uFEFFAm 5. Mai", "Am 5. Mai"},
        {"de", "10\u00AD000 Leute", "10000 Leute"},
        {"fr", "la 1e\u0300re fois", "la 1ère fois"},
        {"fr", "le 1 fe\u0301vrier 2024", "le 1 février 2024"},
        {"fr", "1\u2009000 personnes", "1 000 personnes"},
        {"fr", "01\u00A042\u00A068\u00A053\u00A000", "01 42 68 53 00"},
        {"fr", "l\u2019an 2000", "l'an 2000"},
        {"de", "1\u2009000 Leute", "1 000 Leute"},
        {"de", "10\u2009%", "10 %"},
        {"de", "1 U\u0308bung", "1 Übung"},
        {"de", "am 1. Ma\u0308rz", "am 1. März"},
        {"es", "1 sandi\u0301a", "1 sandía"},
        {"es", "21 cancio\u0301n", "21 canción"},
        {"es", "2\u2009000 personas", "2 000 personas"},
        {"es", "\u00BD taza", "1/2 taza"},
        {"de", "\u00BD Stunde", "1/2 Stunde"},
        {"fr", "les \u00BE des gens", "les 3/4 des gens"},
        {"hi", "\u215E", "7/8"},
        {"hi", "5\u00A0किलो", "5 किलो"},
        {"ja", "\uFF12\uFF10\uFF12\uFF14年\uFF11月\uFF15日", "2024年1月5日"},
        {"ja", "\uFF13\uFF0E\uFF11\uFF14", "3.14"},
        {"ja", "5\u30C8\u3099ル", "5ドル"},
        {"zh", "\uFF15\uFF10\uFF05", "50%"},
        {"zh", "\uFF12\uFF10\uFF12\uFF14年", "2024年"},
        {"ja", "\u00BC", "1/4"},
        // An ordinal's ending in superscript letters, as ICU's digit ordinals and typesetters
        // write it; "ᵒ" and "ª" are the ordinal indicators typed in Spanish.
        {"en", "the 1\u02E2\u1D57 and 22\u207F\u1D48", "the 1st and 22nd"},
        {"fr", "le 1\u1D49\u02B3 mai", "le 1er mai"},
        {"fr", "la 1\u02B3\u1D49 fois", "la 1re fois"},
        {"fr", "le 19\u1D49 si\u00E8cle", "le 19e siècle"},
        {"es", "el 1.\u1D49\u02B3 piso", "el 1.er piso"},
        {"es", "la 2.\u1D43 vez", "la 2.\u00AA vez"},
        {"es", "el 3.\u1D52", "el 3.\u00BA"},
    };
    for (const auto& c : cases) {
        const std::string usual = call(c.usual, c.lang);
        EXPECT_NE(usual, c.usual) << c.lang << ": " << c.usual;
        EXPECT_EQ(call(c.typed, c.lang), usual) << c.lang << ": " << c.typed;
    }
    // A fraction character beside a digit is no fraction these grammars read.
    EXPECT_EQ(call("1\u00BD Stunden", "de"), "1\u00BD Stunden");
    EXPECT_EQ(call("\u00BD12", "zh"), "\u00BD12");
    EXPECT_EQ(call("\u00BD\u0967\u0966", "hi"), "\u00BD\u0967\u0966");
    // Other superscript letters after a number are powers, and superscript digits units: kept.
    EXPECT_EQ(call("2\u207F und 5", "de"), "2\u207F und fünf");
    EXPECT_EQ(call("5 m\u00B2", "de"), "fünf Quadratmeter");
    // A full-width comma or colon between digits is the sentence's own in Chinese and Japanese.
    EXPECT_EQ(call("3.5\uFF0C12%", "zh"), "三点五\uFF0C百分之十二");
}

TEST(GrammarSlots, AllSixteenLoad) {
    for (int s = 0; s < kSlotCount; ++s) {
        const Grammar& g = grammar(Slot(s));
        EXPECT_EQ(&g, &grammar(Slot(s))) << slotFileName(Slot(s));
        EXPECT_EQ(timesLoaded(Slot(s)), 1) << slotFileName(Slot(s));
        // The post-processing grammars copy plain text; every other grammar reads no plain word
        // on its own.
        if (Slot(s) != Slot::enPostprocess && Slot(s) != Slot::hiPostprocess) {
            EXPECT_EQ(engine::apply(g, "text"), std::nullopt) << slotFileName(Slot(s));
        }
    }
}

TEST(GrammarSlots, FirstUseFromEightThreadsLoadsEachGrammarOnce) {
    std::atomic<int> ready{0};
    std::atomic<int> same{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            if (call("hi", "hi") == "hi") same.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(same.load(), 8);
    for (Slot s : {Slot::hiClassify, Slot::hiVerbalize, Slot::hiPostprocess}) EXPECT_EQ(timesLoaded(s), 1);
}

TEST(TagParser, ReadsQuotesStraysAndNesting) {
    struct Case {
        const char* text;
        const char* expected; // re-serialised in the given order
    };
    const Case cases[] = {
        {R"(tokens { cardinal { integer: "23" } })", R"( tokens {  cardinal { integer: "23"  }  } )"},
        // A quote followed by a letter stays in the value; braces and blanks too.
        {R"(tokens { name: "a"b {c} d" })", R"( tokens { name: "a"b {c} d"  } )"},
        // The value ends at a quote that ends the text.
        {R"(name: "x y")", R"(name: "x y" )"},
        // No closing quote: the value runs to the end.
        {R"(name: "open)", R"(name: "open" )"},
        // No opening quote.
        {R"(name:bare" )", R"(name: "bare" )"},
        // A stray character stops the level; fields before it stay.
        {R"(a: "1" ! b: "2")", R"(a: "1" )"},
        // Inside a block the stray also stops the level above: its "}" is never reached.
        {R"(tokens { a: "1" # b: "2" } c: "3")", R"( tokens { a: "1"  } )"},
        // A name at the very end is an empty block; a block without braces reads on.
        {R"(a: "1" b)", R"(a: "1"  b {  } )"},
        {R"(money integer: "5" })", R"( money { integer: "5"  } )"},
        // preserve_order with or without its colon and letters.
        {R"(t { preserve_order: true x: "1" })", R"( t { preserve_order: true x: "1"  } )"},
        {R"(t { preserve_order:true x: "1" })", R"( t { preserve_order: true x: "1"  } )"},
        // Without the colon the letters read as its value are the next name's.
        {R"(t { preserve_order x: "1" })", R"( t { preserve_order: true  } )"},
        {"\u3000tokens\t{\nname: \"q\" }", R"( tokens { name: "q"  } )"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto fields = parse(c.text);
        std::string serialised;
        if (!fields.empty()) {
            const auto candidates = permute(fields);
            ASSERT_FALSE(candidates.empty()) << c.text;
            serialised = utf8(candidates.front());
        }
        EXPECT_EQ(serialised, c.expected) << c.text;
    }
}

TEST(Permute, SerialisationExampleOfOneToken) {
    const auto token = block("tokens", {block("cardinal", {str("integer", "23")})});
    const auto candidates = permute({token});
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(utf8(candidates[0]), " tokens {  cardinal { integer: \"23\"  }  } ");
}

TEST(Perms, AllOrderingsInLexicographicOrderOfPositions) {
    const auto orderings = perms({str("a", ""), str("b", ""), str("c", "")});
    std::vector<std::string> names;
    for (const auto& o : orderings) {
        std::string n;
        for (const auto& f : o) n += f.name;
        names.push_back(n);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"abc", "acb", "bac", "bca", "cab", "cba"}));
    EXPECT_EQ(perms({}).size(), 1u);
    EXPECT_EQ(perms({str("a", "")}).size(), 1u);
}

TEST(Permute, ThreeFieldsGiveSixCandidatesAndPreserveOrderGivesOne) {
    const auto three = permute({block("t", {str("a", "1"), str("b", "2"), str("c", "3")})});
    ASSERT_EQ(three.size(), 6u);
    EXPECT_EQ(utf8(three[0]), R"( t { a: "1" b: "2" c: "3"  } )");
    EXPECT_EQ(utf8(three[1]), R"( t { a: "1" c: "3" b: "2"  } )");
    EXPECT_EQ(utf8(three[5]), R"( t { c: "3" b: "2" a: "1"  } )");

    Field flag{"preserve_order", {}};
    flag.val.kind = Val::Kind::orderFlag;
    const auto kept = permute({block("t", {str("b", "2"), flag, str("a", "1")})});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(utf8(kept[0]), R"( t { b: "2" preserve_order: true a: "1"  } )");
}

TEST(Permute, NestedBlocksMultiply) {
    const auto c = permute({block("t", {block("m", {str("a", "1"), str("b", "2")}), str("c", "3")})});
    // Two orderings of t, each with two candidates of m.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(utf8(c[0]), R"( t {  m { a: "1" b: "2"  } c: "3"  } )");
    EXPECT_EQ(utf8(c[1]), R"( t {  m { b: "2" a: "1"  } c: "3"  } )");
    EXPECT_EQ(utf8(c[2]), R"( t { c: "3"  m { a: "1" b: "2"  }  } )");
}

TEST(Permute, SevenFieldsStopAtSevenHundredTwentyGivenOrderFirst) {
    std::vector<Field> fields;
    for (char n = 'a'; n < 'a' + 7; ++n) fields.push_back(str(std::string(1, n), "v"));
    const auto c = permute({block("tokens", fields)});
    ASSERT_EQ(c.size(), kMaxCandidates);
    EXPECT_EQ(utf8(c[0]), R"( tokens { a: "v" b: "v" c: "v" d: "v" e: "v" f: "v" g: "v"  } )");
    // The 720 kept are the first orderings in the usual order: all start with field a.
    for (const auto& s : c) EXPECT_EQ(utf8(s).substr(0, 14), " tokens { a: \"");
    // Two such tokens nested still stop at the cap.
    EXPECT_EQ(permute({block("x", {block("p", fields), block("q", fields)})}).size(), kMaxCandidates);
}

TEST(PostProcessPunct, RepairsSpacingAgainstTheInput) {
    struct Case {
        const char *text, *input, *expected;
    };
    const Case cases[] = {
        {"hello . world , yes ! no ? a ; b : c", "x", "hello. world, yes! no? a; b: c"},
        {"one,two", "1, 2", "one, two"},
        {"one, two", "1,2", "one,two"},
        {"a  b   c", "a b c", "a b c"},
        {"he said \" hi \"", "he said ``hi\"", "he said \"hi\""},
        // Output keeps the backquotes: the input itself is the reference.
        {"he said `` hi", "he said ``hi", "he said ``hi"},
        {"( x )", "(x)", "(x)"},
        {"a - b", "a-b", "a-b"},
        {"a-b", "a - b", "a - b"},
        {"x", "", "x"},
        {"", "!", ""},
        {"twenty three %", "23 %", "twenty three %"},
        {"a / b / c", "a/b / c", "a/b / c"},
    };
    for (const auto& c : cases) EXPECT_EQ(post_process_punct(c.text, c.input), c.expected) << c.text << " | " << c.input;
}

// A document breaks lines where the output has blanks: a line break or a tab beside a mark
// keeps the blank beside it in the output instead of gluing the words on either side.
TEST(PostProcessPunct, LineBreaksAndTabsInTheInputAreGapsAsBlanksAre) {
    struct Case {
        const char *text, *input, *expected;
    };
    const Case cases[] = {
        {"reproduction , and distribution", "reproduction,\n      and distribution", "reproduction, and distribution"},
        {"this document . \" Licensor \"", "this document.\n\n   \"Licensor\"", "this document. \"Licensor\""},
        {"word ( see )", "word\n(see)", "word (see)"},
        {"one ; two", "one;\ttwo", "one; two"},
        {"a,b", "a,\r\nb", "a, b"},
        // Blanks and marks as before.
        {"one , two", "one,two", "one,two"},
        {"one,two", "one, two", "one, two"},
        // A line break the output keeps (Japanese and Mandarin copy white space) is left as it is.
        {"。\n次", "。\n次", "。\n次"},
        {"x .\n", "x.\n", "x.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(post_process_punct(c.text, c.input), c.expected) << c.text << " | " << c.input;
    // The text's own line breaks stay (they were blanks before).
    EXPECT_EQ(call("It is 5,\nthen 6.\n\n\"Yes\" (he said).", "en"), "It is five,\nthen six.\n\n\"Yes\" (he said).");
}

TEST(Driver, JoinsTokensWithTheLanguageSeparator) {
    const Grammar classify(linear("12", R"(tokens { name: "a" } tokens { name: "b" })"));
    const Grammar verbalize(quotedText());
    EXPECT_EQ(driver::normalize(classify, verbalize, nullptr, "12", " "), "a b");
    EXPECT_EQ(driver::normalize(classify, verbalize, nullptr, "12", ""), "ab");
    // Text the classify grammar does not read comes back unchanged.
    EXPECT_EQ(driver::normalize(classify, verbalize, nullptr, "13", " "), "13");
}

TEST(Driver, DropsUnverbalizedTokensCollapsesBlanksAndRunsPost) {
    const Grammar classify(linear("x", R"(tokens { name: " p  " } tokens { other: "q" } tokens { name: "r" })"));
    // Verbalizes only tokens holding a name field: reads ` tokens { name: "`, copies up to the quote.
    FstData f = linear(" tokens { name: \"", "");
    int body = int(f.states.size() - 1);
    f.states[std::size_t(body)].final = kNotFinal;
    int tail = addState(f);
    for (int b = 1; b < 256; ++b)
        if (b != '"') addArc(f, body, b, b, 0.0f, body);
    const std::string rest = "\"  } ";
    int s = body;
    addArc(f, s, rest[0], 0, 0.0f, tail);
    s = tail;
    for (std::size_t k = 1; k < rest.size(); ++k) {
        int n = addState(f);
        addArc(f, s, rest[k], 0, 0.0f, n);
        s = n;
    }
    f.states[std::size_t(s)].final = 0.0f;
    const Grammar verbalize(f);
    EXPECT_EQ(driver::normalize(classify, verbalize, nullptr, "x", " "), "p r");
    const Grammar post(linear("p r", "P R"));
    EXPECT_EQ(driver::normalize(classify, verbalize, &post, "x", " "), "P R");
    const Grammar postMiss(linear("other", "O"));
    EXPECT_EQ(driver::normalize(classify, verbalize, &postMiss, "x", " "), "p r");
}

} // namespace
} // namespace textnorm
