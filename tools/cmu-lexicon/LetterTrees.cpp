/*
 * Turns the text of per-letter decision trees into flat arrays of nodes and phones, and uses them
 * to pronounce words that have no row yet. LetterTrees::parse reads the text into nested
 * expressions, then stores questions and leaves that refer to each other by index. predict walks
 * one tree for each letter of a word, predictedEntry repairs the first onset, settles the stress
 * and cuts syllables, and addWordList runs this over a word list. Malformed tree text throws,
 * while a word that cannot be pronounced gives an empty result.
 */
#include "tools/cmu-lexicon/LetterTrees.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace tolvek::cmulexicon {

namespace {

// One parsed expression of the tree file: an atom, or a list of expressions.
struct Expression {
    // A view into the tree text, so that text must outlive the expression. The finished nodes copy
    // what they need and keep no view.
    std::string_view atom;
    std::vector<Expression> items;
    // Tells "()" from an atom, as both have no items.
    bool list = false;
};

// A cursor over the text: each method moves `at_` forward and leaves it just behind what it
// consumed.
class ExpressionReader {
public:
    explicit ExpressionReader(std::string_view text) : text_(text) {}

    // The quoted list that follows the first "'" of the text.
    Expression quotedList() {
        skipSpace();
        // Comments are skipped after every step, so an apostrophe inside one, as in "; don't", is
        // not taken for the quote.
        while (at_ < text_.size() && text_[at_] != '\'') {
            ++at_;
            skipSpace();
        }
        if (at_ == text_.size()) throw std::runtime_error("the letter trees hold no quoted list of trees");
        ++at_;
        skipSpace();
        if (at_ == text_.size() || text_[at_] != '(') throw std::runtime_error("the letter trees hold no quoted list of trees");
        // Reading stops at the bracket that closes the quoted list; what follows, such as the end
        // of the enclosing "(set! ...", is not looked at.
        return read(0);
    }

private:
    // Comments run from ";" to the end of the line.
    void skipSpace() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == ';') {
                const auto end = text_.find('\n', at_);
                at_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++at_;
            } else {
                return;
            }
        }
    }

    Expression read(int depth) {
        // The real trees are a few dozen levels deep; a bound keeps a hostile file from
        // exhausting the stack.
        if (depth > 1000) throw std::runtime_error("the letter trees nest too deeply");
        skipSpace();
        if (at_ == text_.size()) throw std::runtime_error("the letter trees end inside a list");
        Expression out;
        if (text_[at_] == ')') throw std::runtime_error("the letter trees close a list that is not open");
        if (text_[at_] != '(') {
            // An atom runs to the next blank, bracket or ";". It has at least one character,
            // because skipSpace and the tests above have ruled those out for the first.
            const std::size_t from = at_;
            while (at_ < text_.size() && std::string_view(" \t\n\r();").find(text_[at_]) == std::string_view::npos) ++at_;
            out.atom = text_.substr(from, at_ - from);
            return out;
        }
        ++at_;
        out.list = true;
        // Blanks and comments are skipped before each test, so a ")" behind a comment still closes
        // the list. The loop also stops at the end of the text, which the next check tells apart.
        for (skipSpace(); at_ < text_.size() && text_[at_] != ')'; skipSpace()) out.items.push_back(read(depth + 1));
        if (at_ == text_.size()) throw std::runtime_error("the letter trees end inside a list");
        ++at_;
        return out;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// "name" is the letter itself, each "p." one letter before it, each "n." one after.
std::optional<int> featureOffset(std::string_view feature) {
    // "p.p.name" gives -2, "n.name" gives 1 and plain "name" gives 0. Whatever is left after the
    // prefixes must be exactly "name", at most eight letters away.
    int offset = 0;
    while (feature.starts_with("p.") || feature.starts_with("n.")) {
        offset += feature[0] == 'p' ? -1 : 1;
        feature.remove_prefix(2);
    }
    if (feature != "name" || offset < -8 || offset > 8) return std::nullopt;
    return offset;
}

bool isAtom(const Expression& e) { return !e.list && !e.atom.empty(); }

} // namespace

