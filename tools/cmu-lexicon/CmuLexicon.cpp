#include "tools/cmu-lexicon/CmuLexicon.h"

#include "tools/cmu-lexicon/PhoneTable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace tolvek::cmulexicon {

namespace {

using Phones = std::vector<std::string_view>;

constexpr std::string_view primaryMark = "ˈ";
constexpr std::string_view secondaryMark = "ˌ";

[[noreturn]] void malformed(std::size_t lineNumber, std::string_view line) {
    throw std::runtime_error("line " + std::to_string(lineNumber) + " is not a dictionary entry: " + std::string(line.substr(0, 80)));
}

// Reads one entry line; false when it does not have the entry's shape. A phone the table
// does not know is reported through `unknownPhone`.
bool parseEntry(std::string_view line, Entry& entry, std::string_view& unknownPhone) {
    std::size_t at = 0;
    const auto expect = [&](char c) {
        if (at >= line.size() || line[at] != c) return false;
        ++at;
        return true;
    };
    const auto upTo = [&](char stop, std::string_view& out) {
        const auto end = line.find(stop, at);
        if (end == std::string_view::npos || end == at) return false;
        out = line.substr(at, end - at);
        at = end;
        return true;
    };
    std::string_view word, tag;
    if (!expect('(') || !expect('"') || !upTo('"', word) || !expect('"') || !expect(' ') || !upTo(' ', tag) || !expect(' ') ||
        !expect('('))
        return false;
    entry.word = std::string(word);
    entry.tag = std::string(tag);
    entry.phones.clear();
    entry.syllables.clear();
    // Room for most words at once: growing two vectors per line is most of the parse.
    entry.phones.reserve(12);
    entry.syllables.reserve(4);
    while (at < line.size() && line[at] != ')') {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        std::string_view phones;
        if (!expect('(') || !expect('(') || !upTo(')', phones) || !expect(')') || !expect(' ')) return false;
        if (at >= line.size() || line[at] < '0' || line[at] > '2') return false;
        Syllable syllable;
        syllable.first = entry.phones.size();
        syllable.stress = line[at++] - '0';
        if (!expect(')')) return false;
        std::size_t from = 0;
        while (from < phones.size()) {
            auto blank = phones.find(' ', from);
            if (blank == std::string_view::npos) blank = phones.size();
            if (blank > from) {
                const std::string_view name = phones.substr(from, blank - from);
                const PhoneIpa* phone = findPhone(name);
                if (!phone) {
                    unknownPhone = name;
                    return false;
                }
                entry.phones.push_back(phone);
            }
            from = blank + 1;
        }
        syllable.count = entry.phones.size() - syllable.first;
        if (syllable.count == 0) return false;
        entry.syllables.push_back(syllable);
    }
    if (!expect(')') || !expect(')') || entry.syllables.empty()) return false;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\r')) ++at;
    return at == line.size();
}

bool endsWith(const std::vector<const PhoneIpa*>& phones, std::size_t from, const Phones& ending) {
    if (phones.size() < from + ending.size()) return false;
    const std::size_t start = phones.size() - ending.size();
    for (std::size_t i = 0; i < ending.size(); ++i)
        if (phones[start + i]->phone != ending[i]) return false;
    return true;
}

bool samePhones(const std::vector<const PhoneIpa*>& a, std::size_t aFrom, const std::vector<const PhoneIpa*>& b) {
    return a.size() >= aFrom + b.size() && std::equal(b.begin(), b.end(), a.begin() + static_cast<long>(aFrom));
}

// Festival's edition marks every stressed syllable with 1. Of several, English puts the
// primary stress on the first (compounds: "basketball", "readership"), except before
// endings that draw it to the last stressed syllable: one syllable of "-tion", "-cial",
// "-cious" or "-ic"; two of "-ical", "-ity", "-ian", "-ial" and the like; and final
// "-ee", "-eer", "-ese", "-oon", "-ique" after an unstressed syllable ("engineer").
std::size_t primaryIndex(const Entry& entry) {
    const auto& syllables = entry.syllables;
    static const std::vector<Phones> oneSyllableEndings = {{"sh", "ax", "n"}, {"zh", "ax", "n"}, {"sh", "ax", "l"}, {"sh", "ax", "s"},
                                                           {"ih", "k"},       {"ax", "k"},       {"sh", "ax"},      {"zh", "ax"}};
    static const std::vector<Phones> twoSyllableEndings = {
        {"ih", "k", "ax", "l"}, {"ax", "k", "ax", "l"}, {"t", "iy"},       {"d", "iy"},
        {"ax", "jh", "iy"},     {"ax", "l", "ax", "s"}, {"iy", "ax", "n"}, {"iy", "ax"},
        {"iy", "ax", "l"},      {"iy", "ax", "m"},      {"iy", "ax", "s"}};
    static const std::vector<Phones> finalEndings = {{"iy"},      {"ih", "r"}, {"eh", "r"}, {"iy", "n"},
                                                     {"iy", "z"}, {"iy", "k"}, {"uw", "n"}, {"uw"}};
    std::vector<std::size_t> stressed;
    for (std::size_t i = 0; i < syllables.size(); ++i) {
        if (syllables[i].stress == 1) stressed.push_back(i);
    }
    if (stressed.size() == 1) return stressed.front();
    if (stressed.empty()) return syllables.size(); // none: secondary stresses stay secondary
    const std::size_t last = stressed.back();
    const std::size_t after = syllables.size() - 1 - last;
    // An ending matches within the syllables it may cover.
    const auto anyEnding = [&](std::size_t fromSyllable, const std::vector<Phones>& endings) {
        const std::size_t from = syllables[fromSyllable].first;
        return std::any_of(endings.begin(), endings.end(), [&](const Phones& e) { return endsWith(entry.phones, from, e); });
    };
    if (after == 1 && anyEnding(last + 1, oneSyllableEndings)) return last;
    if (after == 2 && anyEnding(last + 1, twoSyllableEndings)) return last;
    if (after == 0 && syllables.size() >= 3 && syllables[last - 1].stress == 0 && anyEnding(last, finalEndings)) return last;
    return stressed.front();
}

// Parts of a contraction that the dictionary spells without its apostrophe: the letters
// as stored, the written ending, and the words it attaches to.
struct ContractionEnding {
    std::string_view letters;
    std::string_view written;
    std::vector<std::string_view> bases;
};

const std::vector<ContractionEnding>& contractionEndings() {
    static const std::vector<ContractionEnding> table = {
        {"nt", "n't", {"ai", "are",   "ca",   "could", "dare", "did",    "do",  "does", "had", "has",  "have",
                       "is", "might", "must", "need",  "sha",  "should", "was", "were", "wo",  "would"}},
        {"re", "'re", {"they", "we", "what", "who", "you"}},
        {"ve", "'ve", {"could", "i", "might", "must", "should", "they", "we", "who", "would", "you"}},
        {"ll", "'ll", {"he", "i", "it", "she", "that", "there", "they", "we", "what", "who", "you"}},
        {"d", "'d", {"he", "i", "it", "she", "that", "there", "they", "we", "who", "you"}},
        {"s", "'s", {"he", "here", "how", "it", "let", "she", "that", "there", "what", "where", "who"}},
        {"m", "'m", {"i"}},
    };
    return table;
}

std::string lowerAscii(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The apostrophe spelling of a stored key, or "" when neither its letters nor its sound
// show a contraction. A negation ends in the sound "n t"; any other contraction starts
// with the sound of its base word ("itll" starts with "it", but "ill" does not start with
// "i", and "were" does not start with "we"). "oclock" is "o'clock" when it sounds like
// "clock" after a short vowel.
std::string apostropheSpelling(const std::string& key, const Entry& entry,
                               const std::unordered_map<std::string_view, const Entry*>& firstEntry) {
    const auto& phones = entry.phones;
    for (const auto& ending : contractionEndings()) {
        if (key.size() <= ending.letters.size() || !key.ends_with(ending.letters)) continue;
        const std::string_view base = std::string_view(key).substr(0, key.size() - ending.letters.size());
        if (std::find(ending.bases.begin(), ending.bases.end(), base) == ending.bases.end()) continue;
        bool sounds = false;
        if (ending.written == "n't") {
            sounds = endsWith(phones, 0, {"n", "t"});
        } else {
            const auto found = firstEntry.find(base);
            sounds = found != firstEntry.end() && phones.size() > found->second->phones.size() &&
                     samePhones(phones, 0, found->second->phones);
        }
        if (sounds) return std::string(base) + std::string(ending.written);
    }
    // Of the words after "o'", only "clock" is common; the dictionary's other "o..." keys
    // are mostly names and words such as "obey" that no apostrophe belongs in.
    if (key == "oclock" && !phones.empty() && (phones[0]->phone == "ax" || phones[0]->phone == "ow")) {
        const auto rest = firstEntry.find(std::string_view(key).substr(1));
        if (rest != firstEntry.end() && rest->second->phones.size() == phones.size() - 1 &&
            samePhones(phones, 1, rest->second->phones))
            return "o'" + key.substr(1);
    }
    return "";
}

std::string_view homographKey(std::string_view tag) {
    if (tag == "n") return "noun";
    if (tag == "v") return "verb";
    if (tag == "v_p") return "past";
    return "";
}

// The names of the letters in the dictionary's phones; "w" is said with or without its "l".
const std::vector<Phones>& letterName(char letter) {
    static const std::vector<std::vector<Phones>> names = {
        {{"ey"}},
        {{"b", "iy"}},
        {{"s", "iy"}},
        {{"d", "iy"}},
        {{"iy"}},
        {{"eh", "f"}},
        {{"jh", "iy"}},
        {{"ey", "ch"}},
        {{"ay"}},
        {{"jh", "ey"}},
        {{"k", "ey"}},
        {{"eh", "l"}},
        {{"eh", "m"}},
        {{"eh", "n"}},
        {{"ow"}},
        {{"p", "iy"}},
        {{"k", "y", "uw"}},
        {{"aa", "r"}},
        {{"eh", "s"}},
        {{"t", "iy"}},
        {{"y", "uw"}},
        {{"v", "iy"}},
        {{"d", "ah", "b", "ax", "l", "y", "uw"}, {"d", "ah", "b", "ax", "y", "uw"}},
        {{"eh", "k", "s"}},
        {{"w", "ay"}},
        {{"z", "iy"}},
    };
    return names[static_cast<std::size_t>(letter - 'a')];
}

// Whether the phones from `at` on are the names of `letters`; "ah" and "ax" are one vowel.
bool spellsLetters(const std::vector<const PhoneIpa*>& phones, std::size_t at, std::string_view letters) {
    if (letters.empty()) return at == phones.size();
    if (letters[0] < 'a' || letters[0] > 'z') return false;
    const auto same = [](std::string_view a, std::string_view b) {
        const auto vowel = [](std::string_view p) { return p == "ah" ? std::string_view("ax") : p; };
        return vowel(a) == vowel(b);
    };
    for (const Phones& name : letterName(letters[0])) {
        if (phones.size() < at + name.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < name.size() && match; ++i) match = same(phones[at + i]->phone, name[i]);
        if (match && spellsLetters(phones, at + name.size(), letters.substr(1))) return true;
    }
    return false;
}

// Keys of the authored TSV, as written.
std::vector<std::string_view> authoredKeys(std::string_view tsv) {
    std::vector<std::string_view> keys;
    forEachLine(tsv, [&](std::string_view line) {
        const auto tab = line.find('\t');
        if (!line.empty() && tab != std::string_view::npos) keys.push_back(line.substr(0, tab));
    });
    return keys;
}

} // namespace

std::vector<Entry> parseDictionary(std::string_view text) {
    std::vector<Entry> entries;
    entries.reserve(text.size() / 48);
    std::size_t lineNumber = 0;
    forEachLine(text, [&](std::string_view line) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line == "MNCL") return;
        Entry entry;
        std::string_view unknownPhone;
        if (!parseEntry(line, entry, unknownPhone)) {
            if (!unknownPhone.empty())
                throw std::runtime_error("line " + std::to_string(lineNumber) + " names an unknown phone \"" +
                                         std::string(unknownPhone) + "\"");
            malformed(lineNumber, line);
        }
        entries.push_back(std::move(entry));
    });
    return entries;
}

