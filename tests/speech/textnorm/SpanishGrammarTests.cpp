#include "tests/speech/textnorm/LanguageChecks.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

void expectSpanish(std::initializer_list<Reading> cases) { expectReadings("es", cases); }

TEST(SpanishGrammar, Cardinals) {
    expectSpanish({{"0", "cero"},
                   {"1", "uno"},
                   {"21", "veintiuno"},
                   {"100", "cien"},
                   {"101", "ciento uno"},
                   {"1.000", "mil"},
                   {"21.000", "veintiún mil"},
                   {"1 000 000", "un millón"},
                   {"1\u00A0000\u00A0000", "un millón"},
                   {"2.000.000", "dos millones"},
                   {"1.000.000.000", "mil millones"},
                   {"1.000.000.001", "mil millones uno"},
                   {"2.500.000.000", "dos mil quinientos millones"},
                   {"100 000 000", "cien millones"},
                   {"-5", "menos cinco"},
                   {"\u22127", "menos siete"}});
}

// The written ending gives the gender.
TEST(SpanishGrammar, Ordinals) {
    expectSpanish({{"1.º", "primero"},
                   {"1º", "primero"},
                   {"1.ª", "primera"},
                   {"1ª", "primera"},
                   {"3.º", "tercero"},
                   {"11.º", "decimoprimero"},
                   {"21.ª", "vigésima primera"},
                   {"100º", "centésimo"},
                   {"2000.º", "dos milésimo"},
                   {"el 2.º piso", "el segundo piso"}});
}

// A number before a noun takes its gender and the shortened "un"; the hundreds of the units and
// the thousands agree too, "mil" and "millones" do not change, and whole millions take "de".
TEST(SpanishGrammar, NumbersTakeTheGenderOfTheNounAfterThem) {
    expectSpanish({{"21 casas", "veintiuna casas"},
                   {"21 coches", "veintiún coches"},
                   {"101 euros", "ciento un euros"},
                   {"1.500 personas", "mil quinientas personas"},
                   {"1 millón", "un millón"},
                   {"1 casa", "una casa"},
                   {"1 año", "un año"},
                   {"31 semanas", "treinta y una semanas"},
                   {"41 páginas", "cuarenta y una páginas"},
                   {"81 años", "ochenta y un años"},
                   {"121 personas", "ciento veintiuna personas"},
                   {"201 páginas", "doscientas una páginas"},
                   {"200 personas", "doscientas personas"},
                   {"300 páginas", "trescientas páginas"},
                   {"500 personas", "quinientas personas"},
                   {"700 casas", "setecientas casas"},
                   {"900 años", "novecientos años"},
                   {"200.000 personas", "doscientas mil personas"},
                   {"205.000 personas", "doscientas cinco mil personas"},
                   {"21.000 personas", "veintiún mil personas"},
                   {"21.000 coches", "veintiún mil coches"},
                   {"1.000.000 personas", "un millón de personas"},
                   {"2.000.000 personas", "dos millones de personas"},
                   {"300.000.000 personas", "trescientos millones de personas"},
                   {"1.200.000 personas", "un millón doscientas mil personas"},
                   {"21 millones", "veintiún millones"},
                   {"Tengo 21 años.", "Tengo veintiún años."},
                   {"Hace 1 semana", "Hace una semana"},
                   {"21 Casas", "veintiuna Casas"},
                   {"1 hora y 21 minutos", "una hora y veintiún minutos"},
                   {"21 veces", "veintiuna veces"}});
}

// Where the noun is not known the number is read as on its own; a feminine article or
// demonstrative before it makes it feminine.
TEST(SpanishGrammar, AFeminineArticleMakesTheNumberFeminine) {
    expectSpanish({{"21 perritos", "veintiuno perritos"},
                   {"las 21 bicicletas", "las veintiuna bicicletas"},
                   {"unas 200 bicicletas", "unas doscientas bicicletas"},
                   {"Las 31", "Las treinta y una"},
                   {"a las 21 horas", "a las veintiuna horas"},
                   {"la 1", "la una"},
                   {"los 21", "los veintiuno"},
                   {"estas 500", "estas quinientas"},
                   {"las 21.000", "las veintiún mil"}});
}

TEST(SpanishGrammar, OrdinalsShortenBeforeAMasculineNoun) {
    expectSpanish({{"el 3.º piso", "el tercer piso"},
                   {"el 1.º piso", "el primer piso"},
                   {"el 1.er piso", "el primer piso"},
                   {"el 3.er año", "el tercer año"},
                   {"su 21.º partido", "su vigésimo primer partido"},
                   {"el 13.º capítulo", "el decimotercer capítulo"},
                   {"el 2.º piso", "el segundo piso"},
                   {"la 3.ª planta", "la tercera planta"},
                   {"el 1.º de mayo", "el primero de mayo"},
                   {"quedó 3.º", "quedó tercero"}});
}

TEST(SpanishGrammar, FractionsBeforeANounTheyMeasure) {
    expectSpanish({{"1/2 taza", "media taza"},
                   {"3/4 partes", "tres cuartas partes"},
                   {"1/2 kilo", "medio kilo"},
                   {"1/2 hora", "media hora"},
                   {"2/3 partes", "dos terceras partes"},
                   {"1/3 parte", "una tercera parte"},
                   {"3/4 taza", "tres cuartos de taza"},
                   {"1/4 kilo", "un cuarto de kilo"},
                   {"1/3 taza", "un tercio de taza"},
                   {"1/2 perrito", "un medio perrito"}});
}