LetterTrees LetterTrees::parse(std::string_view text) {
    LetterTrees trees;
    // 0 is the index of a real node, so a letter without a tree needs another value.
    trees.roots_.fill(-1);
    const Expression all = ExpressionReader(text).quotedList();

    // Appends the leaf's phones to the shared array and records their range in `node`. A silent
    // letter gets an empty range.
    const auto leafPhones = [&](std::string_view chosen, Node& node) {
        node.first = static_cast<std::uint32_t>(trees.phones_.size());
        if (chosen != "_epsilon_") {
            std::size_t from = 0;
            // "k-s" has size 3: the first round takes "k" and moves to 2, the second takes "s" and
            // moves to 4, which ends the loop. With "<=", a trailing dash yields an empty name,
            // which is refused as an unknown phone.
            while (from <= chosen.size()) {
                auto dash = chosen.find('-', from);
                if (dash == std::string_view::npos) dash = chosen.size();
                std::string_view name = chosen.substr(from, dash - from);
                Phone phone;
                // "ey1" becomes the phone "ey" with stress 1; a name without a digit keeps -1 and
                // so counts as a consonant later.
                if (!name.empty() && name.back() >= '0' && name.back() <= '2') {
                    phone.stress = name.back() - '0';
                    name.remove_suffix(1);
                }
                phone.phone = findPhone(name);
                if (!phone.phone) throw std::runtime_error("the letter trees name an unknown phone \"" + std::string(chosen) + "\"");
                trees.phones_.push_back(phone);
                from = dash + 1;
            }
        }
        node.count = static_cast<std::uint32_t>(trees.phones_.size()) - node.first;
    };

    // Nodes are stored as they are met; a question's branches are filled once built.
    const auto build = [&](const auto& self, const Expression& e) -> std::uint32_t {
        const auto index = static_cast<std::uint32_t>(trees.nodes_.size());
        // The slot is taken before the branches are built, so branches have higher indexes than
        // their question and the walk in predict must end at a leaf.
        trees.nodes_.emplace_back();
        // A leaf is a list around one list whose last item is an atom, as in "(((ax0 0.9) (ih0
        // 0.1) ax0))". Only that last atom is used; the probabilities are not read.
        if (e.list && e.items.size() == 1 && e.items[0].list && !e.items[0].items.empty() && isAtom(e.items[0].items.back())) {
            Node node;
            node.leaf = true;
            leafPhones(e.items[0].items.back().atom, node);
            trees.nodes_[index] = node;
            return index;
        }
        if (!e.list || e.items.size() != 3 || !e.items[0].list || e.items[0].items.size() != 3 ||
            !std::all_of(e.items[0].items.begin(), e.items[0].items.end(), isAtom) || e.items[0].items[1].atom != "is")
            throw std::runtime_error("the letter trees hold a node that is neither a question nor a leaf");
        const auto& question = e.items[0].items;
        const auto offset = featureOffset(question[0].atom);
        if (!offset) throw std::runtime_error("the letter trees ask for an unknown feature \"" + std::string(question[0].atom) + "\"");
        if (question[2].atom.size() != 1)
            throw std::runtime_error("the letter trees compare with \"" + std::string(question[2].atom) + "\", not one letter");
        // Building a branch can grow `nodes_` and move its elements, so the question is put
        // together in a local node and stored by index afterwards.
        const std::uint32_t yes = self(self, e.items[1]);
        const std::uint32_t no = self(self, e.items[2]);
        Node node;
        node.offset = *offset;
        node.value = question[2].atom[0];
        node.yes = yes;
        node.no = no;
        trees.nodes_[index] = node;
        return index;
    };

    for (const Expression& pair : all.items) {
        if (!pair.list || pair.items.size() != 2 || !isAtom(pair.items[0]) || pair.items[0].atom.size() != 1 ||
            pair.items[0].atom[0] < 'a' || pair.items[0].atom[0] > 'z')
            throw std::runtime_error("the letter trees hold an entry that is not a letter and its tree");
        // A letter listed twice keeps the tree of its last entry.
        trees.roots_[static_cast<std::size_t>(pair.items[0].atom[0] - 'a')] = build(build, pair.items[1]);
    }
    if (trees.nodes_.empty()) throw std::runtime_error("the letter trees hold no tree");
    return trees;
}

