// How much of real English the LuxTTS lexicon of the resource bundle (beside this program)
// knows, on a corpus nobody here wrote: the licence texts Debian keeps in its
// common-licenses folder and the README files of the installed packages' documentation
// folders (gzip-compressed ones included; a file reached through several symlinked folders
// is read once). It prints, as JSON lines:
// - the share of the corpus's distinct words (lower case) that the converter finds, with how
//   it finds them, for the whole corpus and the licence texts alone; the same share weighted
//   by how often each word occurs; and how many letter-holding chunks were not words;
// - for the 2,000 most frequent words of the corpus, and of the licence texts alone, the share
//   whose default pronunciation has the same phone sequence as espeak-ng's
//   (`espeak-ng -q --ipa -v en-us`) once both are reduced to the broad classes of
//   `broadClasses` below, among all of them and among those the lexicon knows; the same with
//   the reduced vowels merged (ɪ and ə one class: the two transcriptions often differ only in
//   which of them an unstressed syllable has); and the first 30 words of the corpus that
//   differ, with both transcriptions;
// - with `--missing`, every word it does not find, most frequent first, with its written forms.
//
// Words are read the plain way (see `readWords`): URLs, addresses, paths, file names,
// options and tokens that mix letters with digits or underscores are not words, and neither
// are their pieces. A word counts as found when the converter takes its pronunciation from
// the lexicon through its own lookups: a row under the lower-case form or under a form the
// corpus writes it in (the authored "I'm"), a stem row under the plural and possessive
// endings, or, for a form with case changes ("TypeAlias"), such a pronunciation or a letter
// name for every part. A word with letters outside ASCII is never found: the converter's
// tokenizer splits it at them. Found words that the corpus writes only in capitals are
// counted as found and also shown apart: the converter spells those out as written.
#include "speech/TTS/LuxTts/G2p/LuxTtsG2p.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace fs = std::filesystem;
using kelvane::LuxTtsG2p;

namespace {

std::string readPlainOrGzip(const fs::path& file) {
    std::string out;
    gzFile in = gzopen(file.c_str(), "rb"); // reads plain files unchanged
    if (!in) return out;
    std::array<char, 1 << 16> buffer{};
    for (int n; (n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0;) out.append(buffer.data(), n);
    gzclose(in);
    return out;
}

struct CorpusFile {
    fs::path path;
    bool licence = false; // in the common-licenses folder
};

// Files reached through symlinks (the gcc packages share one documentation folder, licence
// names point at their versions) are read once, under their first name.
std::vector<CorpusFile> corpusFiles() {
    std::vector<CorpusFile> files;
    std::set<fs::path> seen;
    const auto add = [&](const fs::path& path, bool licence) {
        std::error_code error;
        const fs::path real = fs::canonical(path, error);
        if (!error && seen.insert(real).second) files.push_back({path, licence});
    };
    std::vector<fs::path> licences, readmes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/share/common-licenses", error))
        if (entry.is_regular_file()) licences.push_back(entry.path());
    for (const auto& package : fs::directory_iterator("/usr/share/doc", error)) {
        std::error_code inner;
        for (const auto& entry : fs::directory_iterator(package.path(), inner))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("README")) readmes.push_back(entry.path());
    }
    std::sort(licences.begin(), licences.end());
    std::sort(readmes.begin(), readmes.end());
    for (const auto& path : licences) add(path, true);
    for (const auto& path : readmes) add(path, false);
    return files;
}

std::u32string decode(const std::string& text) {
    std::u32string out;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c >= 0) out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::string encode(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
        char bytes[4];
        std::int32_t n = 0;
        UBool error = false;
        U8_APPEND(bytes, n, 4, static_cast<UChar32>(c), error);
        if (!error) out.append(bytes, static_cast<std::size_t>(n));
    }
    return out;
}

std::u32string lower(std::u32string text) {
    for (char32_t& c : text) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return text;
}

std::u32string upper(std::u32string text) {
    for (char32_t& c : text) c = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
    return text;
}

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }

// Separators besides white space: brackets, quotes, backticks and asterisks around words,
// commas, semicolons, table bars and dashes.
bool separates(char32_t c) {
    static const std::u32string marks = U"()[]{}<>\"`*,;|\u2014\u2013\u00AB\u00BB\u201C\u201D\u2018";
    return u_isUWhiteSpace(static_cast<UChar32>(c)) || marks.find(c) != std::u32string::npos;
}

