// Whole numbers: "21" vingt et un, "80" quatre vingts, "80 000" quatre vingt mille,
// "200" deux cents, "201" deux cent un, "1 000 000" un million, "-5" moins cinq.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {
namespace {

const char* const kUnits[] = {"", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"};
const char* const kTeens[] = {"dix", "onze", "douze", "treize", "quatorze", "quinze", "seize", "dix sept", "dix huit", "dix neuf"};
const char* const kTens[] = {"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};

std::string hundreds(int h, bool more) {
    if (h == 1) return "cent ";
    return std::string(kUnits[h]) + (more ? " cent " : " cents ");
}

// `one` is the units' final one ("un", or "une" before a feminine noun); a thousand counts
// "mille", which takes the masculine ("vingt et un mille femmes").
NumberStyle style(const std::string& one) {
    NumberStyle s;
    s.zero = "zéro";
    s.hundreds = [](int position, int h, bool more) { return hundreds(h, more || position > 0); };
    s.rest = [one](int position, int r) { return below100(r, position == 0 ? one : "un", position == 0); };
    s.scale = [](int position) -> std::string {
        const char* const scales[] = {"", " mille ", " millions ", " milliards "};
        return scales[position];
    };
    s.one = [one](int position, bool) -> std::string {
        const char* const ones[] = {"", " mille ", " un million ", " un milliard "};
        return position == 0 ? one : ones[position];
    };
    s.none = [](int) { return std::string(); };
    return s;
}

} // namespace

std::string below100(int n, const std::string& one, bool last) {
    if (n == 1) return one;
    if (n < 10) return kUnits[n];
    if (n < 20) return kTeens[n - 10];
    if (n < 70) return std::string(kTens[n / 10]) + (n % 10 == 1 ? " et " + one : n % 10 ? std::string(" ") + kUnits[n % 10] : "");
    if (n < 80) return n == 71 ? "soixante et onze" : std::string("soixante ") + kTeens[n - 70];
    if (n == 80) return last ? "quatre vingts" : "quatre vingt";
    return "quatre vingt " + (n < 90 ? below100(n - 80, one, last) : std::string(kTeens[n - 90]));
}

const std::vector<std::string>& digitNames() {
    static const std::vector<std::string> names = {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"};
    return names;
}

Fst cardinalWords() {
    static const Fst words = wholeNumber(style("un"));
    return words;
}

Fst feminineCardinalWords() {
    static const Fst words = wholeNumber(style("une"));
    return words;
}

Fst yearWords() {
    // 1100 to 1999 by hundreds ("onze cents", "dix neuf cent quatre vingt cinq"); the others as numbers.
    Pairs byHundreds;
    for (int c = 11; c <= 19; ++c) byHundreds.emplace_back(std::to_string(c), below100(c, "un", false));
    Pairs rest{{"00", " cents"}};
    for (int r = 1; r <= 99; ++r) rest.emplace_back(padded(r, 2), " cent " + below100(r, "un", true));
    Fst centuries = seq({table(byHundreds), table(rest)});
    Fst others = restrictInput(alt({seq({accept("10"), digit(), digit()}), seq({accept("20"), digit(), digit()})}), cardinalWords());
    return compact(alt({std::move(centuries), std::move(others)}));
}

Fst cardinalToken() { return token(block("cardinal", seq({opt(negativeSign()), field("integer", cardinalWords())}))); }

namespace {

// The nouns listed start with a vowel or a mute "h" ("heure", "habitant") where they start with
// one of these letters.
bool startsWithVowelSound(const std::string& noun) {
    for (const char* start : {"a", "e", "i", "o", "u", "h", "é", "è", "ê", "â", "î", "ô"})
        if (noun.rfind(start, 0) == 0) return true;
    return false;
}

// Whole millions and milliards count their noun with "de", or "d'" before a vowel or a mute
// "h": "un million de personnes", "deux milliards d'euros".
Fst counted(const Fst& number, const std::vector<std::string>& nouns) {
    Fst millions = token(block("cardinal", field("integer", restrictInput(wholeMillions(), number))));
    return alt({beforeWord(token(block("cardinal", field("integer", number))), wordOf(nouns)),
                weighted(seq({std::move(millions), gap(), ofNoun(nouns)}), -0.01f)});
}

// A word the lists do not hold that French spells as a feminine noun: three or more lower-case
// letters ending in "-tion", "-sion", "-xion", "-ité", "-ance", "-ence", "-ette", "-euse",
// "-trice", "-ure", "-ante", "-ente", "-esse", "-ise", "-elle", "-enne" or "-onne", or in their
// plural: "21 participantes" vingt et une participantes. The masculine nouns with these endings
// are listed ("silence", "comité") and win, as this costs a little more than a listed noun.
Fst feminineBySuffix() {
    std::vector<std::string> letters;
    for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(1, c);
    for (const char* c : {"à", "â", "ä", "ç", "é", "è", "ê", "ë", "î", "ï", "ô", "ö", "ù", "û", "ü", "ÿ", "œ", "æ"})
        letters.emplace_back(c);
    std::vector<Fst> forms;
    for (const auto& l : letters) forms.push_back(accept(l));
    const Fst letter = compact(alt(std::move(forms)));
    std::vector<Fst> endings;
    for (const char* e : {"tion", "sion", "xion", "ité", "ance", "ence", "ette", "euse", "trice", "ure", "ante", "ente", "esse", "ise",
                          "elle", "enne", "onne"})
        endings.push_back(accept(e));
    Fst word = restrictInput(seq({star(anyByte()), alt(std::move(endings)), opt(accept("s"))}), seq({letter, letter, plus(letter)}));
    return weighted(compact(std::move(word)), 0.01f);
}

} // namespace

Fst ofNoun(const std::vector<std::string>& nouns) {
    std::vector<std::string> elided, plain;
    for (const auto& noun : nouns) (startsWithVowelSound(noun) ? elided : plain).push_back(noun);
    return alt({seq({plainWordToken(ins("de")), plainWordToken(wordOf(plain))}), plainWordToken(seq({ins("d'"), wordOf(elided)}))});
}

// "1 femme" une femme, "21 personnes" vingt et une personnes, "201 places" deux cent une places.
Fst countedToken() {
    return alt({counted(feminineCardinalWords(), nouns().feminine), counted(cardinalWords(), nouns().masculine),
                beforeWord(token(block("cardinal", field("integer", feminineCardinalWords()))), feminineBySuffix())});
}

namespace {

// Masculine nouns with the endings of feminine ones (feminineBySuffix).
const std::vector<std::string> kMasculineLikeFeminine = {"silence", "squelette", "murmure", "mercure",    "parjure",
                                                         "augure",  "cyanure",   "comité",  "vermicelle", "violoncelle"};

// More common feminine nouns, by their singular: chances and ways, money and trade, places,
// people, animals, food and portions, times, groups, things, documents and the words of work,
// events and the body. Nouns of both genders ("enfant", "élève", "manche", "poste") are left out.
const std::vector<std::string> kMoreFeminine = {
    "chance",       "occasion",    "possibilité", "opportunité",  "solution",    "méthode",      "manière",      "cause",
    "mesure",       "norme",       "proposition", "demande",      "offre",       "vente",        "facture",      "dette",
    "amende",       "taxe",        "somme",       "monnaie",      "lampe",       "armoire",      "cuisine",      "douche",
    "villa",        "cabane",      "boutique",    "pharmacie",    "boulangerie", "bibliothèque", "usine",        "ferme",
    "gare",         "station",     "route",       "autoroute",    "avenue",      "province",     "capitale",     "plage",
    "montagne",     "forêt",       "rivière",     "mer",          "vallée",      "colline",      "frontière",    "zone",
    "république",   "tante",       "cousine",     "nièce",        "épouse",      "amie",         "voisine",      "infirmière",
    "actrice",      "chanteuse",   "joueuse",     "employée",     "cliente",     "patiente",     "vedette",      "vache",
    "chèvre",       "poule",       "brebis",      "chatte",       "chienne",     "abeille",      "fourmi",       "mouche",
    "araignée",     "baleine",     "tortue",      "grenouille",   "souris",      "jument",       "poire",        "banane",
    "fraise",       "cerise",      "tomate",      "carotte",      "salade",      "pizza",        "crêpe",        "baguette",
    "tarte",        "galette",     "saucisse",    "portion",      "boisson",     "bière",        "canette",      "cuillerée",
    "gousse",       "feuille",     "olive",       "noix",         "noisette",    "amande",       "décennie",     "époque",
    "date",         "phase",       "période",     "matinée",      "douzaine",    "vingtaine",    "trentaine",    "quarantaine",
    "cinquantaine", "soixantaine", "quinzaine",   "huitaine",     "moto",        "camionnette",  "ambulance",    "bicyclette",
    "navette",      "barque",      "valise",      "poche",        "veste",       "chemise",      "robe",         "jupe",
    "chaussure",    "chaussette",  "botte",       "cravate",      "écharpe",     "casquette",    "serviette",    "couverture",
    "bougie",       "balle",       "poupée",      "guitare",      "fleur",       "plante",       "branche",      "graine",
    "racine",       "cellule",     "molécule",    "protéine",     "bactérie",    "maladie",      "dose",         "pilule",
    "gélule",       "piqûre",      "opération",   "intervention", "blessure",    "phrase",       "vidéo",        "émission",
    "série",        "revue",       "nouvelle",    "remarque",     "liste",       "case",         "touche",       "application",
    "variable",     "requête",     "connexion",   "transaction",  "instruction", "association",  "organisation", "institution",
    "agence",       "banque",      "succursale",  "marque",       "conférence",  "fête",         "course",       "compétition",
    "défaite",      "coupe",       "bataille",    "révolution",   "élection",    "jambe",        "dent",         "oreille",
    "épaule"};

// `listed` with the nouns of `masculine` and `feminine` and their plurals ("s", none after "s",
// "x" or "z") added.
Nouns withMore(Nouns listed, const std::vector<std::string>& masculine, const std::vector<std::string>& feminine) {
    for (auto [more, forms] : {std::pair{&masculine, &listed.masculine}, {&feminine, &listed.feminine}})
        for (const auto& noun : *more) {
            forms->push_back(noun);
            if (!endsWith(noun, "s") && !endsWith(noun, "x") && !endsWith(noun, "z")) forms->push_back(noun + "s");
        }
    return listed;
}

} // namespace

// The nouns that decide the form of a number before them: "1 femme" une femme, "21 personnes"
// vingt et une personnes. The commonest counted nouns of written French, the units and
// currencies written out, singular and plural. Only the feminine change the number; the
// masculine are listed for "de" after whole millions and for fractions ("un demi litre"). A noun
// the grammar does not know takes the masculine, as most do. Nouns of both genders ("enfant",
// "élève") and "livre" (a book, or a pound) are left out.
const Nouns& nouns() {
    static const Nouns listed = {
        {"an",          "ans",       "jour",     "jours",    "mois",     "siècle",     "siècles",     "euro",       "euros",
         "dollar",      "dollars",   "centime",  "centimes", "mètre",    "mètres",     "kilomètre",   "kilomètres", "centimètre",
         "centimètres", "litre",     "litres",   "kilo",     "kilos",    "kilogramme", "kilogrammes", "gramme",     "grammes",
         "degré",       "degrés",    "homme",    "hommes",   "habitant", "habitants",  "garçon",      "garçons",    "fils",
         "frère",       "frères",    "ami",      "amis",     "point",    "points",     "pas",         "étage",      "étages",
         "pays",        "endroit",   "endroits", "verre",    "verres",   "morceau",    "morceaux",    "paquet",     "paquets",
         "sac",         "sacs",      "tour",     "tours",    "match",    "matchs",     "but",         "buts",       "joueur",
         "joueurs",     "client",    "clients",  "salarié",  "salariés", "emploi",     "emplois",     "article",    "articles",
         "chapitre",    "chapitres", "exemple",  "exemples", "fichier",  "fichiers",   "message",     "messages",   "projet",
         "projets",     "produit",   "produits", "œuf",      "œufs",     "arbre",      "arbres",      "chien",      "chiens",
         "chat",        "chats",     "mot",      "mots",     "million",  "millions",   "milliard",    "milliards",  "siège",
         "sièges",      "billet",    "billets",  "octet",    "octets",   "bit",        "bits",        "caractère",  "caractères",
         "processus"},
        {"femme",       "femmes",     "fille",      "filles",    "personne",  "personnes", "heure",      "heures",      "minute",
         "minutes",     "seconde",    "secondes",   "semaine",   "semaines",  "année",     "années",     "fois",        "journée",
         "journées",    "soirée",     "soirées",    "nuit",      "nuits",     "saison",    "saisons",    "place",       "places",
         "page",        "pages",      "ligne",      "lignes",    "chose",     "choses",    "maison",     "maisons",     "voiture",
         "voitures",    "ville",      "villes",     "rue",       "rues",      "porte",     "portes",     "table",       "tables",
         "chaise",      "chaises",    "chambre",    "chambres",  "pièce",     "pièces",    "tasse",      "tasses",      "cuillère",
         "cuillères",   "bouteille",  "bouteilles", "boîte",     "boîtes",    "tranche",   "tranches",   "part",        "parts",
         "partie",      "parties",    "école",      "écoles",    "classe",    "classes",   "entreprise", "entreprises", "société",
         "sociétés",    "question",   "questions",  "réponse",   "réponses",  "idée",      "idées",      "raison",      "raisons",
         "histoire",    "histoires",  "lettre",     "lettres",   "photo",     "photos",    "image",      "images",      "chanson",
         "chansons",    "famille",    "familles",   "mère",      "mères",     "sœur",      "sœurs",      "dame",        "dames",
         "étudiante",   "étudiantes", "main",       "mains",     "tête",      "têtes",     "pomme",      "pommes",      "orange",
         "oranges",     "tonne",      "tonnes",     "île",       "îles",      "région",    "régions",    "langue",      "langues",
         "église",      "églises",    "salle",      "salles",    "nation",    "nations",   "commune",    "communes",    "université",
         "universités", "unité",      "unités",     "copie",     "copies",    "version",   "versions",   "option",      "options",
         "étape",       "étapes",     "tâche",      "tâches",    "règle",     "règles",    "loi",        "lois",        "note",
         "notes",       "carte",      "cartes",     "clé",       "clés",      "fenêtre",   "fenêtres",   "voix",        "victoire",
         "victoires",   "équipe",     "équipes",    "étoile",    "étoiles",   "espèce",    "espèces",    "victime",     "victimes",
         "vie",         "vies",       "guerre",     "guerres",   "réunion",   "réunions",  "visite",     "visites",     "édition",
         "éditions",    "séance",     "séances",    "médaille",  "médailles", "pincée",    "pincées",    "goutte",      "gouttes",
         "dizaine",     "dizaines",   "centaine",   "centaines", "erreur",    "erreurs",   "commande",   "commandes",   "valeur",
         "valeurs",     "colonne",    "colonnes",   "machine",   "machines",  "façon",     "façons",     "fonction",    "fonctions",
         "adresse",     "adresses",   "entrée",     "entrées",   "sortie",    "sorties",   "interface",  "interfaces"},
        {}};
    static const Nouns all = withMore(listed, kMasculineLikeFeminine, kMoreFeminine);
    return all;
}

} // namespace textnorm::tool::fr
