/*
 * Builds the tree from a stack of pending term groups and answers radius queries by walking it
 * with a second stack. The constructor lower-cases each term, splits it into grapheme clusters and
 * turns each group into one node plus one smaller group per distance. Search relies on that
 * grouping: a child's key bounds how near its whole subtree can be to the query, so keys out of
 * range are skipped unvisited.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"

#include "platform/text/UnicodeText.h"
#include "speech/Shared/StringUtils.h"

#include <unordered_map>

namespace kelvane {

namespace {

using Characters = std::vector<std::u16string>;

std::int64_t distance(const Characters& a, const Characters& b) {
    // Equal texts are common in a vocabulary (and make the deepest chains): no table needed.
    if (a == b) return 0;
    return StringUtils::levenshteinDistance(a, b);
}

} // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
    if (terms.empty()) return;
    std::vector<Characters> characters;
    characters.reserve(terms.size());
    for (const auto& term : terms) characters.push_back(StringUtils::graphemeClusters(term.textLowercased()));
    // Terms with the same text compare by number: a run of equal texts costs no tables.
    std::vector<std::size_t> textIds;
    textIds.reserve(terms.size());
    std::unordered_map<std::string, std::size_t> idOfText;
    // The size is read before the insertion, so a new text gets the next number and a repeated one
    // keeps its first: "a", "b", "a" gives 0, 1, 0.
    for (const auto& term : terms) textIds.push_back(idOfText.emplace(term.textLowercased(), idOfText.size()).first->second);

    // Work items: a group of term positions (in list order) to hang below `parent` at
    // `key`; the root's group has no parent.
    struct Group {
        std::optional<std::size_t> parent;
        std::int64_t key;
        std::vector<std::size_t> members;
    };
    std::vector<std::size_t> all(terms.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::vector<Group> pending;
    pending.push_back({std::nullopt, 0, std::move(all)});
    nodes_.reserve(terms.size());
    while (!pending.empty()) {
        Group group = std::move(pending.back());
        pending.pop_back();
        const std::size_t head = group.members.front();
        const std::size_t position = nodes_.size();
        nodes_.push_back({terms[head], terms[head].textLowercased(), characters[head], {}});
        // A parent is linked by position, not by pointer, and is already in the array because its
        // child groups are queued only after it is added.
        if (group.parent) nodes_[*group.parent].children[group.key] = position;

        std::map<std::int64_t, std::vector<std::size_t>> byDistance;
        for (std::size_t i = 1; i < group.members.size(); ++i) {
            const std::size_t member = group.members[i];
            const std::int64_t d = textIds[member] == textIds[head] ? 0 : distance(characters[member], characters[head]);
            // Appending keeps list order within a group, so the earliest term becomes the head
            // when the group is taken up.
            byDistance[d].push_back(member);
        }
        for (auto& [key, members] : byDistance) pending.push_back({position, key, std::move(members)});
    }
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, std::int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_.empty()) return results;
    const Characters target = StringUtils::graphemeClusters(tolvek::text::unicodeLowercased(query));
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        stack.pop_back();
        const std::int64_t d = distance(node.characters, target);
        if (d <= maxDistance) results.push_back({node.term, node.normalizedText, d});
        // By the triangle inequality, a term within maxDistance of the query lies between d -
        // maxDistance and d + maxDistance from this node. With d = 5 and a radius of 2, only keys
        // 3 to 7 are followed.
        const std::int64_t low = std::max<std::int64_t>(0, d - maxDistance);
        const std::int64_t high = d + maxDistance;
        for (auto child = node.children.lower_bound(low); child != node.children.end() && child->first <= high; ++child)
            stack.push_back(child->second);
    }
    return results;
}

} // namespace kelvane
