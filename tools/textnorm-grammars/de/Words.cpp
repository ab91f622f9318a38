// The words around a number that decide how it reads: a capitalised word is a noun unless it is
// one of the words that begin sentences ("Dann", "Ohne", "Die"), so "3." before "Platz" is an
// ordinal and before "Dann" the number that ends a sentence, and "1" before "Katze" is "eine".
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {
namespace {

using fst::StdArc;

const std::vector<std::string> kSmallBeyondAscii = {"ä", "ö", "ü", "ß", "à", "á", "â", "è", "é",
                                                    "ê", "ë", "î", "ï", "ô", "û", "ç", "ñ"};
const std::vector<std::string> kCapitalsBeyondAscii = {"Ä", "Ö", "Ü", "À", "Á", "Â", "È", "É", "Ê", "Î", "Ô", "Û", "Ç", "Ñ"};

Fst anyOfWords(const std::vector<std::string>& words) {
    std::vector<Fst> forms;
    for (const auto& w : words) forms.push_back(accept(w));
    return alt(std::move(forms));
}

// The letters that start a word written small, and the capitals.
Fst smallLetter() { return alt({anyOf("abcdefghijklmnopqrstuvwxyz"), anyOfWords(kSmallBeyondAscii)}); }
Fst capitalLetter() { return alt({anyOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), anyOfWords(kCapitalsBeyondAscii)}); }

// What may follow a word's letters up to white space: nothing, or a digit or a mark and anything
// after it ("Dann," "Platz:").
Fst wordTail() {
    const Fst nonWhite = alt({wordChar(), joiningMark(), otherMark()});
    return opt(seq({alt({digit(), joiningMark(), otherMark()}), star(nonWhite)}));
}

// The letters of a word that starts with a capital and goes on with a small letter ("Katze",
// not "EUR"), that are none of `excluded`.
Fst capitalisedBut(const std::vector<std::string>& excluded) {
    Fst words = compact(seq({capitalLetter(), smallLetter(), star(letterChar())}));
    // The words left out as the difference needs them: deterministic, without empty moves.
    Fst listed = anyOfWords(excluded);
    fst::RmEpsilon(&listed);
    Fst out;
    fst::Determinize(listed, &out);
    fst::Minimize(&out);
    fst::ArcSort(&words, fst::OLabelCompare<StdArc>());
    fst::ArcSort(&out, fst::ILabelCompare<StdArc>());
    Fst difference;
    fst::Difference(words, out, &difference);
    return compact(difference);
}

// Nouns that follow an ordinal more than others do, beside the counted nouns and the months.
const std::vector<std::string> kOrdinalNouns = {
    "Platz",      "Rang",       "Stock",        "Etage",    "Obergeschoss", "Liga",      "Bundesliga",   "Jahrtausend",
    "Geburtstag", "Jahrestag",  "Hochzeitstag", "Todestag", "Spieltag",     "Advent",    "Auflage",      "Ausgabe",
    "Band",       "Akt",        "Lauf",         "Quartal",  "Halbjahr",     "Schuljahr", "Lebensjahr",   "Weltkrieg",
    "Sinfonie",   "Symphonie",  "Episode",      "Strophe",  "Vers",         "Paragraph", "Paragraf",     "Grades",
    "Ordnung",    "Generation", "Potenz",       "Wurzel",   "Hälfte",       "Halbzeit",  "Welle",        "Instanz",
    "Lesung",     "Wahlgang",   "Durchgang",    "Gang",     "Ebene",        "Stufe",     "Phase",        "Kreuzzug",
    "Parteitag",  "FC",         "Januar",       "Februar",  "März",         "April",     "Mai",          "Juni",
    "Juli",       "August",     "September",    "Oktober",  "November",     "Dezember",  "Jahrhunderts", "Jahrhunderten"};

} // namespace

