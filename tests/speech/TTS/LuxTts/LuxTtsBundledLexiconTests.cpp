// The lexicon of the resource bundle, converted at build time from the CMU pronouncing
// dictionary and merged with the authored rows.
#include "speech/TTS/LuxTts/G2p/LuxTtsG2p.h"

#include "tests/speech/TTS/Shared/support/ToolWrittenText.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using kelvane::LuxTtsG2p;
namespace fs = std::filesystem;

namespace {

const LuxTtsG2p& bundled() {
    static const LuxTtsG2p g2p;
    return g2p;
}

std::string authoredFile(const char* name) {
    std::ifstream file(fs::path(tolvek::testing::sourceDir()) / "speech/TTS/LuxTts/G2p/lexicon" / name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const auto at = line.find(separator, from);
        out.push_back(line.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

} // namespace

// Expected values written from the dictionary's entries through the phone table: a stress
// mark before the stressed syllable's onset, the first of several stressed syllables
// primary unless an ending such as "-tion", "-ity" or "-eer" draws it to the last.
TEST(LuxTtsBundledLexicon, SpeaksOrdinaryWordsFromTheDictionary) {
    const struct {
        const char* text;
        const char* ipa;
    } cases[] = {
        // nouns
        {"meeting", "ˈmiːtɪŋ"},
        {"computer", "kəmˈpjuːtɚ"},
        {"budget", "ˈbʌdʒət"},
        {"church", "ˈtʃɜːɹtʃ"},
        {"water", "ˈwɔːtɚ"},
        {"thing", "ˈθɪŋ"},
        {"measure", "ˈmɛʒɚ"},
        {"information", "ˌɪnfɚˈmeɪʃən"},
        {"university", "ˌjuːnəˈvɜːɹsəti"},
        {"engineer", "ˌɛndʒəˈnɪɹ"},
        {"microphone", "ˈmaɪkɹəˌfoʊn"},
        {"spreadsheet", "ˈspɹɛdˌʃiːt"},
        {"world", "ˈwɜːɹld"},
        {"tomorrow", "təˈmɑːˌɹoʊ"},
        {"yesterday", "ˈjɛstɚˌdeɪ"},
        // verbs
        {"decide", "dɪˈsaɪd"},
        {"decided", "dɪˈsaɪdɪd"},
        {"running", "ˈɹʌnɪŋ"},
        {"walked", "ˈwɔːkt"},
        {"starts", "ˈstɑːɹts"},
        {"judge", "ˈdʒʌdʒ"},
        // adjectives
        {"happy", "ˈhæpi"},
        {"beautiful", "ˈbjuːtəfəl"},
        {"green", "ˈɡɹiːn"},
        {"important", "ɪmˈpɔːɹtənt"},
        {"usual", "ˈjuːʒəwəl"},
        // names
        {"Boston", "ˈbɑːstən"},
        {"Jennifer", "ˈdʒɛnəfɚ"},
        {"Michael", "ˈmaɪkəl"},
        {"Chicago", "ʃəˈkɑːˌɡoʊ"},
        {"London", "ˈlʌndən"},
        // apostrophes restored to the dictionary's spellings "oclock", "itll", "youd", "hed"
        {"o'clock", "əˈklɑːk"},
        {"it'll", "ˈɪtəl"},
        {"you\u2019d", "ˈjuːd"},
        {"he'd", "ˈhiːd"},
        // words written with marks, composed or not, as the dictionary spells them plain
        {"café", "kəˈfeɪ"},
        {"cafe\u0301", "kəˈfeɪ"},
        {"naïve", "ˈnaɪˌiːv"},
        {"fiancé", "fiˈɑːnˌseɪ"},
        {"Zoë", "ˈzoʊi"},
        {"façade", "fəˈsɑːd"},
        {"über", "ˈjuːbɚ"},
        {"co\u00ADoperate", "koʊˈɑːpɚˌeɪt"},
        // plurals the dictionary lacks, through the stem rules
        {"downloads", "ˈdaʊnˌloʊdz"},
        {"templates", "ˈtɛmpləts"},
        {"mailboxes", "ˈmeɪlˌbɑːksɪz"},
        // a homograph of the dictionary: noun after "the", verb after "to"
        {"the abuse", "əˈbjuːs"},
        {"to abuse", "əˈbjuːz"},
    };
    for (const auto& c : cases) {
        const std::string spoken = bundled().phonemize(c.text);
        const auto pieces = split(spoken, ' ');
        EXPECT_EQ(pieces.back(), c.ipa) << c.text << " gave " << spoken;
    }
    // Content words are words, not letter names.
    EXPECT_EQ(bundled().phonemize("The meeting starts tomorrow."), "ðə ˈmiːtɪŋ ˈstɑːɹts təˈmɑːˌɹoʊ.");
}

// Festival's edition of the dictionary lacks these everyday words; the word list brings them
// back through the dictionary's letter trees. The CMU dictionary's own pronunciations of these
// words, through the phone table, are the expected values.
TEST(LuxTtsBundledLexicon, SpeaksTheWordsTheDictionaryLeavesToItsLetterTrees) {
    const struct {
        const char* text;
        const char* ipa;
    } cases[] = {
        {"configure", "kənˈfɪɡjɚ"},       {"compiler", "kəmˈpaɪlɚ"},    {"syntax", "ˈsɪnˌtæks"},
        {"hyphenation", "ˌhaɪfəˈneɪʃən"}, {"maintainer", "meɪnˈteɪnɚ"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(bundled().lookup(c.text), nullptr) << c.text;
        EXPECT_EQ(bundled().lookup(c.text)->mid, c.ipa) << c.text;
    }
    // Plurals of predicted words come from their stems, as for the dictionary's words.
    EXPECT_EQ(bundled().phonemize("Configure the compilers."), "kənˈfɪɡjɚ ðə kəmˈpaɪlɚz.");
}

TEST(LuxTtsBundledLexicon, AuthoredRowsAndHomographsWin) {
    const LuxTtsG2p& g2p = bundled();
    std::size_t authoredRows = 0;
    for (const auto& line : split(authoredFile("luxtts_en_us_lexicon.tsv"), '\n')) {
        if (line.empty()) continue;
        ++authoredRows;
        const auto fields = split(line, '\t');
        const LuxTtsG2p::Row* row = g2p.lookup(fields[0]);
        ASSERT_NE(row, nullptr) << fields[0];
        EXPECT_EQ(row->mid, fields[1]) << fields[0];
        const std::optional<std::string_view> variants[] = {row->final(), row->unstr(), row->vowel(),
                                                            row->pause(), row->start(), row->rvar()};
        for (std::size_t i = 0; i < 6; ++i) {
            const bool present = fields.size() > i + 2 && !fields[i + 2].empty();
            EXPECT_EQ(variants[i], present ? std::optional<std::string_view>(fields[i + 2]) : std::nullopt) << line;
        }
    }
    // The dictionary adds rows: the authored file is a small part of the lexicon.
    EXPECT_GT(g2p.entries().size(), 100 * authoredRows);

    const auto aux = nlohmann::json::parse(authoredFile("luxtts_en_us_g2p_aux.json"));
    for (const auto& [word, keys] : aux["homographs"].items()) {
        ASSERT_TRUE(g2p.homographs().count(word)) << word;
        EXPECT_EQ(nlohmann::json(g2p.homographs().at(word)), keys) << word;
    }
    // Words the authored rows cover take no homograph of the dictionary ("a" has one there).
    EXPECT_FALSE(g2p.homographs().count("a"));
    EXPECT_EQ(g2p.phrases().size(), aux["phrases"].size());
    EXPECT_EQ(g2p.letters().size(), aux["letters"].size());
}

// Words in capitals as an English speaker says them: abbreviations letter by letter, the
// ones said as words ("NASA", "JPEG") as words, and shouted ordinary words as the words they
// are. The spelled values are the letter names with a secondary stress on each and the
// primary on the last; the read ones are the lexicon's words.
TEST(LuxTtsBundledLexicon, ReadsCapitalsAsWordsOrLettersAsSpeakersDo) {
    const struct {
        const char* text;
        const char* ipa;
    } cases[] = {
        // spelled
        {"FBI", "ˌɛfbˌiːˈaɪ"},
        {"HTML", "ˌeɪtʃtˌiːˌɛmˈɛl"},
        {"USB", "jˌuːˌɛsbˈiː"},
        {"CIA", "sˌiːˌaɪˈeɪ"},
        {"USA", "jˌuːˌɛsˈeɪ"},
        {"IBM", "ˌaɪbˌiːˈɛm"},
        {"API", "ˌeɪpˌiːˈaɪ"},
        {"URL", "jˌuːˌɑːɹˈɛl"},
        {"PDF", "pˌiːdˌiːˈɛf"},
        {"CPU", "sˌiːpˌiːjˈuː"},
        {"GPU", "dʒˌiːpˌiːjˈuː"},
        {"XML", "ˌɛksˌɛmˈɛl"},
        {"HTTP", "ˌeɪtʃtˌiːtˌiːpˈiː"},
        {"BBC", "bˌiːbˌiːsˈiː"},
        {"DVD", "dˌiːvˌiːdˈiː"},
        {"ATM", "ˌeɪtˌiːˈɛm"},
        {"CEO", "sˌiːˌiːˈoʊ"},
        {"UCLA", "jˌuːsˌiːˌɛlˈeɪ"},
        {"NFL", "ˌɛnˌɛfˈɛl"},
        {"BMW", "bˌiːˌɛmdˈʌbəljuː"},
        // read as words
        {"NASA", "ˈnæsə"},
        {"NATO", "ˈneɪtoʊ"},
        {"JPEG", "ˈdʒeɪpɛɡ"},
        {"GIF", "ˈɡɪf"},
        {"COVID", "ˈkoʊvɪd"},
        {"UNICEF", "ˈjuːnəˌsɛf"},
        {"AIDS", "ˈeɪdz"},
        {"JSON", "ˈdʒeɪsən"},
        {"OPEC", "ˈoʊˌpɛk"},
        {"FIFA", "ˈfiːfə"},
        {"IKEA", "ˈaɪˌkiːə"},
        {"UNIX", "ˈjuːnɪks"},
        {"LASER", "ˈleɪzɚ"},
        {"RADAR", "ˈɹeɪˌdɑːɹ"},
        {"SCUBA", "ˈskuːbə"},
        {"NASDAQ", "ˈnæzdæk"},
        {"UNESCO", "juːˈnɛˌskoʊ"},
        {"NAFTA", "ˈnæftə"},
        {"RAM", "ˈɹæm"},
        {"PIN", "ˈpɪn"},
        // words of the dictionary that the word list lacks
        {"MIDI", "ˈmiːdi"},
        {"CERN", "ˈsɜːɹn"},
        {"SMITH", "ˈsmɪθ"},
        // "us" is a word, but "US" in capitals the country
        {"US", "jˌuːˈɛs"},
    };
    for (const auto& c : cases) EXPECT_EQ(bundled().phonemize(c.text), c.ipa) << c.text;
    // Licences shout whole sentences; a plural comes through its stem.
    EXPECT_EQ(bundled().phonemize("THE SOFTWARE IS PROVIDED WITHOUT WARRANTY OF ANY KIND."),
              "ðə ˈsɔːfˌtwɛɹ ɪz pɹəˈvaɪdəd wɪðˈaʊt ˈwɔːɹənti ʌv ˈɛni ˈkaɪnd.");
    EXPECT_EQ(bundled().phonemize("WARNINGS"), "ˈwɔːɹnɪŋz");
}

// Words of the word list that begin with letters the dictionary's own words begin with are
// read, even where the letter trees sound those letters wrongly ("sch" of "schema", the "m"
// of "mnemonic"); letters that begin no word of the dictionary mark an abbreviation, which
// stays spelled. The read values are the trees' phones through the phone table, the onset
// mended to the dictionary's ("s k" as in "school", "n" for "mn").
TEST(LuxTtsBundledLexicon, ReadsWordsThatBeginAsTheDictionarysWordsBegin) {
    const struct {
        const char* text;
        const char* ipa;
    } cases[] = {
        {"schema", "ˈskiːmɑː"},       {"schwa", "ˈʃwʌ"},
        {"schmooze", "ˈʃmuːz"},       {"mnemonic", "ˌnɛˈmɑːnɪk"},
        {"schoolbook", "ˈskuːlˌbʊk"}, {"scheduler", "ˈskɛdʒuːlɚ"},
        {"zwieback", "ˈzwiːˌbæk"},    {"dpi", "dˌiːpˌiːˈaɪ"},
        {"btu", "bˌiːtˌiːjˈuː"},      {"xterm", "ˌɛkstˌiːˌiːˌɑːɹˈɛm"},
    };
    for (const auto& c : cases) EXPECT_EQ(bundled().phonemize(c.text), c.ipa) << c.text;
}

// Homographs chosen by the words before them (the "verb", "noun" and "past" windows), by
// the phrases they stand in, or by the row where no window is open. Each case names the
// homograph and how it sounds in that sentence.
TEST(LuxTtsBundledLexicon, SaysToolWrittenTextAsItsPlainForm) {
    const LuxTtsG2p& g = bundled();
    for (const auto& t : kelvane::testing::toolWrittenTexts()) EXPECT_EQ(g.phonemize(t.written), g.phonemize(t.plain)) << t.source;
    struct Case {
        const char* text;
        const char* plain;
    };
    for (const Case& c : {
             // a word broken between its syllables at a line end is the word, not two spelled pieces
             Case{"recog-\nnition", "recognition"},
             Case{"infor-\r\nmation", "information"},
             Case{"docu-\nment", "document"},
             // a compound of words broken at its hyphen is the compound
             Case{"well-\nknown", "well-known"},
             Case{"e-\nmail", "e-mail"},
             // fraction characters are said as the fractions typed with digits
             Case{"\u00BD cup", "1/2 cup"},
             Case{"1\u00BD cups", "1 and 1/2 cups"},
         })
        EXPECT_EQ(g.phonemize(c.text), g.phonemize(c.plain)) << c.text;
    // A compound whose pieces are words says its pieces, never the word of its letters.
    EXPECT_EQ(g.phonemize("re-sign"), g.phonemize("re") + "\u02C8sa\u026An");
}

TEST(LuxTtsBundledLexicon, ReadsHomographsAsTheSentenceMeansThem) {
    const struct {
        const char* sentence;
        const char* word;
        const char* ipa;
    } cases[] = {
        {"please close the door", "close", "ˈkloʊz"},
        {"full of lead", "lead", "lˈɛd"},
        {"a tear in the paper", "tear", "tˈɛɹ"},
        {"a minute detail", "minute", "maɪnˈuːt"},
        {"a bass player", "bass", "ˈbeɪs"},
        {"the does and the stags", "does", "dˈoʊz"},
        {"the wound", "wound", "wˈuːnd"},
        {"broadcast live", "live", "lˈaɪv"},
        {"The concert was broadcast live.", "live", "lˈaɪv"},
        {"She has read the report.", "read", "ɹˈɛd"},
        {"The letter was read aloud.", "read", "ɹˈɛd"},
        {"I like to read.", "read", "ɹˈiːd"},
        {"Please read the manual.", "read", "ɹˈiːd"},
        {"Can you read this?", "read", "ɹˈiːd"},
        {"We live in Boston.", "live", "lˈɪv"},
        {"The show is live tonight.", "live", "lˈaɪv"},
        {"They want to live here.", "live", "lˈɪv"},
        {"The site goes live on Monday.", "live", "lˈaɪv"},
        {"The path will lead you home.", "lead", "lˈiːd"},
        {"He took the lead.", "lead", "lˈiːd"},
        {"The pipes are made of lead.", "lead", "lˈɛd"},
        {"The shop is close to the station.", "close", "ˈkloʊs"},
        {"Do not close the window.", "close", "ˈkloʊz"},
        {"It was a close call.", "close", "ˈkloʊs"},
        {"Try not to tear the page.", "tear", "ˈtɛɹ"},
        {"It is just wear and tear.", "tear", "tˈɛɹ"},
        {"Wait a minute.", "minute", "mˈɪnɪt"},
        {"The changes were minute.", "minute", "maɪnˈuːt"},
        {"We caught a sea bass.", "bass", "bˈæs"},
        {"He does his best.", "does", "dˈʌz"},
        {"Things wound up late.", "wound", "wˈaʊnd"},
        {"The wind is strong.", "wind", "ˈwɪnd"},
        {"You need to wind the watch.", "wind", "ˈwaɪnd"},
        {"They will record the meeting.", "record", "ɹᵻkˈoːɹd"},
        {"He broke the record.", "record", "ɹˈɛkɚd"},
        {"She will present the results.", "present", "pɹɪzˈɛnt"},
        {"Everyone was present.", "present", "pɹˈɛzənt"},
        {"I object to that.", "object", "əbˈdʒɛkt"},
        {"The object is red.", "object", "ˈɑːbdʒɛkt"},
        {"We use the tool daily.", "use", "ˈjuːz"},
        {"That is an invalid value.", "invalid", "ɪnˈvælɪd"},
        {"He lives in Paris.", "lives", "ˈlɪvz"},
        {"Many lives were lost.", "lives", "ˈlaɪvz"},
        {"The lead singer left.", "lead", "lˈiːd"},
        // Verb and noun by the words before: subjects, "to", determiners and numbers.
        {"They sow seeds.", "sow", "sˈoʊ"},
        {"We sow in the spring.", "sow", "sˈoʊ"},
        {"They will sow the field.", "sow", "sˈoʊ"},
        {"Sow the seeds early.", "sow", "sˈoʊ"},
        {"The sow fed her piglets.", "sow", "sˈaʊ"},
        {"She tied a bow in her hair.", "bow", "bˈoʊ"},
        {"He shot an arrow from his bow.", "bow", "bˈoʊ"},
        {"They bow to the king.", "bow", "bˈaʊ"},
        {"Two does grazed in the field.", "does", "dˈoʊz"},
        {"Three does stood by the stream.", "does", "dˈoʊz"},
        {"One does what one can.", "does", "dˈʌz"},
        {"Two live bands played.", "live", "lˈaɪv"},
        // Forms in "s" take their stem's verb or noun with the ending.
        {"The sows slept in the barn.", "sows", "sˈaʊz"},
        {"Ten sows and a boar.", "sows", "sˈaʊz"},
        {"The bows on the presents were red.", "bows", "bˈoʊz"},
        {"Five bows were tied on the gift.", "bows", "bˈoʊz"},
        {"He bows to the queen.", "bows", "bˈaʊz"},
        {"She winds the clock every night.", "winds", "ˈwaɪndz"},
        {"He frequents the bar.", "frequents", "fɹɪˈkwɛnts"},
        {"She moderates the debate.", "moderates", "ˈmɑːdɚeɪts"},
        {"She approximates the curve.", "approximates", "əˈpɹɑːksəmeɪts"},
        {"The winds are strong.", "winds", "ˈwɪndz"},
        // Forms of their own win over the stem's.
        {"He records every call.", "records", "ɹəˈkɔːɹdz"},
        {"He objects to the plan.", "objects", "əbˈdʒɛkts"},
        // Tense: "dove" the past of "dive" after a subject or before where the dive goes.
        {"The diver dove into the sea.", "dove", "dˈoʊv"},
        {"They dove into the pool.", "dove", "dˈoʊv"},
        {"I dove for the ball.", "dove", "dˈoʊv"},
        {"The dolphins dove under the boat.", "dove", "dˈoʊv"},
        {"She dove in.", "dove", "dˈoʊv"},
        {"A white dove sat on the roof.", "dove", "ˈdʌv"},
        {"A dove in the garden.", "dove", "ˈdʌv"},
        // Tense of a verb in "-ed" after "has" or "was"; the adjective after a determiner.
        {"The wine has aged well.", "aged", "ˈeɪdʒd"},
        {"She has blessed the bread.", "blessed", "ˈblɛst"},
        {"An aged man sat down.", "aged", "ˈeɪdʒɪd"},
        // Sense by the words around: the quarrel, the bending.
        {"We had a row about money.", "row", "ɹˈaʊ"},
        {"They had a row over the bill.", "row", "ɹˈaʊ"},
        {"There was a blazing row in the office.", "row", "ɹˈaʊ"},
        {"A row broke out between the neighbours.", "row", "ɹˈaʊ"},
        {"She sat in the front row.", "row", "ˈɹoʊ"},
        {"They row across the lake.", "row", "ˈɹoʊ"},
        {"The actors took a bow.", "bow", "bˈaʊ"},
        {"The bow of the ship cut the waves.", "bow", "bˈaʊ"},
    };
    const auto words = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::string word : split(text, ' ')) {
            while (!word.empty() && std::string_view(".,?!;:").find(word.back()) != std::string_view::npos) word.pop_back();
            for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.push_back(word);
        }
        return out;
    };
    for (const auto& c : cases) {
        const std::string spoken = bundled().phonemize(c.sentence);
        const auto written = words(c.sentence);
        const auto said = split(spoken, ' ');
        ASSERT_EQ(said.size(), written.size()) << c.sentence << " gave " << spoken;
        const auto at = std::find(written.begin(), written.end(), c.word) - written.begin();
        std::string ipa = said[static_cast<std::size_t>(at)];
        while (!ipa.empty() && std::string_view(".,?!;:").find(ipa.back()) != std::string_view::npos) ipa.pop_back();
        EXPECT_EQ(ipa, c.ipa) << c.sentence << " gave " << spoken;
    }
}