std::optional<std::vector<LetterTrees::Phone>> LetterTrees::predict(std::string_view word) const {
    std::vector<Phone> out;
    // Signed, because a question about earlier letters can reach a negative position.
    const auto size = static_cast<std::int64_t>(word.size());
    // For "cat", positions -1 and 3 read as "#", and -2 and 4 as "0".
    const auto letterAt = [&](std::int64_t i) {
        if (i >= 0 && i < size) return word[static_cast<std::size_t>(i)];
        return i == -1 || i == size ? '#' : '0';
    };
    for (std::int64_t i = 0; i < size; ++i) {
        const char letter = word[static_cast<std::size_t>(i)];
        // One letter without a tree gives up the whole word. The range test comes first, as it
        // keeps the index into `roots_` within its 26 places.
        if (letter < 'a' || letter > 'z' || roots_[static_cast<std::size_t>(letter - 'a')] < 0) return std::nullopt;
        const Node* node = &nodes_[static_cast<std::size_t>(roots_[static_cast<std::size_t>(letter - 'a')])];
        while (!node->leaf) node = &nodes_[letterAt(i + node->offset) == node->value ? node->yes : node->no];
        for (std::uint32_t k = node->first; k < node->first + node->count; ++k) {
            out.push_back(phones_[k]);
            out.back().letter = static_cast<std::size_t>(i);
        }
    }
    return out;
}

std::optional<Entry> predictedEntry(const LetterTrees& trees, const Onsets& onsets, std::string_view word) {
    const std::string_view letters = letterOnset(word);
    // A word without a vowel letter comes back whole from letterOnset, hence the comparison of
    // sizes.
    if (letters.size() == word.size() || !onsets.letters.count(std::string(letters))) return std::nullopt;
    auto predicted = trees.predict(word);
    if (!predicted) return std::nullopt;
    auto& phones = *predicted;
    const auto firstVowel = std::find_if(phones.begin(), phones.end(), [](const LetterTrees::Phone& p) { return p.stress >= 0; });
    // The first vowel sounds one of the first vowel letters ("ea" of "bearskin"), or the "r"
    // or "w" after them and the vowel letters after those ("purr" is "p er", "crewed"
    // "k r uw d"). When the trees leave all of these silent they have misread the word
    // ("b r s k ih n"), and the letters after them would end up in its first onset.
    std::size_t vowelLettersEnd = letters.size();
    for (const std::string_view run : {"aeiouy", "rw", "aeiouy"})
        while (vowelLettersEnd < word.size() && run.find(word[vowelLettersEnd]) != std::string_view::npos) ++vowelLettersEnd;
    if (firstVowel == phones.end() || firstVowel->letter >= vowelLettersEnd) return std::nullopt;
    PhoneRun onset;
    for (auto it = phones.begin(); it != firstVowel; ++it) onset.push_back(it->phone);
    if (!onsets.wordStart(letters, onset, 0, onset.size())) {
        // The trees misread a cluster of letters that the dictionary's words begin with ("sch"
        // as "sh k", the "m" of "mn" sounded): the cluster's usual phones, else the run
        // without its first phone, a silent letter. Only the cluster's own phones are
        // replaced; a run that takes in later letters is a misread word.
        const bool ownPhones = letters.size() >= 2 && std::all_of(phones.begin(), firstVowel, [&](const LetterTrees::Phone& p) {
                                   return p.letter < letters.size();
                               });
        PhoneRun repaired;
        if (const auto usual = onsets.usual.find(std::string(letters)); ownPhones && usual != onsets.usual.end())
            repaired = usual->second;
        else if (ownPhones && onsets.wordStart(letters, onset, 1, onset.size())) repaired.assign(onset.begin() + 1, onset.end());
        else return std::nullopt;
        std::vector<LetterTrees::Phone> start;
        // The letter index is not read after this point, so 0 serves for each repaired phone.
        // Stress -1 marks them as consonants.
        for (const PhoneIpa* phone : repaired) start.push_back({phone, -1, 0});
        // This invalidates `firstVowel`, so everything that depends on it has been worked out
        // above.
        phones.erase(phones.begin(), firstVowel);
        phones.insert(phones.begin(), start.begin(), start.end());
    }
    // Collected after the repair, which may shift positions. It is not empty, since a first vowel
    // was found above, so front() is valid.
    std::vector<std::size_t> vowels;
    for (std::size_t i = 0; i < phones.size(); ++i)
        if (phones[i].stress >= 0) vowels.push_back(i);

    const auto stressed = [&](std::size_t v) { return phones[v].stress > 0; };
    if (std::none_of(vowels.begin(), vowels.end(), stressed)) {
        const auto full = std::find_if(vowels.begin(), vowels.end(), [&](std::size_t v) { return phones[v].phone->phone != "ax"; });
        phones[full == vowels.end() ? vowels.front() : *full].stress = 1;
    }
    // A later stressed vowel is required, so reducing the first one cannot leave the word without
    // stress; "comb", with a single vowel, keeps its own.
    if ((word.starts_with("con") || word.starts_with("com")) && vowels.front() == 1 && phones[0].phone->phone == "k" && stressed(1) &&
        std::any_of(vowels.begin() + 1, vowels.end(), stressed)) {
        phones[1] = {findPhone("ax"), 0};
    }

    Entry entry;
    entry.word = std::string(word);
    entry.tag = "nil";
    for (const auto& phone : phones) entry.phones.push_back(phone.phone);
    // Each syllable after the first starts at the longest legal onset before its vowel.
    for (std::size_t k = 0; k < vowels.size(); ++k) {
        std::size_t start = 0;
        if (k > 0) {
            // The run is shortened from the left until it is legal, so the first match is the
            // longest. In "k aa b w eh b" the second syllable tries "b w" and then "w"; at the
            // latest the empty run right before the vowel is accepted.
            start = vowels[k - 1] + 1;
            while (start < vowels[k] && !onsets.syllable(entry.phones, start, vowels[k])) ++start;
        }
        Syllable syllable;
        syllable.first = start;
        syllable.stress = phones[vowels[k]].stress;
        entry.syllables.push_back(syllable);
    }
    for (std::size_t k = 0; k < entry.syllables.size(); ++k) {
        // Each syllable reaches to the start of the next and the last takes all remaining phones,
        // so none is lost. With starts 0 and 3 in six phones, both counts are 3.
        const std::size_t end = k + 1 < entry.syllables.size() ? entry.syllables[k + 1].first : entry.phones.size();
        entry.syllables[k].count = end - entry.syllables[k].first;
    }
    return entry;
}

