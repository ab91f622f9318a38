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
    for (const char* text : {"v1.2.3", "10-12", "A-5", "1.5", "3.14", "12,345,67", "5.5.5.5", "x5", "5x", "$1,5,3"})
        EXPECT_EQ(normalised(text, "es"), text);
    // The driver repairs the spacing around ASCII marks only.
    expectSpanish({{"(5)", "(cinco)"}, {"¿5?", "¿ cinco?"}});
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
