#include "speech/textnorm/Languages.h"
#include "speech/textnorm/Pieces.h"
#include "tests/speech/textnorm/Normalised.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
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

// Once the tests of the program have run, every text they read (a spread of them, short ones)
// is read again inside a document cut into pieces and compared with the document read whole:
// wherever the normaliser cuts, the result is the whole text's.
class TextsReadInCutDocuments : public ::testing::Environment {
public:
    void TearDown() override {
        std::map<std::string, std::vector<std::string>> read;
        {
            auto& texts = readTexts();
            const std::lock_guard<std::mutex> hold(texts.lock);
            read = texts.byLanguage;
        }
        const std::size_t perLanguage = kSanitized ? 6 : 32;
        for (const auto& [lang, all] : read) {
            std::vector<std::string> texts;
            std::set<std::string> seen;
            for (const auto& t : all)
                if (t.size() <= 300 && seen.insert(t).second) texts.push_back(t);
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

} // namespace
} // namespace textnorm