TEST(SpanishGrammar, Decimals) {
    expectSpanish({{"3,14", "tres coma catorce"},
                   {"3,05", "tres coma cero cinco"},
                   {"3,141", "tres coma uno cuatro uno"},
                   {"-0,5", "menos cero coma cinco"},
                   {"1.234,5", "mil doscientos treinta y cuatro coma cinco"}});
}

TEST(SpanishGrammar, Fractions) {
    expectSpanish({{"1/2", "un medio"},
                   {"3/4", "tres cuartos"},
                   {"1/3", "un tercio"},
                   {"2/3", "dos tercios"},
                   {"1/12", "un doceavo"},
                   {"5/100", "cinco centésimos"}});
}

TEST(SpanishGrammar, Money) {
    expectSpanish({{"5 €", "cinco euros"},
                   {"5€", "cinco euros"},
                   {"5,50 €", "cinco euros con cincuenta céntimos"},
                   {"1 €", "un euro"},
                   {"1,01 €", "un euro con un céntimo"},
                   {"0,50 €", "cincuenta céntimos"},
                   {"€5", "cinco euros"},
                   {"21 €", "veintiún euros"},
                   {"$5", "cinco dólares"},
                   {"$1", "un dólar"},
                   {"£5", "cinco libras"},
                   {"£21", "veintiuna libras"},
                   {"£1", "una libra"},
                   {"1.000.000 €", "un millón de euros"},
                   {"2.000.000 €", "dos millones de euros"}});
}

TEST(SpanishGrammar, Measures) {
    expectSpanish({{"50 %", "cincuenta por ciento"},
                   {"5 kg", "cinco kilogramos"},
                   {"1 km", "un kilómetro"},
                   {"21 h", "veintiuna horas"},
                   {"1 h", "una hora"},
                   {"200 t", "doscientas toneladas"},
                   {"2,5 km", "dos coma cinco kilómetros"},
                   {"-3 °C", "menos tres grados Celsius"},
                   {"6 ft", "seis pies"},
                   {"12in", "doce pulgadas"},
                   {"8 oz", "ocho onzas"},
                   {"1 mi", "una milla"}});
}

TEST(SpanishGrammar, Times) {
    expectSpanish({{"14:30", "catorce y treinta"},
                   {"14:00", "catorce en punto"},
                   {"14:30 h", "catorce y treinta"},
                   {"1:05", "una y cinco"},
                   {"14:30:15", "catorce y treinta y quince segundos"},
                   {"2:30 p. m.", "dos y treinta de la tarde"},
                   {"9:15 p.m.", "nueve y quince de la noche"},
                   {"12:00 p. m.", "doce en punto del mediodía"},
                   {"7:45 a. m.", "siete y cuarenta y cinco de la mañana"}});
}

TEST(SpanishGrammar, Dates) {
    expectSpanish({{"5 de enero de 2024", "cinco de enero de dos mil veinticuatro"},
                   {"05/01/2024", "cinco de enero de dos mil veinticuatro"},
                   {"5/1/2024", "cinco de enero de dos mil veinticuatro"},
                   {"2024-01-05", "cinco de enero de dos mil veinticuatro"},
                   {"1 de enero", "uno de enero"},
                   {"31 de Diciembre de 1999", "treinta y uno de diciembre de mil novecientos noventa y nueve"}});
}

// Nine digits in threes that start with 6 to 9 are a telephone number.
TEST(SpanishGrammar, Telephone) {
    expectSpanish({{"912 345 678", "nueve uno dos, tres cuatro cinco, seis siete ocho"},
                   {"91 234 56 78", "nueve uno, dos tres cuatro, cinco seis, siete ocho"},
                   {"612 34 56 78", "seis uno dos, tres cuatro, cinco seis, siete ocho"},
                   {"912-345-678", "nueve uno dos, tres cuatro cinco, seis siete ocho"},
                   {"+34 912 345 678", "más tres cuatro, nueve uno dos, tres cuatro cinco, seis siete ocho"}});
}

TEST(SpanishGrammar, Electronic) {
    expectSpanish(
        {{"ana.garcia@ejemplo.es", "ana punto garcia arroba ejemplo punto e s"},
         {"https://www.ejemplo.com/a_b", "h t t p s dos puntos barra barra w w w punto ejemplo punto com barra a guion bajo b"}});
}

TEST(SpanishGrammar, NoHalfReadings) {
    for (const char* text : {"v1.2.3", "10-12", "A-5", "1.5", "3.14", "12,345,67", "5.5.5.5", "x5", "5x", "$1,5,3", "+5",
                             "5+",     "#5",    "x=5", "5*",  "~5",   "5&",        "5_",      "@5", "%5", "5°",     "5§"})
        EXPECT_EQ(normalised(text, "es"), text);
    // The driver repairs the spacing around ASCII marks only.
    expectSpanish({{"(5)", "(cinco)"}, {"¿5?", "¿cinco?"}});
}

TEST(SpanishGrammar, SentencesMixClassesWordsAndPunctuation) {
    expectSpanish({{"¿Cuánto cuesta? 5 €.", "¿Cuánto cuesta? cinco euros."},
                   {"El 5 de enero de 2024 a las 9:05, hacía -3 °C.",
                    "El cinco de enero de dos mil veinticuatro a las nueve y cinco, hacía menos tres grados Celsius."}});
}

TEST(SpanishGrammar, TextWithoutAnyFormComesBackAsWritten) {
    for (const char* text : {"¡Hola, mundo!  Sin números\taquí.", "«Texto» – “cita” …", "p. ej. etc.", "Calle 3b", "A320 y MP3"})
        EXPECT_EQ(normalised(text, "es"), text);
}

} // namespace
} // namespace textnorm