// Why a chunk that holds letters is not a word; `dotted` is a file or host name, a member
// ("std.vector") or an abbreviation written with full stops ("e.g").
enum class NotWord { url, address, option, path, dotted, digits, underscore, other };
constexpr std::array<const char*, 8> notWordNames = {"url", "address", "option", "path", "dotted", "digits", "underscore", "other"};

struct WordCounts {
    struct Word {
        long count = 0;
        std::unordered_map<std::string, long> forms; // as written
    };
    std::unordered_map<std::string, Word> words; // lower case
    std::array<long, notWordNames.size()> notWords{};
};

// The words of one blank-separated chunk (URLs, addresses and options are told by their
// marks before the punctuation around the chunk is stripped), or why it holds none.
std::variant<std::vector<std::u32string>, NotWord> chunkWords(std::u32string chunk) {
    const auto has = [&](std::u32string_view part) { return chunk.find(part) != std::u32string::npos; };
    if (has(U"://") || lower(chunk).starts_with(U"www.")) return NotWord::url;
    if (has(U"@")) return NotWord::address;
    const auto dashes = chunk.find_first_not_of(U'-');
    if (dashes > 0 && dashes != std::u32string::npos && isLetter(chunk[dashes])) return NotWord::option;
    static const std::u32string around = U".,:;!?'_-";
    const auto first = chunk.find_first_not_of(around);
    if (first == std::u32string::npos) return std::vector<std::u32string>{};
    chunk = chunk.substr(first, chunk.find_last_not_of(around) - first + 1);
    // A compound's words are words of their own, as the converter reads them when the
    // compound has no row.
    std::vector<std::u32string> words;
    bool allWords = true;
    for (std::size_t from = 0; from <= chunk.size();) {
        auto to = chunk.find(U'-', from);
        if (to == std::u32string::npos) to = chunk.size();
        const std::u32string word = chunk.substr(from, to - from);
        allWords = allWords && !word.empty() && isLetter(word.front()) && isLetter(word.back()) &&
                   std::all_of(word.begin(), word.end(), [](char32_t c) { return isLetter(c) || c == U'\''; });
        words.push_back(word);
        from = to + 1;
    }
    if (allWords) return words;
    if (std::none_of(chunk.begin(), chunk.end(), isLetter)) return std::vector<std::u32string>{};
    if (has(U"/")) return NotWord::path;
    if (has(U".")) return NotWord::dotted;
    if (std::any_of(chunk.begin(), chunk.end(), [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }))
        return NotWord::digits;
    if (has(U"_")) return NotWord::underscore;
    return NotWord::other;
}

// Counts the text's words: blank-separated chunks, further cut at brackets, quotes and the
// like and at "--" after a letter, typographic apostrophes made plain. A chunk is a word, or
// a compound of words joined by hyphens, when each word is letters with apostrophes inside.
void readWords(const std::string& text, WordCounts& counts) {
    const std::u32string scalars = decode(text);
    std::u32string chunk;
    const auto flush = [&] {
        if (chunk.empty()) return;
        const auto result = chunkWords(chunk);
        chunk.clear();
        if (const auto* reason = std::get_if<NotWord>(&result)) {
            ++counts.notWords[static_cast<std::size_t>(*reason)];
            return;
        }
        for (const auto& word : std::get<std::vector<std::u32string>>(result)) {
            auto& entry = counts.words[encode(lower(word))];
            ++entry.count;
            ++entry.forms[encode(word)];
        }
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i] == U'\u2019' ? U'\'' : scalars[i];
        if (separates(c) ||
            (c == U'-' && i + 1 < scalars.size() && scalars[i + 1] == U'-' && !chunk.empty() && isLetter(chunk.back()))) {
            flush();
            while (c == U'-' && i + 1 < scalars.size() && scalars[i + 1] == U'-') ++i;
            continue;
        }
        chunk.push_back(c);
    }
    flush();
}

// Ordered from worst to best.
enum class Found { no, parts, stem, row };

bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// How the converter finds a written word: the lookups of its word rule and of the
// pronunciation of a word without a row, short of spelling it.
Found find(const LuxTtsG2p& g2p, const std::string& form) {
    if (!isAscii(form)) return Found::no;
    if (g2p.lookup(form)) return Found::row;
    const std::string w = encode(lower(decode(form)));
    for (const std::string_view ending : {"'s", "s'", "s"})
        if (w.size() > ending.size() && w.ends_with(ending) && g2p.lookup(std::string_view(w).substr(0, w.size() - ending.size())))
            return Found::stem;
    const std::u32string scalars = decode(form);
    if (scalars.size() > 1 && scalars == upper(scalars) && scalars.find(U'\'') == std::u32string::npos) return Found::no;
    const auto parts = LuxTtsG2p::camelParts(form);
    if (parts.size() < 2) return Found::no;
    for (const auto& part : parts) {
        const bool letter = part.size() == 1 && g2p.letters().count(encode(lower(decode(part))));
        if (!letter && find(g2p, part) == Found::no) return Found::no;
    }
    return Found::parts;
}

// The best way the converter finds a word under its lower-case form or any written one.
Found find(const LuxTtsG2p& g2p, const std::string& word, const WordCounts::Word& entry) {
    Found best = find(g2p, word);
    for (const auto& [form, count] : entry.forms) best = std::max(best, find(g2p, form));
    return best;
}

// The broad classes both transcriptions are reduced to before they are compared:
//   dropped: stress marks ˈ ˌ, length mark ː, blanks, hyphens, the glottal stop ʔ, and the
//            syllabic and tie marks (U+0329, U+0361) after a syllabic l, n, m becomes əl,
//            ən, əm;
//   r-coloured vowels: ɚ, ɝ and ɜ are ə followed by ɹ, and r is ɹ;
//   reduced vowels: ɐ and ʌ are ə; ᵻ is ɪ;
//   open back vowels: ɑ, ɒ and ɔ are one class, and so is o before ɹ;
//   alveolar stops: t, d and the flap ɾ are one class;
//   letters of the same sound: ɡ is g, ɫ is l, ʍ is w, x is k;
// and then any phone written twice in a row counts once. With `mergeReduced`, ɪ (and so ᵻ) is
// ə as well.
std::string broadClasses(const std::string& ipa, bool mergeReduced = false) {
    std::u32string in = decode(ipa), staged;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char32_t c = in[i];
        if (c == U'\u0329' && !staged.empty()) {
            const char32_t consonant = staged.back();
            staged.back() = U'ə';
            staged.push_back(consonant);
            continue;
        }
        switch (c) {
        case U'ˈ':
        case U'ˌ':
        case U'ː':
        case U' ':
        case U'-':
        case U'ʔ':
        case U'\u0361': break;
        case U'ɚ':
        case U'ɝ':
        case U'ɜ':
            staged.push_back(U'ə');
            staged.push_back(U'ɹ');
            break;
        case U'r': staged.push_back(U'ɹ'); break;
        case U'ɐ':
        case U'ʌ': staged.push_back(U'ə'); break;
        case U'ᵻ':
        case U'ɪ': staged.push_back(mergeReduced ? U'ə' : U'ɪ'); break;
        case U'ɒ':
        case U'ɔ': staged.push_back(U'ɑ'); break;
        case U'd':
        case U'ɾ': staged.push_back(U't'); break;
        case U'ɡ': staged.push_back(U'g'); break;
        case U'ɫ': staged.push_back(U'l'); break;
        case U'ʍ': staged.push_back(U'w'); break;
        case U'x': staged.push_back(U'k'); break;
        default: staged.push_back(c);
        }
    }
    std::u32string out;
    for (std::size_t i = 0; i < staged.size(); ++i) {
        char32_t c = staged[i];
        if (c == U'o' && i + 1 < staged.size() && staged[i + 1] == U'ɹ') c = U'ɑ';
        if (!out.empty() && out.back() == c) continue;
        out.push_back(c);
    }
    return encode(out);
}

