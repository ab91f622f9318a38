// How much of real English the LuxTTS lexicon of the resource bundle (beside this program)
// knows, on a corpus nobody here wrote: the licence texts Debian keeps in its
// common-licenses folder and the README files of the installed packages' documentation
// folders (gzip-compressed ones included). It prints, as JSON lines:
// - the share of the corpus's distinct words (lower case) that the converter finds: a row
//   of their own, or a stem row under the plural and possessive endings; and the same share
//   weighted by how often each word occurs;
// - for the 2,000 most frequent words, the share whose default pronunciation has the same phone
//   sequence as espeak-ng's (`espeak-ng -q --ipa -v en-us`) once both are reduced to the
//   broad classes of `broadClasses` below, and the first 30 words that differ, with both
//   transcriptions.
// Words are what the converter's tokenizer takes as one: an ASCII letter followed by
// letters and apostrophes (trailing apostrophes dropped).
#include "speech/TTS/LuxTts/G2p/LuxTtsG2p.h"

#include <unicode/utf8.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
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

std::vector<fs::path> corpusFiles() {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/share/common-licenses", error))
        if (entry.is_regular_file()) files.push_back(entry.path());
    for (const auto& package : fs::directory_iterator("/usr/share/doc", error)) {
        std::error_code inner;
        for (const auto& entry : fs::directory_iterator(package.path(), inner))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("README")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void countWords(const std::string& text, std::unordered_map<std::string, long>& counts) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isAsciiLetter(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && (isAsciiLetter(text[end]) || text[end] == '\'')) ++end;
        std::string word = text.substr(i, end - i);
        while (word.back() == '\'') word.pop_back();
        for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        ++counts[word];
        i = end;
    }
}

// A row of its own, or the row of its stem under the endings the converter derives.
bool known(const LuxTtsG2p& g2p, const std::string& word) {
    if (g2p.lookup(word)) return true;
    for (const std::string ending : {"'s", "s'"})
        if (word.size() > ending.size() && word.ends_with(ending) && g2p.lookup(word.substr(0, word.size() - ending.size())))
            return true;
    return word.size() > 1 && word.back() == 's' && g2p.lookup(word.substr(0, word.size() - 1));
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

// The broad classes both transcriptions are reduced to before they are compared:
//   dropped: stress marks ˈ ˌ, length mark ː, blanks, hyphens, the glottal stop ʔ, and the
//            syllabic and tie marks (U+0329, U+0361) after a syllabic l, n, m becomes əl,
//            ən, əm;
//   r-coloured vowels: ɚ, ɝ and ɜ are ə followed by ɹ, and r is ɹ;
//   reduced vowels: ɐ and ʌ are ə; ᵻ is ɪ;
//   open back vowels: ɑ, ɒ and ɔ are one class, and so is o before ɹ;
//   alveolar stops: t, d and the flap ɾ are one class;
//   letters of the same sound: ɡ is g, ɫ is l, ʍ is w, x is k;
// and then any phone written twice in a row counts once.
std::string broadClasses(const std::string& ipa) {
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
        case U'ᵻ': staged.push_back(U'ɪ'); break;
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

} // namespace

int main() {
    const LuxTtsG2p g2p;
    std::unordered_map<std::string, long> counts, licences;
    const auto files = corpusFiles();
    for (const auto& file : files) {
        const std::string text = readPlainOrGzip(file);
        countWords(text, counts);
        if (file.parent_path() == "/usr/share/common-licenses") countWords(text, licences);
    }
    std::size_t knownLicenceWords = 0;
    for (const auto& [word, count] : licences) knownLicenceWords += known(g2p, word) ? 1 : 0;
    long tokens = 0, knownTokens = 0;
    std::size_t knownWords = 0;
    for (const auto& [word, count] : counts) {
        tokens += count;
        if (known(g2p, word)) {
            ++knownWords;
            knownTokens += count;
        }
    }
    std::printf("{\"what\":\"LuxTTS lexicon coverage of the distinct words of the licence and README corpus\",\"value\":%.2f,"
                "\"unit\":\"%%\",\"goal\":95,\"words\":%zu,\"known\":%zu,\"files\":%zu,\"rows\":%zu}\n",
                100.0 * static_cast<double>(knownWords) / static_cast<double>(counts.size()), counts.size(), knownWords, files.size(),
                g2p.entries().size());
    std::printf("{\"what\":\"LuxTTS lexicon coverage of the distinct words of the licence texts alone\",\"value\":%.2f,"
                "\"unit\":\"%%\",\"words\":%zu,\"known\":%zu}\n",
                100.0 * static_cast<double>(knownLicenceWords) / static_cast<double>(licences.size()), licences.size(),
                knownLicenceWords);
    std::printf("{\"what\":\"LuxTTS lexicon coverage of the word occurrences of the same corpus\",\"value\":%.2f,\"unit\":\"%%\","
                "\"tokens\":%ld}\n",
                100.0 * static_cast<double>(knownTokens) / static_cast<double>(tokens), tokens);

    std::vector<std::pair<std::string, long>> frequent(counts.begin(), counts.end());
    std::sort(frequent.begin(), frequent.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    frequent.resize(std::min<std::size_t>(frequent.size(), 2000));
    std::vector<std::string> words;
    for (const auto& [word, count] : frequent) words.push_back(word);
    const auto theirs = espeakIpa(words);
    if (theirs.empty()) {
        std::printf("{\"what\":\"espeak-ng comparison skipped: espeak-ng did not give one line per word\"}\n");
        return 0;
    }
    // Ours is the word's default pronunciation: its row's `mid`, or what the converter
    // derives for a word without a row (stem plus ending, or its spelling).
    std::size_t same = 0, shown = 0, knownCount = 0, knownSame = 0;
    std::vector<std::string> examples;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const LuxTtsG2p::Row* row = g2p.lookup(words[i]);
        const std::string ours = row ? row->mid : g2p.oovPron(words[i]);
        const bool agrees = broadClasses(ours) == broadClasses(theirs[i]);
        if (known(g2p, words[i])) {
            ++knownCount;
            knownSame += agrees ? 1 : 0;
        }
        if (agrees) {
            ++same;
        } else if (shown < 30) {
            ++shown;
            examples.push_back("{\"word\":" + jsonText(words[i]) + ",\"ours\":" + jsonText(ours) +
                               ",\"espeak\":" + jsonText(theirs[i]) + ",\"ours_classes\":" + jsonText(broadClasses(ours)) +
                               ",\"espeak_classes\":" + jsonText(broadClasses(theirs[i])) + "}");
        }
    }
    std::printf("{\"what\":\"LuxTTS pronunciations equal to espeak-ng's in broad phone classes, most frequent corpus words\","
                "\"value\":%.2f,\"unit\":\"%%\",\"words\":%zu,\"same\":%zu}\n",
                100.0 * static_cast<double>(same) / static_cast<double>(words.size()), words.size(), same);
    std::printf("{\"what\":\"the same among the words the lexicon knows\",\"value\":%.2f,\"unit\":\"%%\",\"words\":%zu,"
                "\"same\":%zu}\n",
                100.0 * static_cast<double>(knownSame) / static_cast<double>(knownCount), knownCount, knownSame);
    for (const auto& line : examples) std::printf("%s\n", line.c_str());
    return 0;
}
