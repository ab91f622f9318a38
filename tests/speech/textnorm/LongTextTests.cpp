#include "speech/textnorm/Languages.h"
#include "speech/textnorm/Pieces.h"
#include "speech/textnorm/Driver.h"
#include "tests/speech/textnorm/GrammarChecks.h"
#include "tests/speech/textnorm/Normalised.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace textnorm {
namespace {

using namespace textnorm::testing;

// Every good cut point of a document cut: the pieces as short as they can be.
const Cutting kEveryCut{0, 2048};

std::string readWhole(const std::string& lang, const std::string& text) { return *normalizeIn(lang, text, Cutting::never()); }
std::string readCut(const std::string& lang, const std::string& text, const Cutting& cutting = kEveryCut) {
    return *normalizeIn(lang, text, cutting);
}
std::size_t pieceCount(const std::string& lang, const std::string& text, const Cutting& cutting = kEveryCut) {
    return cutIntoPieces(text, cutting, lang == "ja" || lang == "zh").size();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A sentence of each language without any digit, long enough that a cut point after it is
// far from the digits of what stands before it.
struct Filler {
    const char *lang, *sentence;
};
const Filler kFillers[] = {
    {"en", "We met again in the old hall."},
    {"de", "Wir trafen uns wieder in der alten Halle."},
    {"es", "Nos vimos otra vez en la sala vieja."},
    {"fr", "Nous nous sommes revus dans la vieille salle."},
    {"hi", "हम पुराने हॉल में फिर से मिले और देर तक बात की।"},
    {"ja", "私たちは古いホールでまた会って、お茶を飲みながら長い間ゆっくり話した。"},
    {"zh", "我们又在旧礼堂见面了，大家坐下来喝茶，一直谈到很晚才回家。"},
};

std::string filler(const std::string& lang) {
    for (const auto& f : kFillers)
        if (lang == f.lang) return f.sentence;
    return "";
}

// `first` and `second` set among filler sentences on lines and in paragraphs of their own:
// the cut points between the fillers are good ones, and each side of them holds a piece with
// the language's forms and pieces of plain text.
std::string document(const std::string& lang, const std::string& first, const std::string& second) {
    const std::string f = filler(lang);
    const std::string gap = lang == "ja" || lang == "zh" ? "" : " ";
    return f + gap + first + "\n" + f + gap + f + "\n\n" + second + gap + f;
}

// Documents of sentences with forms of every class, each between two filler sentences so that
// the document has cut points, read cut into pieces and whole: the same text comes out.
TEST(LongText, DocumentsCutIntoPiecesReadAsTheWholeDocument) {
    struct Sentences {
        const char* lang;
        std::vector<std::string> sentences;
    };
    const Sentences all[] = {
        {"en",
         {"It cost $5.50 on January 5, 2024 at 9:05 am.", "Call (555) 123-4567 or mail john.doe@example.com by the 21st.",
          "The hall is 2.5 km away and holds 1,200 people.", "The 1990s were good; 3/4 of us agree, -7 disagree.",
          "He said ``hello'' and left ( see the notes ).", "We paid £1,000 for 5kg, 50% more than in 1985!"}},
        {"de",
         {"Am 5. Januar 2024 kostete es 5,50 € bis 14:30 Uhr.", "Ruf 030 12345678 an oder schreib an max@example.com.",
          "Es waren 1.234 Leute und 3,14 km, am 3. Tag 50 %.", "Das war 2:30 p. m. im Jahr 1985."}},
        {"es",
         {"El 5 de enero de 2024 pagamos 5,50 € a las 2:30 p. m.", "Llama al 912 345 678 o escribe a ana@ejemplo.es.",
          "Eran 1.234 personas, el 1.º día, un 50 % más.", "Midió 5 kg y 3/4 de lo previsto."}},
        {"fr",
         {"Le 5 janvier 2024, nous avons payé 1 234 euros.", "Il restait 3,14 pour le 1er mai et le 21e jour.",
          "Le 05/01/2024 il a compté 1 000 000 de grains."}},
        {"hi",
         {"बैठक 15 अगस्त 1947 को 10:30 बजे हुई और ₹1,500 खर्च हुए।", "फ़ोन +91 98765 43210 पर करें या john.doe@example.com पर लिखें।",
          "कीमत Rs. 500 थी और 50% छूट मिली।", "दूरी 2.5 km और वज़न 5kg था।"}},
        {"ja",
         {"会議は2024年1月5日(金)午後3時から開かれた。", "りんごを3個買って、1,500円払った。",
          "次は10:30からで、第1回は令和6年だった。"}},
        {"zh", {"会议于2024年3月3日举行，花了¥5.50。", "大约50%的人来了，距离3公里。", "下次会议10:30开始，第1个议题是3/4的预算。"}},
    };
    for (const auto& l : all) {
        const std::string f = filler(l.lang);
        const bool unspaced = std::string(l.lang) == "ja" || std::string(l.lang) == "zh";
        const std::vector<std::string> gaps =
            unspaced ? std::vector<std::string>{"", "\n", ""} : std::vector<std::string>{" ", "\n", "\n\n"};
        std::string doc = f;
        for (std::size_t i = 0; i < l.sentences.size(); ++i)
            doc += gaps[i % gaps.size()] + l.sentences[i] + gaps[(i + 1) % gaps.size()] + f + gaps[(i + 2) % gaps.size()] + f;
        ASSERT_GE(pieceCount(l.lang, doc), l.sentences.size()) << doc;
        EXPECT_EQ(readCut(l.lang, doc), readWhole(l.lang, doc)) << l.lang << ": " << doc;
    }
    // A document with no form at all comes back byte for byte, cut or not.
    for (const auto& f : kFillers) {
        const std::string plain = document(f.lang, "no number here,", "nor here!");
        EXPECT_EQ(readCut(f.lang, plain), plain);
    }
}

// A text keeps its line breaks, the last one too, in every language (en, de, es, fr and hi made
// them blanks and dropped the last one when the text held a form). A form read across a line
// break takes it in, as it takes a blank.
TEST(LongText, LineBreaksStay) {
    struct Case {
        const char *lang, *written, *spoken;
        const char* spokenBeforeMore = nullptr; // where another copy follows, when not `spoken`
    };
    const Case cases[] = {
        {"en", "It is 5.\nIt is 6.\n", "It is five.\nIt is six.\n"},
        {"en", "\nWe paid\n$5 for\n\n3 cups.\r\n", "\nWe paid\nfive dollars for\n\nthree cups.\r\n"},
        {"en", "We met at 9:05\nam on Friday.\n", "We met at nine oh five a m on Friday.\n"},
        {"de", "Es ist 5.\nEs ist 6.\n", "Es ist fünf.\nEs ist sechs.\n"},
        {"de", "Wir zahlten 5 €\n\nfür 3 Tassen.", "Wir zahlten fünf Euro\n\nfür drei Tassen."},
        {"es", "Son 5.\nSon 6.\n", "Son cinco.\nSon seis.\n"},
        // What stands before the break reads otherwise alone ("5. Januar" without "der"), what
        // follows it reads the same. The point of "p. m." ends the text only after the last copy.
        {"de", "Heute ist der 5. Januar.\n12:15 p. m.\n", "Heute ist der fünfte Januar.\nzwölf Uhr fünfzehn.\n",
         "Heute ist der fünfte Januar.\nzwölf Uhr fünfzehn\n"},
        {"es", "Será el lunes 4/11, no el 5/11.\n2:30 p. m.\n",
         "Será el lunes cuatro de noviembre, no el cinco de noviembre.\ndos y treinta de la tarde.\n",
         "Será el lunes cuatro de noviembre, no el cinco de noviembre.\ndos y treinta de la tarde\n"},
        {"fr", "Il a 5 ans.\nElle a 6 ans.\n", "Il a cinq ans.\nElle a six ans.\n"},
        {"hi", "यह 5 है।\nवह 6 है।\n", "यह पाँच है।\nवह छह है।\n"},
        {"ja", "りんごは3個。\nみかんは5個。\n", "りんごは三個。\nみかんは五個。\n"},
        {"zh", "我有3个。\n他有5个。\n", "我有三个。\n他有五个。\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalised(c.written, c.lang), c.spoken) << c.lang << ": " << c.written;
        // Long enough to be cut into pieces at its line breaks.
        std::string written, spoken;
        for (int i = 0; i < 40; ++i) {
            written += c.written;
            spoken += i + 1 < 40 && c.spokenBeforeMore ? c.spokenBeforeMore : c.spoken;
        }
        EXPECT_EQ(readCut(c.lang, written), spoken) << c.lang << ": " << c.written;
    }
}

// The cut points keep away from digits because forms with white space inside reach across
// them: read cut there, the documents below would be read otherwise.
TEST(LongText, CutPointsKeepAwayFromTheDigitsOfFormsThatReachAcross) {
    struct Document {
        const char *lang, *text;
    };
    const Document documents[] = {
        {"en", "We met at 9:05\nam on Friday."},
        {"en", "It was Jan. 5, 2024."},
        {"de", "Er kam am 5. Januar 2024 an."},
        {"de", "Am 3. Tag kam er."},
        {"hi", "Rs. 500 दिए।"},
    };
    const Cutting withoutReach{0, 2048, 0};
    for (const auto& d : documents) {
        ASSERT_GT(pieceCount(d.lang, d.text, withoutReach), 1u) << d.text;
        EXPECT_NE(readCut(d.lang, d.text, withoutReach), readWhole(d.lang, d.text)) << d.text;
        EXPECT_EQ(pieceCount(d.lang, d.text), 1u) << d.text;
    }
}

// Runs `read` in a child process, its address space capped `capMiB` above what the process
// holds now (not under the sanitizers, which reserve more address space than any cap), and
// tells how the child ended: "ok", "failed" (read returned false) or the signal that ended it.
std::string inChildProcess(long capMiB, const std::function<bool()>& read) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!kSanitized) {
            std::ifstream status("/proc/self/status");
            long heldKiB = 0;
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmSize:", 0) == 0) heldKiB = std::stol(line.substr(7));
            const rlim_t cap = (rlim_t(heldKiB) << 10) + (rlim_t(capMiB) << 20);
            const rlimit limit{cap, cap};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::_exit(read() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed";
}

// A long line of prose, and long runs of one kind of character, read in bounded memory: before,
// the composed machine of the whole line took thousands of bytes a byte, and the process ended
// when the allocation failed.
TEST(LongText, LongLinesReadWithinBoundedMemory) {
    const std::size_t scale = kSanitized ? 16 : 1;
    const std::string sentence = "We paid $5.50 for 3 coffees on January 5, 2024 at 9:05 am, and the meeting ran 45 minutes. ";
    EXPECT_EQ(inChildProcess(1024,
                             [&] {
                                 std::string line, expected;
                                 const std::string alone = normalised(sentence, "en");
                                 while (line.size() < 384 * 1024 / scale) {
                                     line += sentence;
                                     expected += (expected.empty() ? "" : " ") + alone;
                                 }
                                 // Every sentence of the line reads as the sentence alone.
                                 return normalised(line, "en") == expected;
                             }),
              "ok");
    // Runs of letters, digits, blanks and Han characters a quarter of a megabyte each, on one
    // line. Text without a form comes back byte for byte; a run of digits longer than any
    // number stays as written.
    const std::size_t run = 256 * 1024 / scale;
    for (const char* lang : {"en", "zh"}) {
        EXPECT_EQ(inChildProcess(1024,
                                 [&] {
                                     std::string han;
                                     while (han.size() < run) han += "会";
                                     const std::string plain =
                                         "Start " + std::string(run, 'x') + std::string(run, ' ') + han + " end.";
                                     const std::string digits = "Count " + std::string(run, '7') + " end.";
                                     const std::string spoken = normalised(digits, lang);
                                     return normalised(plain, lang) == plain && spoken.compare(0, 1006, digits, 0, 1006) == 0;
                                 }),
                  "ok")
            << lang;
    }
}

// What the tests of the program read, by language (each text once).
std::map<std::string, std::vector<ReadText>> textsReadSoFar() {
    std::map<std::string, std::vector<ReadText>> read;
    {
        auto& texts = readTexts();
        const std::lock_guard<std::mutex> hold(texts.lock);
        read = texts.byLanguage;
    }
    for (auto& [lang, all] : read) {
        std::set<std::string> seen;
        all.erase(std::remove_if(all.begin(), all.end(), [&](const ReadText& t) { return !seen.insert(t.text).second; }), all.end());
    }
    return read;
}

// Once the tests of the program have run, every text they read (a spread of them, short ones)
// is read again inside a document cut into pieces and compared with the document read whole:
// wherever the normaliser cuts, the result is the whole text's.
class TextsReadInCutDocuments : public ::testing::Environment {
public:
    void TearDown() override {
        const std::size_t perLanguage = kSanitized ? 6 : 32;
        for (const auto& [lang, all] : textsReadSoFar()) {
            std::vector<std::string> texts;
            for (const auto& t : all)
                if (t.text.size() <= 300) texts.push_back(t.text);
            if (texts.empty() || filler(lang).empty()) continue;
            const std::size_t step = std::max<std::size_t>(1, texts.size() / perLanguage);
            for (std::size_t i = 0; i < texts.size(); i += step) {
                const std::string doc = document(lang, texts[i], texts[(i + step) % texts.size()]);
                const std::string cut = readCut(lang, doc), whole = readWhole(lang, doc);
                if (cut != whole) ADD_FAILURE() << lang << ": " << doc << "\n  cut:   " << cut << "\n  whole: " << whole;
            }
        }
    }
};

::testing::Environment* const kTextsReadInCutDocuments = ::testing::AddGlobalTestEnvironment(new TextsReadInCutDocuments);

// The sentences the tests read: each text the tests read that ends with a sentence mark (closing
// quotes and brackets after it allowed) once the white space around it is left out, with its
// reading alone.
struct Sentence {
    std::string text, alone;
    bool readsNothing = false; // comes back as written alone
    bool startsLowerCase = false, endsWithPoint = false;
    bool endsWithNumberAndPoint = false;
    // A reading takes its last point in with an abbreviation ("2:30 p. m."): the point ends the
    // sentence only where nothing follows it.
    bool endsWithTakenPoint = false;
    std::string firstWord; // its letters up to the first other character
};

// Whether German reads a number and its point before `word` as an ordinal of the same phrase
// ("3. Wort" the third word, "5. Platz"), as the grammar reads it: a sentence that starts with
// such a noun after one that ends with a number and its point makes another text of the two.
bool ordinalGoesBefore(const std::string& word) {
    static std::map<std::string, bool> known;
    const auto [it, added] = known.try_emplace(word, false);
    if (added && !word.empty()) it->second = normalizeIn("de", "Er wurde 3. " + word, Cutting{})->find("dritte") != std::string::npos;
    return it->second;
}

std::vector<Sentence> sentencesRead(const std::string& lang, const std::vector<ReadText>& read) {
    std::vector<Sentence> sentences;
    std::set<std::string> seen;
    for (const auto& t : read) {
        if (t.said == "<null>") continue;
        std::u32string text = toU32(t.text);
        while (!text.empty() && isWhiteSpace(text.back())) text.pop_back();
        std::size_t start = 0;
        while (start < text.size() && isWhiteSpace(text[start])) ++start;
        text.erase(0, start);
        std::size_t end = text.size();
        const std::u32string closers = U"\"')]\u00BB\u2019\u201D\u300D\u300F\uFF09";
        while (end > 0 && closers.find(text[end - 1]) != std::u32string::npos) --end;
        const std::u32string marks = U".!?\u2026\u0964\u0965\u3002\uFF01\uFF1F";
        if (end == 0 || marks.find(text[end - 1]) == std::u32string::npos) continue;
        Sentence s;
        s.text = toUtf8(text);
        if (!seen.insert(s.text).second) continue;
        s.alone = *normalizeIn(lang, s.text, Cutting{});
        // A sentence without any form comes back as written; in a text that holds one it is
        // tidied as that text is (a pair of backquotes becomes a double quote, a blank before a
        // closing mark goes), and so it reads there as it does after a line with a form.
        s.readsNothing = s.alone == s.text;
        if (s.readsNothing) {
            const std::string afterForm = *normalizeIn(lang, "1!\n" + s.text, Cutting{});
            s.alone = afterForm.substr(afterForm.find('\n') + 1);
        }
        s.startsLowerCase = u_islower(UChar32(text.front()));
        s.endsWithPoint = text[end - 1] == U'.';
        s.endsWithNumberAndPoint = s.endsWithPoint && end > 1 && text[end - 2] >= U'0' && text[end - 2] <= U'9';
        if (s.endsWithPoint && !s.readsNothing) {
            const std::string followed = *normalizeIn(lang, s.text + "\n1!", Cutting{});
            s.endsWithTakenPoint = followed.substr(0, followed.rfind('\n')) != s.alone;
        }
        std::size_t letters = 0;
        while (letters < text.size() && u_isalpha(UChar32(text[letters]))) ++letters;
        s.firstWord = toUtf8(text.substr(0, letters));
        sentences.push_back(std::move(s));
    }
    return sentences;
}

// Runs of blanks and tabs as one blank: a text without any form comes back as written, and
// among others its blanks are tidied.
std::string oneBlankPerRun(const std::string& s) {
    std::string out;
    for (char c : s) {
        const bool blank = c == ' ' || c == '\t';
        if (blank && !out.empty() && out.back() == ' ') continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// Which of the sentences read inside a document (`got`, whose sentences alone read `alone`, with
// `separator` between them and a line break after the last) read otherwise there, in their words,
// marks or the white space after them; with, for each, the document's reading from its place on.
struct Differing {
    std::vector<std::size_t> sentences;
    std::vector<std::string> readThere;
};

Differing compareWithAlone(std::vector<std::string> alone, const std::string& separator, std::string got) {
    for (auto& s : alone) s = oneBlankPerRun(s);
    got = oneBlankPerRun(got);
    Differing result;
    std::size_t at = 0;
    for (std::size_t i = 0; i < alone.size(); ++i) {
        const std::string expected = alone[i] + (i + 1 < alone.size() ? separator : "\n");
        if (got.compare(at, expected.size(), expected) == 0) {
            at += expected.size();
            continue;
        }
        result.sentences.push_back(i);
        result.readThere.push_back(got.substr(at, expected.size() + 40));
        // Go on at the next sentence: its reading alone after white space.
        std::size_t next = got.size();
        if (i + 1 < alone.size())
            for (std::size_t from = at; (next = got.find(alone[i + 1], from)) != std::string::npos; from = next + 1)
                if (next > at && (got[next - 1] == ' ' || got[next - 1] == '\n')) break;
        at = next == std::string::npos ? got.size() : next;
    }
    return result;
}

// Once the tests of the program have run, every sentence they read is read again inside
// documents of the sentences shuffled, one after another with a blank between them and then
// with a line break between them, and must read there as it does alone, the white space between
// them kept. A sentence that starts with a lower-case letter after one that ends with a point
// starts a document of its own: the point may then be an abbreviation's ("a.m.") or an
// ordinal's, and the sentence before it reads otherwise, as it should; so does a German
// sentence that starts with a noun ordinals go with after a number and its point. A sentence
// whose last point a reading takes in with an abbreviation ends its document: it keeps that
// point only at the end of the text. The figures are printed
// per language. Under the sanitizers a sample is read, as the number sweeps do.
class SentencesReadAsAlone : public ::testing::Environment {
public:
    void TearDown() override {
        for (const auto& [lang, all] : textsReadSoFar()) {
            std::vector<Sentence> sentences = sentencesRead(lang, all);
            if (sentences.empty()) continue;
            std::shuffle(sentences.begin(), sentences.end(), std::mt19937(2024));
            std::vector<Sentence> read;
            for (std::size_t i = 0; i < sentences.size(); i += kSweepStride) read.push_back(sentences[i]);
            for (const std::string separator : {" ", "\n"}) {
                std::size_t differing = 0;
                // Documents of some kilobytes: long enough to be cut into pieces.
                for (std::size_t first = 0; first < read.size();) {
                    std::string doc = read[first].text;
                    std::vector<std::string> alone{read[first].alone};
                    std::size_t last = first + 1;
                    for (; last < read.size() && doc.size() < 4096; ++last) {
                        if (read[last].startsLowerCase && read[last - 1].endsWithPoint) break;
                        if (read[last - 1].endsWithTakenPoint) break;
                        if (lang == "de" && read[last - 1].endsWithNumberAndPoint && ordinalGoesBefore(read[last].firstWord)) break;
                        doc += separator + read[last].text;
                        alone.push_back(read[last].alone);
                    }
                    doc += "\n";
                    const std::string got = *normalizeIn(lang, doc, Cutting{});
                    // A document of sentences without any form comes back as written.
                    if (std::all_of(read.begin() + std::ptrdiff_t(first), read.begin() + std::ptrdiff_t(last),
                                    [](const Sentence& s) { return s.readsNothing; }))
                        for (std::size_t i = first; i < last; ++i) alone[i - first] = read[i].text;
                    const Differing compared = compareWithAlone(alone, separator, got);
                    differing += compared.sentences.size();
                    for (std::size_t d = 0; d < compared.sentences.size(); ++d) {
                        const std::size_t i = compared.sentences[d];
                        ADD_FAILURE() << lang << ", " << (separator == " " ? "blanks" : "line breaks")
                                      << " between: " << read[first + i].text << "\n    alone:  " << alone[i]
                                      << "\n    inside: " << compared.readThere[d];
                    }
                    first = last;
                }
                std::printf("[ sentences ] %s, %s between: %zu of %zu read otherwise inside a document\n", lang.c_str(),
                            separator == " " ? "blanks" : "line breaks", differing, read.size());
            }
        }
    }
};

::testing::Environment* const kSentencesReadAsAlone = ::testing::AddGlobalTestEnvironment(new SentencesReadAsAlone);

} // namespace
} // namespace textnorm