// espeak-ng's IPA for each word, one line per word; empty when it could not be run.
std::vector<std::string> espeakIpa(const std::vector<std::string>& words) {
    char name[] = "/tmp/luxtts-coverage-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return {};
    std::string input;
    for (const auto& word : words) input += word + ".\n";
    const bool written = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    ::close(fd);
    int pipeEnds[2];
    std::vector<std::string> lines;
    if (written && ::pipe(pipeEnds) == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipeEnds[1], 1);
            ::close(pipeEnds[0]);
            ::execlp("espeak-ng", "espeak-ng", "-q", "--ipa", "-v", "en-us", "-f", name, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        std::string output;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeEnds[0]);
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
        std::istringstream stream(output);
        for (std::string line; std::getline(stream, line);) {
            const auto first = line.find_first_not_of(' ');
            lines.push_back(first == std::string::npos ? "" : line.substr(first));
        }
    }
    ::unlink(name);
    if (lines.size() != words.size()) return {};
    return lines;
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The form a word is most often written in.
const std::string& usualForm(const WordCounts::Word& entry) {
    const auto best = std::max_element(entry.forms.begin(), entry.forms.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first > b.first;
    });
    return best->first;
}

struct Share {
    std::size_t words = 0, found = 0;
    std::array<std::size_t, 4> by{}; // indexed by Found
    // Found words the corpus writes only in capitals, which the converter spells out
    // unless the side file lists them as words.
    std::size_t foundButSpelled = 0;
    long tokens = 0, foundTokens = 0;

    double percent() const { return 100.0 * static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(words, 1)); }
};

Share share(const LuxTtsG2p& g2p, const WordCounts& counts) {
    const auto spelled = [&](const auto& form) {
        const std::u32string scalars = decode(form.first);
        return scalars.size() > 1 && scalars == upper(scalars) && std::all_of(scalars.begin(), scalars.end(), isLetter) &&
               !g2p.allcapsWord(encode(lower(scalars)));
    };
    Share out;
    for (const auto& [word, entry] : counts.words) {
        const Found how = find(g2p, word, entry);
        ++out.words;
        ++out.by[static_cast<std::size_t>(how)];
        out.tokens += entry.count;
        if (how != Found::no) {
            ++out.found;
            out.foundTokens += entry.count;
            if (std::all_of(entry.forms.begin(), entry.forms.end(), spelled)) ++out.foundButSpelled;
        }
    }
    return out;
}

using Frequent = std::vector<std::pair<std::string, const WordCounts::Word*>>;

// The words, most frequent first.
Frequent mostFrequent(const WordCounts& counts) {
    Frequent frequent;
    for (const auto& [word, entry] : counts.words) frequent.emplace_back(word, &entry);
    std::sort(frequent.begin(), frequent.end(), [](const auto& a, const auto& b) {
        return a.second->count != b.second->count ? a.second->count > b.second->count : a.first < b.first;
    });
    return frequent;
}

// How many of the 2,000 most frequent words sound like espeak-ng's, strictly in broad classes
// and with the reduced vowels merged, among all and among those the lexicon knows.
struct Agreement {
    bool ran = false;
    std::size_t words = 0, same = 0, sameMerged = 0, known = 0, knownSame = 0, knownSameMerged = 0;
    std::vector<std::string> examples; // the first 30 words that differ

    static double percent(std::size_t part, std::size_t whole) {
        return 100.0 * static_cast<double>(part) / static_cast<double>(std::max<std::size_t>(whole, 1));
    }
    void print(const char* which) const {
        std::printf("{\"what\":\"LuxTTS pronunciations equal to espeak-ng's in broad phone classes, %zu %s\",\"value\":%.2f,"
                    "\"unit\":\"%%\",\"same\":%zu,\"reduced_vowels_merged\":%.2f}\n",
                    words, which, percent(same, words), same, percent(sameMerged, words));
        std::printf("{\"what\":\"the same among those the lexicon knows\",\"value\":%.2f,\"unit\":\"%%\",\"words\":%zu,"
                    "\"same\":%zu,\"reduced_vowels_merged\":%.2f}\n",
                    percent(knownSame, known), known, knownSame, percent(knownSameMerged, known));
    }
};

