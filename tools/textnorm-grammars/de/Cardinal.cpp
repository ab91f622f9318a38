// Whole numbers: "21" einundzwanzig, "1.000" eintausend, "2 000 000" zwei Millionen, "-5".
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {
namespace {

// Builds the machines that turn German whole numbers into words and picks the form of "eins" that
// the following noun asks for. below100 spells the last two digits, and style hangs it into the
// callbacks from which wholeNumber makes a machine, once each for "eins", "ein" and "eine". Those
// machines feed the cardinal token, the amounts and countedToken, which ties a number to noun
// lists or guessed endings to settle gender and case. Years have a table of their own, since some
// are said by hundreds. The number machines, digit names and noun lists are function statics,
// built on first use.
const char* const kUnits[] = {"", "ein", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"};
// Indexed by n - 10, so "zehn" stands first.
const char* const kTeens[] = {"zehn",     "elf",      "zwölf",    "dreizehn", "vierzehn",
                              "fünfzehn", "sechzehn", "siebzehn", "achtzehn", "neunzehn"};
// Indexed by the tens digit; the first two places stay blank because below100 answers everything
// under 20 before it looks here.
const char* const kTens[] = {"", "", "zwanzig", "dreißig", "vierzig", "fünfzig", "sechzig", "siebzig", "achtzig", "neunzig"};

// Takes 0 to 99; 100 would index past the end of kTens. The caller's form of "eins" counts only
// when n is exactly 1, as inside a compound the one is "ein": 21 is kUnits[1] + "und" + kTens[2],
// einundzwanzig. 0 gives an empty string, not "null".
std::string below100(int n, const std::string& one) {
    if (n == 1) return one;
    if (n < 10) return kUnits[n];
    if (n < 20) return kTeens[n - 10];
    // Round tens leave here, or 20 would become "undzwanzig" through the line below.
    if (n % 10 == 0) return kTens[n / 10];
    return std::string(kUnits[n % 10]) + "und" + kTens[n / 10];
}

// The groups of a number: below a million one word, then "Million(en)" and "Milliarde(n)" as
// nouns with "eine" before them.
NumberStyle style(const std::string& one) {
    NumberStyle s;
    s.zero = "null";
    // The one is said here too, "einhundert", and the form is the same in every group.
    s.hundreds = [](int, int h, bool) { return std::string(kUnits[h]) + "hundert"; };
    // Position 0 is the last group of three digits, 1 the thousands, 2 the millions, 3 the
    // milliards. Only the last group takes the caller's form: 101 is einhunderteins there, but
    // einhundertein before "tausend" and einhunderteine before "Millionen". The string is captured
    // by value because the callbacks leave with the returned style and may outlive the argument.
    s.rest = [one](int position, int r) { return below100(r, position == 0 ? one : position == 1 ? "ein" : "eine"); };
    // "tausend" is glued to its number, while the nouns carry blanks on both sides to stand as
    // words of their own. The array ends at position 3, so a larger position would read past it.
    s.scale = [](int position) -> std::string {
        const char* const scales[] = {"", "tausend", " Millionen ", " Milliarden "};
        return scales[position];
    };
    // These entries hold number and scale together, which gives the singular: " eine Million " and
    // not "eine Millionen". Position 0 has no scale and is the caller's form alone. The limit of
    // position 3 holds here too.
    s.one = [one](int position, bool) -> std::string {
        const char* const ones[] = {"", "eintausend", " eine Million ", " eine Milliarde "};
        return position == 0 ? one : ones[position];
    };
    s.none = [](int) { return std::string(); };
    return s;
}

} // namespace

// Takes 0 to 999, as the hundreds digit indexes kUnits. 101 with "eins" gives h = 1 and r = 1,
// einhunderteins; 100 stops after "einhundert", and 0 gives an empty string. The days of the month
// are spelled through it before they become ordinals.
std::string spell(int n, const std::string& one) {
    const int h = n / 100, r = n % 100;
    return (h ? std::string(kUnits[h]) + "hundert" : "") + (r ? below100(r, one) : "");
}

// A name's position is its digit, so the order must not change. 1 is "eins", the form for a digit
// said on its own.
const std::vector<std::string>& digitNames() {
    static const std::vector<std::string> names = {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"};
    return names;
}

// Reads the digits after a decimal comma, where zeros count as well: "05" is null fünf.
Fst digitWords() { return digitsOneByOne(digitNames()); }

// Built once: every class reads numbers.
Fst cardinalWords() {
    static const Fst words = wholeNumber(style("eins"));
    return words;
}

// The two forms differ only where the number ends in "eins": "101" is einhundertein or
// einhunderteine, while "21" is einundzwanzig in both. The masculine form also serves the neuter.
Fst cardinalBefore(bool feminine) {
    static const Fst masculine = wholeNumber(style("ein")), femForm = wholeNumber(style("eine"));
    return feminine ? femForm : masculine;
}

// Reads exactly four digits, 1000 to 2099, as two table lookups of two digits each: "1905" is "19"
// neunzehnhundert and "05" fünf, "2024" is "20" zweitausend and "24" vierundzwanzig.
Fst yearWords() {
    // 1100 to 1999 by hundreds ("elfhundert", "neunzehnhundertfünf"); the others as numbers.
    Pairs centuries{{"10", "eintausend"}, {"20", "zweitausend"}}, rest{{"00", ""}};
    // 10 and 20 stay out of the loop because they are said with "tausend", not "zehnhundert" or
    // "zwanzighundert".
    for (int c = 11; c <= 19; ++c) centuries.emplace_back(std::to_string(c), below100(c, "eins") + "hundert");
    // Padding to two digits keeps the zero in the key: "1905" needs an entry "05". "00" has its
    // own empty entry above, so "1900" ends after the hundreds.
    for (int r = 1; r <= 99; ++r) rest.emplace_back(padded(r, 2), below100(r, "eins"));
    return compact(seq({table(centuries), table(rest)}));
}

// The order of the values matters: the form for masculine nouns, the one for feminine nouns, then
// decimals.
Amounts amounts() { return {cardinalBefore(false), cardinalBefore(true), decimalBlock()}; }

// The sign is a field of its own before the integer, the order in which cardinalSaid reads them
// back.
Fst cardinalToken() { return token(block("cardinal", seq({opt(negativeSign()), field("integer", cardinalWords())}))); }

// The word for "1" as the indefinite article is declined. Masculine and neuter part only in the
// accusative, "einen" against "ein"; feminine has "eine" and "einer".
std::string oneBefore(Gender gender, Case c) {
    const bool feminine = gender == Gender::feminine;
    switch (c) {
    case Case::accusative: return feminine ? "eine" : gender == Gender::masculine ? "einen" : "ein";
    case Case::dative: return feminine ? "einer" : "einem";
    case Case::genitive: return feminine ? "einer" : "eines";
    case Case::nominative: break;
    }
    // The nominative arrives here through its break.
    return feminine ? "eine" : "ein";
}

// Amounts that read "1" and no other number, for the case a preposition asks for; decimals are
// left empty. The neuter is filled only where it differs from the masculine, which happens in the
// accusative: "für 1 Kilo" needs ein, "für 1 Euro" einen.
Amounts amountsOfOne(Case c) {
    Amounts a{cross("1", oneBefore(Gender::masculine, c)), cross("1", oneBefore(Gender::feminine, c)), Fst(), Fst()};
    if (oneBefore(Gender::neuter, c) != oneBefore(Gender::masculine, c)) a.neuter = cross("1", oneBefore(Gender::neuter, c));
    return a;
}

// Collects alternatives, each a number tied to the word that must follow it. classify uses the
// nominative among its general readings and the other cases after their prepositions. Outside the
// nominative only "1" is read here.
Fst countedToken(Case c) {
    std::vector<Fst> forms;
    for (Gender gender : {Gender::masculine, Gender::feminine, Gender::neuter}) {
        Fst number = cross("1", oneBefore(gender, c));
        // The nominative also takes longer numbers before a listed noun, since their last word
        // follows the gender: "101 Stunden" einhunderteine Stunden, "101 Jahre" einhundertein
        // Jahre.
        if (c == Case::nominative)
            number = alt({std::move(number), restrictInput(notOne(), cardinalBefore(gender == Gender::feminine))});
        forms.push_back(beforeWord(token(block("cardinal", field("integer", std::move(number)))), wordOf(nouns().of(gender))));
    }
    // The noun's own ending tells the genitive.
    forms.push_back(beforeWord(token(block("cardinal", field("integer", cross("1", "eines")))), wordOf(genitiveNouns())));
    // The hour: "um 1 Uhr" um ein Uhr, in every case.
    forms.push_back(beforeWord(token(block("cardinal", field("integer", cross("1", "ein")))), accept("Uhr")));
    // A capitalised word the lists do not hold is a noun too ("1 Katze", "1 Hündchen"): "1" takes
    // the feminine's form where the noun's ending tells it is feminine ("-ung", "-heit", ...), the
    // neuter's after "-chen" and "-lein", and otherwise the masculine's, which the neuter shares
    // but in the accusative. A number other than "1" ending in "eins" takes the form the same way
    // ("101 Dalmatiner" einhundertein Dalmatiner), but not one written as a year ("2001").
    const std::vector<std::string> feminineEndings = {"ung", "heit", "keit", "schaft", "tion", "sion", "tät", "erei", "enz", "anz"};
    // These matter in the accusative: "für 1 Hündchen" is ein, where the masculine would give
    // einen.
    const std::vector<std::string> neuterEndings = {"chen", "lein"};
    // Numbers whose last two digits are "01", in three shapes: three digits ("101"), five or more
    // ("10101"), or any length with a separator. Four bare digits fit none of them, so "2001" is
    // left out while "2.001" is taken.
    const Fst endsInOne = [] {
        const Fst nonZero = anyOf("123456789");
        const Fst separator = alt({accept("."), accept(" "), accept("\xC2\xA0"), accept("\xE2\x80\xAF")});
        const Fst three = seq({nonZero, accept("01")});
        const Fst fiveOrMore = seq({nonZero, digit(), digit(), star(digit()), accept("01")});
        // Loose by itself, as it lets any bytes stand around the separator; restrictInput below
        // keeps only what cardinalBefore reads as a number.
        const Fst grouped = seq({star(anyByte()), separator, star(anyByte()), accept("01")});
        return alt({three, fiveOrMore, grouped});
    }();
    // Narrows unknownNoun to words with one of the endings. The inner list hides the outer one of
    // the same name, so nothing is added to the result here.
    auto endingIn = [](const std::vector<std::string>& endings) {
        std::vector<Fst> forms;
        for (const auto& e : endings) forms.push_back(accept(e));
        return restrictInput(seq({star(anyByte()), alt(std::move(forms))}), unknownNoun());
    };
    // The masculine entry takes every unknown noun, those with a telling ending too. Its small
    // cost makes it lose there: "1 Buchung" fits the feminine at no cost and the masculine at
    // 0.002, so eine wins. Without the cost the two would tie.
    const std::pair<Gender, Fst> guessed[] = {{Gender::feminine, endingIn(feminineEndings)},
                                              {Gender::neuter, endingIn(neuterEndings)},
                                              {Gender::masculine, weighted(unknownNoun(), 0.002f)}};
    for (const auto& [gender, noun] : guessed) {
        Fst number = cross("1", oneBefore(gender, c));
        // Narrower than for listed nouns: "3 Hündchen" sounds the same in either gender, so it
        // needs no reading here.
        if (c == Case::nominative)
            number = alt({std::move(number), restrictInput(endsInOne, cardinalBefore(gender == Gender::feminine))});
        forms.push_back(beforeWord(token(block("cardinal", field("integer", std::move(number)))), noun));
    }
    return alt(std::move(forms));
}

// The nouns that decide the form of a number before them: "1 Euro" ein Euro, "1 Stunde" eine
// Stunde, "1 Jahr" ein Jahr, and with a preposition that asks for a case "mit 1 Euro" mit einem
// Euro. The commonest counted nouns of written German, the units and currencies written out,
// singular and plural (the plural decides "einhunderteine Stunden" against "einhundertein
// Tage"). Nouns whose gender varies ("Teil", "Liter", "Meter" as "das Meter") are listed in the
// gender the dictionaries give first.
const Nouns& nouns() {
    // The lists stand in the order masculine, feminine, neuter, and a noun in the wrong one gets
    // the wrong form of "1". Each form is entered as written, so a new noun needs its plural as
    // well, and a dative plural such as "Tagen" where it differs.
    static const Nouns all = {
        {"Euro",    "Dollar",    "Cent",        "Franken",    "Rappen",   "Tag",        "Tage",      "Monat",     "Monate",  "Mann",
         "Männer",  "Sohn",      "Söhne",       "Vater",      "Väter",    "Bruder",     "Brüder",    "Freund",    "Freunde", "Platz",
         "Plätze",  "Punkt",     "Punkte",      "Schritt",    "Schritte", "Fehler",     "Satz",      "Sätze",     "Teil",    "Teile",
         "Meter",   "Kilometer", "Zentimeter",  "Millimeter", "Liter",    "Löffel",     "Teelöffel", "Esslöffel", "Becher",  "Apfel",
         "Äpfel",   "Stuhl",     "Stühle",      "Tisch",      "Tische",   "Baum",       "Bäume",     "Hund",      "Hunde",   "Wagen",
         "Brief",   "Briefe",    "Versuch",     "Versuche",   "Moment",   "Augenblick", "Abend",     "Abende",    "Schüler", "Lehrer",
         "Spieler", "Gast",      "Gäste",       "Raum",       "Räume",    "Ort",        "Orte",      "Weg",       "Wege",    "Preis",
         "Preise",  "Wert",      "Werte",       "Grund",      "Gründe",   "Fall",       "Fälle",     "Termin",    "Termine", "Artikel",
         "Absatz",  "Absätze",   "Film",        "Filme",      "Sieg",     "Siege",      "Sack",      "Säcke",     "Eimer",   "Schuh",
         "Schuhe",  "Tropfen",   "Mitarbeiter", "Nutzer",     "Besucher", "Einwohner",  "Bürger",    "Zug",       "Züge",    "Bus",
         "Busse",   "Computer",  "Schlüssel",   "Stern",      "Sterne",   "Berg",       "Berge",     "Fluss",     "Flüsse",  "Kunde",
         "Kunden",  "Student",   "Studenten",   "Tagen",      "Monaten"},
        {"Stunde",     "Stunden",    "Minute",    "Minuten",    "Sekunde",     "Sekunden",    "Woche",       "Wochen",
         "Million",    "Millionen",  "Milliarde", "Milliarden", "Person",      "Personen",    "Frau",        "Frauen",
         "Tochter",    "Töchter",    "Mutter",    "Mütter",     "Schwester",   "Schwestern",  "Seite",       "Seiten",
         "Zeile",      "Zeilen",     "Sache",     "Sachen",     "Frage",       "Fragen",      "Antwort",     "Antworten",
         "Stadt",      "Städte",     "Straße",    "Straßen",    "Tür",         "Türen",       "Nacht",       "Nächte",
         "Flasche",    "Flaschen",   "Tasse",     "Tassen",     "Kiste",       "Kisten",      "Tonne",       "Tonnen",
         "Meile",      "Meilen",     "Idee",      "Ideen",      "Firma",       "Firmen",      "Familie",     "Familien",
         "Klasse",     "Klassen",    "Schule",    "Schulen",    "Gruppe",      "Gruppen",     "Zahl",        "Zahlen",
         "Stelle",     "Stellen",    "Runde",     "Runden",     "Etappe",      "Etappen",     "Mannschaft",  "Mannschaften",
         "Partei",     "Parteien",   "Karte",     "Karten",     "Nummer",      "Nummern",     "Version",     "Versionen",
         "Kopie",      "Kopien",     "Datei",     "Dateien",    "Nachricht",   "Nachrichten", "Zeitung",     "Zeitungen",
         "Wohnung",    "Wohnungen",  "Kirche",    "Kirchen",    "Region",      "Regionen",    "Sprache",     "Sprachen",
         "Folge",      "Folgen",     "Scheibe",   "Scheiben",   "Prise",       "Prisen",      "Dose",        "Dosen",
         "Packung",    "Packungen",  "Portion",   "Portionen",  "Tablette",    "Tabletten",   "Stimme",      "Stimmen",
         "Aufgabe",    "Aufgaben",   "Übung",     "Übungen",    "Sitzung",     "Sitzungen",   "Reihe",       "Reihen",
         "Insel",      "Inseln",     "Brücke",    "Brücken",    "Linie",       "Linien",      "Staffel",     "Staffeln",
         "Liste",      "Listen",     "Regel",     "Regeln",     "Chance",      "Chancen",     "Möglichkeit", "Möglichkeiten",
         "Spalte",     "Spalten",    "Katze",     "Katzen",     "Maus",        "Mäuse",       "Kuh",         "Kühe",
         "Blume",      "Blumen",     "Kerze",     "Kerzen",     "Tasche",      "Taschen",     "Jacke",       "Jacken",
         "Lampe",      "Lampen",     "Birne",     "Birnen",     "Banane",      "Bananen",     "Orange",      "Orangen",
         "Tomate",     "Tomaten",    "Kartoffel", "Kartoffeln", "Zwiebel",     "Zwiebeln",    "Gabel",       "Gabeln",
         "Schachtel",  "Schachteln", "Tüte",      "Tüten",      "Pizza",       "Pizzen",      "Torte",       "Torten",
         "Semmel",     "Semmeln",    "Brezel",    "Brezeln",    "Wurst",       "Würste",      "Hand",        "Hände",
         "Farbe",      "Farben",     "Note",      "Noten",      "Münze",       "Münzen",      "Briefmarke",  "Briefmarken",
         "Pflanze",    "Pflanzen",   "Ente",      "Enten",      "Biene",       "Bienen",      "Schnecke",    "Schnecken",
         "Ziege",      "Ziegen",     "Henne",     "Hennen",     "Reise",       "Reisen",      "Pause",       "Pausen",
         "Stufe",      "Stufen",     "Etage",     "Etagen",     "Strecke",     "Strecken",    "Fahrt",       "Fahrten",
         "Minderheit", "Lösung",     "Lösungen",  "Rechnung",   "Rechnungen",  "Mail",        "Mails",       "Email",
         "Emails",     "Wahl",       "Wahlen",    "Niederlage", "Niederlagen", "Medaille",    "Medaillen",   "Kamera",
         "Kameras",    "Maschine",   "Maschinen", "Schraube",   "Schrauben",   "Sorte",       "Sorten"},
        {"Jahr",        "Jahre",        "Jahren",    "Mal",        "Male",        "Kind",      "Kinder",   "Kindern",   "Haus",
         "Häuser",      "Buch",         "Bücher",    "Auto",       "Autos",       "Stück",     "Glas",     "Gläser",    "Ei",
         "Eier",        "Zimmer",       "Land",      "Länder",     "Wort",        "Wörter",    "Bild",     "Bilder",    "Spiel",
         "Spiele",      "Tor",          "Tore",      "Prozent",    "Kilo",        "Kilogramm", "Gramm",    "Pfund",     "Paar",
         "Paare",       "Team",         "Teams",     "Mädchen",    "Dorf",        "Dörfer",    "Fenster",  "Blatt",     "Blätter",
         "Problem",     "Probleme",     "Projekt",   "Projekte",   "Programm",    "Programme", "Beispiel", "Beispiele", "Tier",
         "Tiere",       "Lied",         "Lieder",    "Gerät",      "Geräte",      "Produkt",   "Produkte", "Konto",     "Konten",
         "Jahrhundert", "Jahrhunderte", "Jahrzehnt", "Jahrzehnte", "Semester",    "Kapitel",   "Gebäude",  "Stockwerk", "Stockwerke",
         "Bett",        "Betten",       "Zeichen",   "Wochenende", "Wochenenden", "Ticket",    "Tickets",  "Foto",      "Fotos",
         "Video",       "Videos",       "Mitglied",  "Mitglieder", "Unternehmen", "Ziel",      "Ziele",    "Byte",      "Bytes",
         "Bit",         "Bits",         "KiB",       "MiB",        "GiB"}};
    return all;
}

// The genitive singular of masculine and neuter nouns above, where no other form of theirs is
// written the same: "innerhalb 1 Jahres" innerhalb eines Jahres.
const std::vector<std::string>& genitiveNouns() {
    // countedToken says "eines" before these whatever case it was called for, so a form with a
    // second use must stay out: "Autos" is also the plural. Feminine nouns need no entry, as their
    // genitive singular is written like the nominative.
    static const std::vector<std::string> all = {
        "Tages",     "Monats",    "Mannes",    "Sohnes",  "Vaters",      "Bruders",    "Freundes",     "Platzes",      "Punktes",
        "Schrittes", "Fehlers",   "Satzes",    "Teils",   "Meters",      "Kilometers", "Liters",       "Löffels",      "Apfels",
        "Tisches",   "Baumes",    "Hundes",    "Briefes", "Versuchs",    "Moments",    "Augenblicks",  "Gastes",       "Raumes",
        "Ortes",     "Weges",     "Preises",   "Wertes",  "Grundes",     "Falles",     "Termins",      "Artikels",     "Films",
        "Sieges",    "Jahres",    "Males",     "Kindes",  "Hauses",      "Buches",     "Stückes",      "Glases",       "Landes",
        "Wortes",    "Bildes",    "Spiels",    "Tores",   "Pfundes",     "Paares",     "Dorfes",       "Blattes",      "Problems",
        "Projekts",  "Programms", "Beispiels", "Tieres",  "Liedes",      "Geräts",     "Produkts",     "Jahrhunderts", "Jahrzehnts",
        "Semesters", "Kapitels",  "Gebäudes",  "Bettes",  "Wochenendes", "Mitglieds",  "Unternehmens", "Zieles"};
    return all;
}

} // namespace textnorm::tool::de