bool readsLetterNames(const Entry& entry) { return spellsLetters(entry.phones, 0, lowerAscii(entry.word)); }

namespace {

// Four letters or more, a-z, with a vowel letter.
bool wordShape(std::string_view key) {
    return key.size() >= 4 && std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
           key.find_first_of("aeiouy") != std::string_view::npos;
}

} // namespace

bool readInCapitals(const Lexicon& lexicon, std::string_view word) {
    const std::string key(word);
    if (!wordShape(key)) return false;
    const auto wordRow = [&](const std::string& k) { return lexicon.rows.count(k) && !lexicon.letterNames.count(k); };
    return wordRow(key) || (key.ends_with('s') && wordRow(key.substr(0, key.size() - 1)));
}

std::string toIpa(const Entry& entry) {
    const std::size_t primary = primaryIndex(entry);
    std::string out;
    out.reserve(entry.phones.size() * 3);
    for (std::size_t i = 0; i < entry.syllables.size(); ++i) {
        const Syllable& syllable = entry.syllables[i];
        const bool stressed = syllable.stress != 0;
        if (stressed) out += i == primary ? primaryMark : secondaryMark;
        const std::size_t end = syllable.first + syllable.count;
        for (std::size_t p = syllable.first; p < end; ++p) {
            std::string_view ipa = stressed ? entry.phones[p]->stressed : entry.phones[p]->unstressed;
            // A stressed "er" before an "r" ("deterrent") keeps one "ɹ".
            const bool rFollows = p + 1 < entry.phones.size() && entry.phones[p + 1]->phone == "r";
            if (rFollows && ipa.ends_with("ɹ")) ipa.remove_suffix(std::string_view("ɹ").size());
            out += ipa;
        }
    }
    return out;
}