Agreement agreement(const LuxTtsG2p& g2p, Frequent frequent) {
    Agreement out;
    frequent.resize(std::min<std::size_t>(frequent.size(), 2000));
    std::vector<std::string> words;
    for (const auto& [word, entry] : frequent) words.push_back(word);
    const auto theirs = espeakIpa(words);
    if (theirs.empty()) return out;
    out.ran = true;
    out.words = words.size();
    // Ours is the word's default pronunciation: its row's `mid`, or what the converter
    // derives for a word without a row as it is usually written (stem plus ending, parts,
    // or its spelling).
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& form = usualForm(*frequent[i].second);
        const LuxTtsG2p::Row* row = g2p.lookup(words[i]);
        if (!row) row = g2p.lookup(form);
        const std::string ours = row ? std::string(row->mid) : g2p.oovPron(form);
        const bool agrees = broadClasses(ours) == broadClasses(theirs[i]);
        const bool agreesMerged = broadClasses(ours, true) == broadClasses(theirs[i], true);
        out.same += agrees ? 1 : 0;
        out.sameMerged += agreesMerged ? 1 : 0;
        if (find(g2p, words[i], *frequent[i].second) != Found::no) {
            ++out.known;
            out.knownSame += agrees ? 1 : 0;
            out.knownSameMerged += agreesMerged ? 1 : 0;
        }
        if (!agrees && out.examples.size() < 30)
            out.examples.push_back("{\"word\":" + jsonText(words[i]) + ",\"ours\":" + jsonText(ours) +
                                   ",\"espeak\":" + jsonText(theirs[i]) + ",\"ours_classes\":" + jsonText(broadClasses(ours)) +
                                   ",\"espeak_classes\":" + jsonText(broadClasses(theirs[i])) + "}");
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const bool listMissing = argc > 1 && std::string_view(argv[1]) == "--missing";
    const LuxTtsG2p g2p;
    WordCounts counts, licences;
    const auto files = corpusFiles();
    for (const auto& file : files) {
        const std::string text = readPlainOrGzip(file.path);
        readWords(text, counts);
        if (file.licence) readWords(text, licences);
    }
    const Share all = share(g2p, counts), licence = share(g2p, licences);
    std::printf("{\"what\":\"LuxTTS lexicon coverage of the distinct words of the licence and README corpus\",\"value\":%.2f,"
                "\"unit\":\"%%\",\"goal\":95,\"words\":%zu,\"known\":%zu,\"by_row\":%zu,\"by_stem\":%zu,\"by_parts\":%zu,"
                "\"written_only_in_capitals\":%zu,\"files\":%zu,\"rows\":%zu}\n",
                all.percent(), all.words, all.found, all.by[static_cast<std::size_t>(Found::row)],
                all.by[static_cast<std::size_t>(Found::stem)], all.by[static_cast<std::size_t>(Found::parts)], all.foundButSpelled,
                files.size(), g2p.entries().size());
    std::printf("{\"what\":\"LuxTTS lexicon coverage of the distinct words of the licence texts alone\",\"value\":%.2f,"
                "\"unit\":\"%%\",\"words\":%zu,\"known\":%zu}\n",
                licence.percent(), licence.words, licence.found);
    std::printf("{\"what\":\"LuxTTS lexicon coverage of the word occurrences of the same corpus\",\"value\":%.2f,\"unit\":\"%%\","
                "\"tokens\":%ld}\n",
                100.0 * static_cast<double>(all.foundTokens) / static_cast<double>(std::max(all.tokens, 1L)), all.tokens);
    std::string notWords;
    for (std::size_t i = 0; i < notWordNames.size(); ++i)
        notWords += ",\"" + std::string(notWordNames[i]) + "\":" + std::to_string(counts.notWords[i]);
    std::printf("{\"what\":\"chunks of the corpus that hold letters but are not words, by kind\"%s}\n", notWords.c_str());

    const auto frequent = mostFrequent(counts);
    if (listMissing)
        for (const auto& [word, entry] : frequent) {
            if (find(g2p, word, *entry) != Found::no) continue;
            std::string forms;
            for (const auto& [form, count] : entry->forms)
                forms += (forms.empty() ? "" : ",") + jsonText(form) + ":" + std::to_string(count);
            std::printf("{\"missing\":%s,\"count\":%ld,\"forms\":{%s}}\n", jsonText(word).c_str(), entry->count, forms.c_str());
        }
    const Agreement corpus = agreement(g2p, frequent), licenceTexts = agreement(g2p, mostFrequent(licences));
    if (!corpus.ran || !licenceTexts.ran) {
        std::printf("{\"what\":\"espeak-ng comparison skipped: espeak-ng did not give one line per word\"}\n");
        return 0;
    }
    corpus.print("most frequent words of the licence and README corpus");
    licenceTexts.print("most frequent words of the licence texts alone");
    for (const auto& line : corpus.examples) std::printf("%s\n", line.c_str());
    return 0;
}