const std::vector<std::string>& sentenceStarters() {
    static const std::vector<std::string> words = {
        // articles and pronouns
        "Der", "Die", "Das", "Den", "Dem", "Des", "Ein", "Eine", "Einen", "Einem", "Einer", "Eines", "Kein", "Keine", "Keinen",
        "Keinem", "Keiner", "Ich", "Du", "Er", "Sie", "Es", "Wir", "Ihr", "Man", "Mich", "Mir", "Dich", "Dir", "Ihn", "Ihm", "Uns",
        "Euch", "Ihnen", "Sich", "Jemand", "Niemand", "Nichts", "Etwas", "Alles", "Alle", "Viele", "Wenige", "Einige", "Manche",
        "Beide", "Andere", "Jeder", "Jede", "Jedes", "Jeden", "Jedem", "Dieser", "Diese", "Dieses", "Diesen", "Diesem", "Jener",
        "Jene", "Solche", "Mein", "Meine", "Meinen", "Meinem", "Meiner", "Dein", "Deine", "Sein", "Seine", "Seinen", "Seinem",
        "Seiner", "Ihre", "Ihren", "Ihrem", "Ihrer", "Unser", "Unsere", "Unseren", "Unserem", "Euer", "Eure", "Wer", "Was", "Wen",
        "Wem", "Wessen", "Welche", "Welcher", "Welches", "Welchen",
        // prepositions
        "Ab", "An", "Am", "Auf", "Aus", "Außer", "Bei", "Beim", "Bis", "Durch", "Für", "Gegen", "Hinter", "Im", "In", "Ins", "Mit",
        "Nach", "Neben", "Ohne", "Seit", "Statt", "Anstatt", "Trotz", "Über", "Um", "Unter", "Von", "Vom", "Vor", "Während", "Wegen",
        "Zu", "Zum", "Zur", "Zwischen", "Laut", "Gemäß", "Innerhalb", "Außerhalb", "Dank", "Entlang", "Aufgrund",
        // conjunctions
        "Und", "Oder", "Aber", "Denn", "Doch", "Sondern", "Als", "Wenn", "Weil", "Dass", "Ob", "Obwohl", "Da", "Damit", "Nachdem",
        "Bevor", "Sobald", "Solange", "Falls", "Sofern", "Indem", "Wie", "Wobei", "Sowie", "Sowohl", "Weder", "Entweder", "Jedoch",
        // adverbs and answers
        "Dann", "Danach", "Davor", "Dabei", "Dafür", "Dagegen", "Damals", "Darum", "Deshalb", "Deswegen", "Daher", "Dadurch", "Darauf",
        "Daraufhin", "Dazu", "Davon", "Trotzdem", "Dennoch", "Jetzt", "Nun", "Heute", "Gestern", "Morgen", "Hier", "Dort", "Auch",
        "Nur", "Noch", "Schon", "Immer", "Nie", "Niemals", "Oft", "Manchmal", "Selten", "So", "Also", "Zuerst", "Zunächst", "Später",
        "Bald", "Leider", "Vielleicht", "Sicher", "Natürlich", "Zudem", "Außerdem", "Allerdings", "Inzwischen", "Mittlerweile",
        "Anschließend", "Schließlich", "Endlich", "Plötzlich", "Kaum", "Fast", "Sehr", "Ganz", "Gerade", "Wieder", "Bereits",
        "Insgesamt", "Etwa", "Rund", "Ungefähr", "Ja", "Nein", "Nicht", "Bitte", "Danke", "Hallo", "Gut", "Genau", "Sonst", "Somit",
        "Folglich", "Stattdessen", "Vorher", "Nachher", "Gleichzeitig", "Zusammen", "Wirklich", "Eigentlich", "Tatsächlich",
        "Offenbar", "Hoffentlich", "Wahrscheinlich", "Zumindest", "Mindestens", "Höchstens", "Übrigens", "Ebenfalls", "Wann", "Wo",
        "Woher", "Wohin", "Warum", "Weshalb", "Wieso", "Oben", "Unten", "Links", "Rechts", "Überall", "Abends", "Morgens", "Mittags",
        "Nachts", "Seitdem", "Anfangs", "Zuletzt", "Erst", "Gleich", "Sogar", "Eben", "Ebenso",
        // number words
        "Null", "Eins", "Zwei", "Drei", "Vier", "Fünf", "Sechs", "Sieben", "Acht", "Neun", "Zehn", "Elf", "Zwölf", "Zwanzig",
        "Hundert", "Tausend", "Erste", "Erster", "Zweite", "Dritte", "Letzte", "Nächste"};
    return words;
}

Fst unknownNoun() {
    static const Fst noun = [] {
        std::vector<std::string> known = sentenceStarters();
        known.push_back("Uhr"); // "1 Uhr" says the hour
        for (Gender g : {Gender::masculine, Gender::feminine, Gender::neuter})
            known.insert(known.end(), nouns().of(g).begin(), nouns().of(g).end());
        known.insert(known.end(), genitiveNouns().begin(), genitiveNouns().end());
        return capitalisedBut(known);
    }();
    return noun;
}

Fst wordsAfterOrdinal(bool afterArticle) {
    const Fst small = seq({smallLetter(), star(alt({wordChar(), joiningMark(), otherMark()}))});
    if (afterArticle) {
        static const Fst open = compact(alt({small, seq({capitalisedBut(sentenceStarters()), wordTail()})}));
        return open;
    }
    static const Fst listed = [&] {
        std::vector<std::string> words = kOrdinalNouns;
        for (Gender g : {Gender::masculine, Gender::feminine, Gender::neuter})
            words.insert(words.end(), nouns().of(g).begin(), nouns().of(g).end());
        words.insert(words.end(), genitiveNouns().begin(), genitiveNouns().end());
        return compact(alt({small, seq({anyOfWords(words), wordTail()})}));
    }();
    return listed;
}

} // namespace textnorm::tool::de