namespace {

// "xii", "iv", "mcm": the word list holds Roman numerals in lower case, which are no words.
bool romanNumeral(std::string_view word) {
    // "xiv" matches as "x" and "iv". Every group may be empty, so the empty string matches too;
    // addWordList passes keys of two letters or more.
    static const std::regex numeral("m{0,3}(cm|cd|d?c{0,3})(xc|xl|l?x{0,3})(ix|iv|v?i{0,3})");
    return std::regex_match(word.begin(), word.end(), numeral);
}

} // namespace

std::size_t addWordList(Lexicon& lexicon, const LetterTrees& trees, const Onsets& onsets, std::string_view wordList) {
    std::size_t added = 0;
    forEachLine(wordList, [&](std::string_view word) {
        if (!word.empty() && word.back() == '\r') word.remove_suffix(1);
        // Done before the filters below, so single letters and words in capitals are listed
        // although they get no row.
        if (std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
            std::string listed(word);
            // Setting this bit lowers an ASCII capital and leaves a lower-case letter as it is,
            // which holds only because the word is known to be all letters.
            for (char& c : listed) c = static_cast<char>(c | 0x20);
            lexicon.listed.insert(std::move(listed));
        }
        if (word.size() < 2) return;
        const bool lower = std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        const bool capitalised =
            word[0] >= 'A' && word[0] <= 'Z' && std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (!lower && !capitalised) return;
        std::string key(word);
        key[0] = static_cast<char>(key[0] | 0x20);
        // Rows added by earlier lines count too, so when a list holds both "Polish" and "polish",
        // the second is skipped if the first got a row.
        if (key.find_first_of("aeiouy") == std::string::npos || lexicon.rows.count(key) || romanNumeral(key)) return;
        if (key.ends_with('s') && lexicon.rows.count(key.substr(0, key.size() - 1))) return;
        const auto entry = predictedEntry(trees, onsets, key);
        if (!entry) return;
        lexicon.rows.emplace(std::move(key), toIpa(*entry));
        ++added;
    });
    return added;
}

} // namespace tolvek::cmulexicon
