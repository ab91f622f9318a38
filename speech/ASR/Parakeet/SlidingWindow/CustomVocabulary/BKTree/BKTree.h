#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// A metric tree over edit distance that indexes vocabulary terms by their lower-cased
// text, so the terms within a distance of a word are found without comparing the word with
// every term. Distances count insertions, deletions and substitutions of user-perceived
// characters compared by canonical equivalence (StringUtils::levenshteinDistance).
//
// Every node below key d of a node's children lies at distance exactly d from that node;
// equal texts are all kept (under key 0). Nodes live in one array and refer to their
// children by position, so neither building nor destroying a deep tree (a long run of
// equal texts makes one chain) recurses. An immutable value.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::int64_t distance; // from the lower-cased query
    };

    // The first term becomes the root; every later one, in list order, joins the group of
    // its distance to the root, and each group is built by the same rule below it.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // The terms within `maxDistance` of the lower-cased query, in visiting order (not
    // sorted). A negative radius finds nothing.
    std::vector<SearchResult> search(const std::string& query, std::int64_t maxDistance) const;

    bool isEmpty() const { return nodes_.empty(); }
    std::int64_t count() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::vector<std::u16string> characters;       // of normalizedText, for the distances
        std::map<std::int64_t, std::size_t> children; // distance to node position
    };

    std::vector<Node> nodes_; // the root first, when there is one
    std::int64_t termCount_ = 0;
};

} // namespace kelvane
