/*
 * Tests TextNormalizer bound to the small test library, whose recorded sentence shows exactly what
 * crossed the interface. The masking tests compare that record with the returned text: ambiguous
 * words go in as private-use characters and come back as written. TableTagger supplies the word
 * classes and logs the offsets it was asked for. The library's version and rules are globals
 * shared by all normalizers, so tests that change them set or restore them.
 */
#include "speech/ITN/TextNormalizer.h"
#include "tests/speech/ITN/TestLibrary.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace kelvane {
namespace {

// Answers from a table of (offset -> class) and records what it was asked.
class TableTagger : public LexicalTagger {
public:
    // With an empty table the default noun applies at every offset, so any word the normalizer
    // asks about gets masked.
    explicit TableTagger(std::map<std::size_t, LexicalClass> table, LexicalClass otherwise = LexicalClass::noun)
        : table_(std::move(table)), otherwise_(otherwise) {}
    LexicalClass lexicalClass(const std::string&, std::size_t offset) const override {
        // Guards the log, which this const method appends to. Tests read asked directly, after the
        // normalizing call has returned.
        std::lock_guard<std::mutex> lock(mutex_);
        asked.push_back(offset);
        auto it = table_.find(offset);
        return it == table_.end() ? otherwise_ : it->second;
    }
    mutable std::vector<std::size_t> asked;

private:
    std::map<std::size_t, LexicalClass> table_;
    LexicalClass otherwise_;
    mutable std::mutex mutex_;
};

TEST(TextNormalizerWithLibrary, BindsAndCallsTheLibrary) {
    TextNormalizer n;
    ASSERT_TRUE(n.isNativeAvailable());
    EXPECT_EQ(n.version(), "1.0.0");
    EXPECT_EQ(n.normalize("twenty three apples"), "23 apples");
    // The library returns null for this text, and the normalizer falls back to its input.
    EXPECT_EQ(n.normalize("fail"), "fail"); // NULL from the library
    EXPECT_EQ(n.normalizeSentence("twenty three  apples"), "23  apples");
    EXPECT_EQ(itn_test::lastSentence, "twenty three  apples"); // reached unchanged, spacing included
    // The test library appends the span it received, so " /4" proves that the limit reached the
    // variant that takes a span.
    EXPECT_EQ(n.normalizeSentence("twenty three", 4), "23 /4");
    EXPECT_TRUE(n.isTnAvailable());
    EXPECT_EQ(n.tnNormalize("x"), "tn:x");
    EXPECT_EQ(n.tnNormalizeSentence("x"), "tns:x");
}

TEST(TextNormalizerWithLibrary, Rules) {
    TextNormalizer n;
    // Rules live in the library, not in the normalizer, so a new instance may still see earlier
    // ones.
    n.clearRules();
    EXPECT_EQ(n.ruleCount(), 0);
    n.addRule("kay bee", "KB");
    EXPECT_EQ(n.ruleCount(), 1);
    EXPECT_EQ(n.normalize("ten kay bee"), "ten KB");
    EXPECT_TRUE(n.removeRule("kay bee"));
    // The second removal finds nothing, which is reported as false.
    EXPECT_FALSE(n.removeRule("kay bee"));
    n.addRule("a", "b");
    n.clearRules();
    EXPECT_EQ(n.ruleCount(), 0);
}

TEST(TextNormalizerWithLibrary, RefusesAnotherInterfaceVersion) {
    for (const char* v : {"2.0", "1", "1.x", "10.1", "1.2.3.4", " 1.0", ""}) {
        itn_test::version = v;
        // Created after the version is set, once per pass, so that this value is the one the
        // binding sees. A refused library leaves text as it was.
        TextNormalizer n;
        EXPECT_FALSE(n.isNativeAvailable()) << v;
        EXPECT_EQ(n.version(), std::nullopt);
        EXPECT_EQ(n.normalizeSentence("twenty three"), "twenty three");
    }
    itn_test::version = nullptr;
    EXPECT_FALSE(TextNormalizer().isNativeAvailable());
    for (const char* v : {"1.0", "1.12.3"}) {
        itn_test::version = v;
        EXPECT_TRUE(TextNormalizer().isNativeAvailable()) << v;
    }
    // Puts back the version that the other tests in this program need in order to bind.
    itn_test::version = "1.0.0";
}

TEST(TextNormalizerWithLibrary, MasksAmbiguousWordsUsedAsOrdinaryWords) {
    // "period" alone is never masked.
    {
        auto tagger = std::make_shared<TableTagger>(std::map<std::size_t, LexicalClass>{});
        TextNormalizer n(tagger);
        EXPECT_EQ(n.normalizeSentence("period"), "period");
        EXPECT_EQ(itn_test::lastSentence, "period");
        // A sentence made of the ambiguous word alone is settled before the tagger is consulted.
        EXPECT_TRUE(tagger->asked.empty());
    }
    // Two "period"s: the tagger is asked at each one's own offset; only the noun is masked.
    {
        const std::string text = "the period ends with a period";
        // Offset 4 is the first "period" and 23 the second. Different classes for the same word
        // show that the decision is made per occurrence.
        auto tagger =
            std::make_shared<TableTagger>(std::map<std::size_t, LexicalClass>{{4, LexicalClass::noun}, {23, LexicalClass::other}});
        TextNormalizer n(tagger);
        EXPECT_EQ(n.normalizeSentence(text), text);
        // The three bytes are U+E000 in UTF-8. The returned text equals the input because the
        // placeholder is swapped back after the library call.
        EXPECT_EQ(itn_test::lastSentence, "the \xEE\x80\x80 ends with a period");
        EXPECT_EQ(tagger->asked, (std::vector<std::size_t>{4, 23}));
    }
    // Two masked words get U+E000 and U+E001; spaces collapse once a word is masked.
    {
        TextNormalizer n(std::make_shared<TableTagger>(std::map<std::size_t, LexicalClass>{}));
        // "Dot" matches despite its capital and returns with it, so the original spelling is kept
        // for restoring. The double spaces do not come back.
        EXPECT_EQ(n.normalizeSentence("twenty three  dash and  Dot"), "23 dash and Dot");
        EXPECT_EQ(itn_test::lastSentence, "twenty three \xEE\x80\x80 and \xEE\x80\x81");
    }
    // "plus" inside "surplus" is no piece of its own and never asked about.
    {
        auto tagger = std::make_shared<TableTagger>(std::map<std::size_t, LexicalClass>{});
        TextNormalizer n(tagger);
        EXPECT_EQ(n.normalizeSentence("a surplus plus one"), "a surplus plus one");
        // Offset 10 is the separate "plus"; the one inside "surplus" would have been at 5.
        EXPECT_EQ(tagger->asked, (std::vector<std::size_t>{10}));
        EXPECT_EQ(itn_test::lastSentence, "a surplus \xEE\x80\x80 one");
    }
    // Offsets count UTF-16 units: "é" is one, "😀" two.
    {
        auto tagger = std::make_shared<TableTagger>(std::map<std::size_t, LexicalClass>{});
        TextNormalizer n(tagger);
        n.normalizeSentence("é😀 slash");
        // 1 + 2 + 1 for the space makes 4. Counted in UTF-8 bytes the word would start at 7.
        EXPECT_EQ(tagger->asked, (std::vector<std::size_t>{4}));
    }
    // Text that already holds U+E000: the placeholder skips it, and the caller's character
    // comes back untouched.
    {
        TextNormalizer n(std::make_shared<TableTagger>(std::map<std::size_t, LexicalClass>{}));
        // Both U+E000 and U+E001 are taken here, so "percent" gets U+E002. Reusing a taken
        // character would make restoring ambiguous.
        const std::string text = "\xEE\x80\x80 marks the percent \xEE\x80\x81 sign";
        EXPECT_EQ(n.normalizeSentence(text), text);
        EXPECT_EQ(itn_test::lastSentence, "\xEE\x80\x80 marks the \xEE\x80\x82 \xEE\x80\x81 sign");
    }
}

TEST(TextNormalizerWithLibrary, NormalizesAnASRResult) {
    TextNormalizer n;
    ASRResult r;
    r.text = "twenty three";
    r.confidence = 0.5f;
    r.duration = 2.0;
    r.processingTime = 0.25;
    r.performanceMetrics = ASRPerformanceMetrics{};
    r.ctcDetectedTerms = std::vector<std::string>{"x"};
    const ASRResult out = n.normalize(r);
    EXPECT_EQ(out.text, "23");
    EXPECT_EQ(out.confidence, 0.5f);
    EXPECT_EQ(out.duration, 2.0);
    EXPECT_EQ(out.processingTime, 0.25);
    EXPECT_EQ(out.ctcDetectedTerms, r.ctcDetectedTerms);
    // Changed text drops the performance metrics while the other fields carry over. The unchanged
    // text below keeps them.
    EXPECT_FALSE(out.performanceMetrics.has_value());

    r.text = "nothing to change";
    const ASRResult same = n.normalize(r);
    EXPECT_EQ(same.text, r.text);
    EXPECT_TRUE(same.performanceMetrics.has_value());
}

TEST(RuleBasedLexicalTagger, ClassesByRule) {
    RuleBasedLexicalTagger t;
    const std::string text = "the period ends and we must dash quickly to the Dot's plus";
    struct Case {
        const char* word;
        LexicalClass expected;
    };
    // "dash" is a verb because of "must" before it. "ends" is expected as a noun although the
    // sentence uses it as a verb, which pins the rules' result rather than real grammar.
    const Case cases[] = {{"the", LexicalClass::other}, {"period", LexicalClass::noun},    {"and", LexicalClass::other},
                          {"dash", LexicalClass::verb}, {"quickly", LexicalClass::adverb}, {"plus", LexicalClass::noun},
                          {"ends", LexicalClass::noun}};
    // find returns the first occurrence, so "the" is tested at offset 0 and not before "Dot's".
    for (const auto& c : cases) EXPECT_EQ(t.lexicalClass(text, text.find(c.word)), c.expected) << c.word;
    // An offset beyond the text gives none instead of reading out of range.
    EXPECT_EQ(t.lexicalClass(text, text.size() + 3), LexicalClass::none);
    EXPECT_EQ(t.lexicalClass("to dash", 3), LexicalClass::verb);
}

} // namespace
} // namespace kelvane