Lexicon convert(const std::vector<Entry>& entries) {
    Lexicon lexicon;
    std::unordered_map<std::string_view, const Entry*> firstEntry;
    firstEntry.reserve(entries.size());
    for (const auto& entry : entries) {
        std::string ipa = toIpa(entry);
        const auto [row, inserted] = lexicon.rows.try_emplace(lowerAscii(entry.word), ipa);
        if (inserted) {
            firstEntry.emplace(row->first, &entry);
            if (readsLetterNames(entry)) lexicon.letterNames.insert(row->first);
            continue;
        }
        const std::string_view homograph = homographKey(entry.tag);
        if (homograph.empty() || ipa == row->second) continue;
        auto& forms = lexicon.homographs[row->first];
        // The verb of a word in "-ed" is its past tense, which the "past" window asks for: "has
        // aged" and "was blessed" are the verb's, "an aged man" the row's adjective.
        if (homograph == "verb" && row->first.ends_with("ed")) forms.try_emplace("past", ipa);
        forms.try_emplace(std::string(homograph), std::move(ipa));
    }
    std::vector<std::pair<std::string, std::string>> spelled;
    for (const auto& [key, ipa] : lexicon.rows) {
        const auto first = firstEntry.find(key);
        if (first == firstEntry.end()) continue;
        std::string written = apostropheSpelling(key, *first->second, firstEntry);
        if (!written.empty()) spelled.emplace_back(std::move(written), ipa);
    }
    for (auto& [written, ipa] : spelled) lexicon.rows.try_emplace(std::move(written), std::move(ipa));
    return lexicon;
}

