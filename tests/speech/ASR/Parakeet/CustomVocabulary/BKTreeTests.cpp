/*
 * Checks the fuzzy term lookup against a plain scan that measures the edit distance to every term,
 * then against small cases worked out by hand. Each test term carries its index as its weight, so
 * a search result can be traced back to the exact entry even when several texts are equal. Results
 * are sorted before comparison, which leaves the tree free to return them in any order.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"
#include "speech/Shared/StringUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kelvane {
namespace {

// (term id, distance) pairs, sorted; a term's weight is its id.
using Found = std::vector<std::pair<int, std::int64_t>>;

Found sorted(const std::vector<BKTree::SearchResult>& results) {
    Found found;
    // The weight is dereferenced unchecked, so the terms must come from bkTerm. A float holds
    // whole numbers of this size exactly, and the cast back loses nothing.
    for (const auto& result : results) found.emplace_back(static_cast<int>(*result.term.weight()), result.distance);
    std::sort(found.begin(), found.end());
    return found;
}

CustomVocabularyTerm bkTerm(const std::string& text, int id) { return CustomVocabularyTerm(text, static_cast<float>(id)); }

std::string randomWord(std::mt19937& random) {
    // Few letters, so that many words lie close; capitals, an accent written both ways.
    static const std::vector<std::string> letters{"a", "b", "c", "d", "A", "\u00E9", "e\u0301", "e"};
    std::string word;
    // Length 0 is included, so empty terms and empty queries are tried as well.
    const int length = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < length; ++i) word += letters[std::uniform_int_distribution<std::size_t>(0, letters.size() - 1)(random)];
    return word;
}

// A BK-tree skips branches by the triangle inequality; a branch skipped wrongly shows up here as a
// term the scan finds and the tree does not.
TEST(BKTree, SearchesFindWhatABruteForceScanFinds) {
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        std::mt19937 random(seed);
        std::vector<CustomVocabularyTerm> terms;
        const int count = std::uniform_int_distribution<int>(1, 120)(random);
        for (int i = 0; i < count; ++i) terms.push_back(bkTerm(randomWord(random), i));
        const BKTree tree(terms);
        EXPECT_EQ(tree.count(), count);
        for (int query = 0; query < 40; ++query) {
            const std::string text = randomWord(random);
            // Radius -1 must find nothing, since no distance is negative.
            const std::int64_t radius = std::uniform_int_distribution<std::int64_t>(-1, 4)(random);
            Found expected;
            for (int i = 0; i < count; ++i) {
                // The query passes through a term too, so both texts are lower-cased by the same
                // code before they are measured.
                const auto d = StringUtils::levenshteinDistance(terms[static_cast<std::size_t>(i)].textLowercased(),
                                                                CustomVocabularyTerm(text).textLowercased());
                if (d <= radius) expected.emplace_back(i, d);
            }
            EXPECT_EQ(sorted(tree.search(text, radius)), expected) << "seed " << seed << " query " << text << " radius " << radius;
        }
    }
}

TEST(BKTree, EdgeCases) {
    const BKTree empty({});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("anything", 10).empty());

    const BKTree same({bkTerm("Kelvane", 0), bkTerm("Kelvane", 1), bkTerm("kelvane", 2), bkTerm("Tolvek", 3)});
    EXPECT_FALSE(same.isEmpty());
    // Equal texts are separate entries: none replaces an earlier one, and all three come back at
    // distance 0.
    EXPECT_EQ(sorted(same.search("kelvane", 0)), (Found{{0, 0}, {1, 0}, {2, 0}}));
    EXPECT_EQ(sorted(same.search("KELVANE", 0)), (Found{{0, 0}, {1, 0}, {2, 0}})) << "both sides are lower-cased";
    EXPECT_TRUE(same.search("kelvane", -1).empty());
    // Lower-cased, the query is "tolvec", one substitution away from "tolvek". The result carries
    // the lower-cased text beside the term as it was written.
    const auto results = same.search("TOLVEC", 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].normalizedText, "tolvek");
    EXPECT_EQ(results[0].term.text(), "Tolvek");
    EXPECT_EQ(results[0].distance, 1);
}

TEST(BKTree, ALongChainOfEqualTextsBuildsAndFallsWithoutRecursion) {
    std::vector<CustomVocabularyTerm> terms;
    // Equal texts lie at distance 0 from one another, so they cannot spread over branches and the
    // tree grows about 10000 levels deep. One call per level while building, searching or
    // destroying it could exhaust the stack.
    for (int i = 0; i < 10000; ++i) terms.push_back(bkTerm("Kelvane", i));
    terms.push_back(bkTerm("Tolvek", 10000));
    const BKTree tree(terms);
    EXPECT_EQ(tree.count(), 10001);
    EXPECT_EQ(tree.search("kelvane", 0).size(), 10000u);
    EXPECT_EQ(sorted(tree.search("tolvex", 1)), (Found{{10000, 1}}));
}

} // namespace
} // namespace kelvane