std::string mergeLexicon(const Lexicon& converted, std::string_view authoredTsv) {
    // Key and whole line of every authored row; the last line of a key is the one kept.
    std::map<std::string_view, std::string_view> authored;
    forEachLine(authoredTsv, [&](std::string_view line) {
        const auto tab = line.find('\t');
        if (!line.empty() && tab != std::string_view::npos) authored.insert_or_assign(line.substr(0, tab), line);
    });
    std::string out;
    out.reserve(converted.rows.size() * 24 + authoredTsv.size());
    auto nextAuthored = authored.begin();
    const auto writeAuthoredBefore = [&](std::string_view key) {
        while (nextAuthored != authored.end() && nextAuthored->first < key) {
            out += nextAuthored->second;
            out += '\n';
            ++nextAuthored;
        }
    };
    for (const auto& [key, ipa] : converted.rows) {
        writeAuthoredBefore(key);
        if (nextAuthored != authored.end() && nextAuthored->first == key) continue; // the authored row wins
        out += key;
        out += '\t';
        out += ipa;
        out += '\n';
    }
    for (; nextAuthored != authored.end(); ++nextAuthored) {
        out += nextAuthored->second;
        out += '\n';
    }
    return out;
}

std::string mergeAux(const Lexicon& converted, std::string_view authoredTsv, std::string_view authoredAuxJson) {
    nlohmann::ordered_json aux = nlohmann::ordered_json::parse(authoredAuxJson);
    if (!aux.is_object() || !aux.contains("homographs") || !aux["homographs"].is_object())
        throw std::runtime_error("the authored side file has no \"homographs\" object");
    std::set<std::string> authored;
    for (const auto key : authoredKeys(authoredTsv)) authored.insert(lowerAscii(key));
    auto& homographs = aux["homographs"];
    for (const auto& [word, keys] : converted.homographs) {
        if (keys.empty() || authored.count(word) || homographs.contains(word)) continue;
        homographs[word] = keys;
    }

    auto& flagSets = aux["flag_sets"];
    if (!flagSets.is_object()) throw std::runtime_error("the authored side file has no \"flag_sets\" object");
    std::set<std::string> capitals;
    if (flagSets.contains("allcaps")) capitals = flagSets["allcaps"].get<std::set<std::string>>();
    // The dictionary's words and the word list's (rows, and plurals through their stems).
    for (const auto& [word, ipa] : converted.rows)
        if (readInCapitals(converted, word)) capitals.insert(word);
    for (const auto& word : converted.listed)
        if (readInCapitals(converted, word)) capitals.insert(word);
    for (const auto& key : authored)
        if (wordShape(key)) capitals.insert(key);
    flagSets["allcaps"] = capitals;
    // A hundred thousand capitalised words: written compactly, the side file parses quicker.
    return aux.dump() + "\n";
}

} // namespace tolvek::cmulexicon
