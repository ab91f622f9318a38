/*
 * Pins Spanish readings as literal pairs of written text and expected words, where the property
 * tests take most of theirs from ICU's rules. The cases go from bare numbers, through numbers
 * whose form depends on the noun, article or mark beside them, to money, measures, times, dates,
 * telephone numbers and addresses, and end with mixed sentences. Most go through one helper that
 * fixes the language; two tests instead compare the normaliser's output with its own input, for
 * text that must come back unchanged. The tests keep no shared state here, so their order does not
 * matter.
 */
#include "tests/speech/textnorm/LanguageChecks.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

// A case gives the text as written, then the whole text as said, so the words around a number are
// part of what is expected. The list only refers to an array that ends with the calling statement,
// so it must not be kept for later.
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

// Five or more groups written with blanks lie beyond the range: kept whole, never read as "mil
// millones" and a group left over.
TEST(SpanishGrammar, GroupsBeyondTheRangeStayAsWritten) {
    // The lone 5 in these texts must still be read, which shows that only the rejected number is
    // kept as written and not the text around it. The last case is the counterpart of the scale:
    // "1:25" with no group after it is a time, so the refusal of "1:25 000" comes from the "000".
    expectSpanish({{"Hay 1 000 000 000 000 estrellas y 5 lunas.", "Hay 1 000 000 000 000 estrellas y cinco lunas."},
                   {"12 345 678 901 234 y 5", "12 345 678 901 234 y cinco"},
                   {"1 000 000 000 000,5 y 5", "1 000 000 000 000,5 y cinco"},
                   // Fewer groups after digits joined by a mark, or with letters glued to the last.
                   {"escala 1:25 000 y 5", "escala 1:25 000 y cinco"},
                   {"1 000abc y 5", "1 000abc y cinco"},
                   {"a la 1:25 y 5", "a la una y veinticinco y cinco"}});
}

// The written ending gives the gender.
TEST(SpanishGrammar, Ordinals) {
    // The point before the ending is optional, and in "1.000.º" the first point groups thousands
    // while the second belongs to the ordinal. Thousands are a cardinal followed by "milésimo":
    // 99.999 splits into 99, "noventa y nueve milésimo", and 999, "noningentésimo nonagésimo
    // noveno". In the feminine each ordinal word changes ("vigésima primera"), but the "dos" of
    // "dos milésima" does not.
    expectSpanish({{"1.º", "primero"},
                   {"1º", "primero"},
                   {"1.ª", "primera"},
                   {"1ª", "primera"},
                   {"3.º", "tercero"},
                   {"11.º", "decimoprimero"},
                   {"21.ª", "vigésima primera"},
                   {"100º", "centésimo"},
                   {"2000.º", "dos milésimo"},
                   {"1.000.º", "milésimo"},
                   {"2.000.ª", "dos milésima"},
                   {"99.999.º", "noventa y nueve milésimo noningentésimo nonagésimo noveno"},
                   {"el 2.º piso", "el segundo piso"}});
}

// A number before a noun takes its gender and the shortened "un"; the hundreds of the units and
// the thousands agree too, "mil" and "millones" do not change, and whole millions take "de".
TEST(SpanishGrammar, NumbersTakeTheGenderOfTheNounAfterThem) {
    // 1.200.000 personas shows the rules together: the million keeps "un millón", the 200 before
    // "mil" becomes "doscientas", and no "de" follows because the millions are not whole. In
    // 300.000.000 the hundreds count "millones", so they stay "trescientos". A one straight before
    // "mil" also stays masculine, hence "veintiún mil personas" beside "veintiuna casas". A
    // capital, as in "Casas", does not hide the noun.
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

// Where the noun is not known the number takes the masculine; a feminine article or
// demonstrative before it makes it feminine.
TEST(SpanishGrammar, AFeminineArticleMakesTheNumberFeminine) {
    // The article works even with no noun after the number: "Las 31" ends in "una". A masculine
    // article with nothing after it leaves the full "veintiuno", because the short "veintiún"
    // needs a following noun. The article does not reach into "veintiún mil" or "un millón", which
    // keep their form before feminine nouns too.
    expectSpanish({{"21 perritos", "veintiún perritos"},
                   {"las 21 bicicletas", "las veintiuna bicicletas"},
                   {"unas 200 bicicletas", "unas doscientas bicicletas"},
                   {"Las 31", "Las treinta y una"},
                   {"a las 21 horas", "a las veintiuna horas"},
                   {"la 1", "la una"},
                   {"los 21", "los veintiuno"},
                   {"estas 500", "estas quinientas"},
                   {"las 21.000", "las veintiún mil"},
                   {"las 21 perritas", "las veintiuna perritas"},
                   {"las 1.000.000 personas", "las un millón de personas"}});
}

// "1" before a noun is never the standalone "uno": a noun of the lists takes its gender, any
// other word taken for a noun the gender of its ending; words that are no noun keep the number as
// said on its own.
TEST(SpanishGrammar, OneBeforeANounIsNeverTheStandaloneWord) {
    // The ending alone would mislead in both directions. "sistema", "mapas", "problema" and
    // "periodista" end like feminines but take "un", while "nuez", "costumbres" and "muchedumbre"
    // are feminine without a final "a". Verbs and adverbs such as "trabaja", "ahora", "fuera",
    // "encima" and "cerca" also end in "a", yet must leave "uno" alone. In "1 docena de huevos"
    // the word straight after the number decides, not the later noun.
    expectSpanish({{"1 docena", "una docena"},
                   {"Compré 1 sandía.", "Compré una sandía."},
                   {"21 costumbres", "veintiuna costumbres"},
                   {"1 muchedumbre", "una muchedumbre"},
                   {"31 piñas", "treinta y una piñas"},
                   {"1 sistema", "un sistema"},
                   {"21 mapas", "veintiún mapas"},
                   {"1 periodista", "un periodista"},
                   {"1 problema", "un problema"},
                   {"Solo 1 trabaja aquí.", "Solo uno trabaja aquí."},
                   {"Solo 1 trabajaba.", "Solo uno trabajaba."},
                   {"1 docena de huevos", "una docena de huevos"},
                   {"21 perritos", "veintiún perritos"},
                   {"Tengo 1 gatito.", "Tengo un gatito."},
                   {"31 ordenadores", "treinta y un ordenadores"},
                   {"Los 31 ganadores", "Los treinta y un ganadores"},
                   {"1 bicicleta", "una bicicleta"},
                   {"21 vacas", "veintiuna vacas"},
                   {"101 fresas", "ciento una fresas"},
                   {"1 quincena", "una quincena"},
                   {"41 aplicaciones", "cuarenta y una aplicaciones"},
                   {"1 muñeca", "una muñeca"},
                   {"1 nuez", "una nuez"},
                   {"21 nueces", "veintiuna nueces"},
                   {"21 mil personas", "veintiún mil personas"},
                   {"1.000.000 perritos", "un millón de perritos"},
                   {"¿Tienes 1 perrito?", "¿Tienes un perrito?"},
                   {"1 de cada 3", "uno de cada tres"},
                   {"Los 21 llegaron tarde.", "Los veintiuno llegaron tarde."},
                   {"Solo 1 aprobó el examen.", "Solo uno aprobó el examen."},
                   {"El número es 1 ahora.", "El número es uno ahora."},
                   {"Quedó 1 fuera.", "Quedó uno fuera."},
                   {"Dejé 1 encima de la mesa.", "Dejé uno encima de la mesa."},
                   {"Vive 1 cerca y 1 acá.", "Vive uno cerca y uno acá."},
                   {"Quedan 21 jamás vistos.", "Quedan veintiuno jamás vistos."},
                   {"el 21 es primo", "el veintiuno es primo"},
                   {"21 y 22", "veintiuno y veintidós"},
                   {"1 sobre 3", "uno sobre tres"},
                   {"1 x 2", "uno x dos"},
                   {"Capítulo 1 Introducción", "Capítulo uno Introducción"}});
}

// A day and a month without a year are a date where no fraction is written that way (a first
// number of two digits, a leading zero) and after a weekday or a word of dates and deadlines;
// elsewhere "7/4" stays a fraction.
TEST(SpanishGrammar, DaysAndMonthsWithoutAYearAreDates) {
    // Several pairs differ only in their context: "hasta el 7/4" is a date, but "hasta 3/4"
    // without the article is a fraction. In "15/4 y 7/4" the second follows the first as a date,
    // while the "3/4" before "partes" stays a fraction although 3 April exists. "1/12" alone is a
    // fraction too. "31/2" has a first number of two digits, but February has no day 31, so it
    // falls back to "treinta y un medios".
    expectSpanish(
        {{"El martes 15/4 hay examen", "El martes quince de abril hay examen"},
         {"15/4", "quince de abril"},
         {"25/12", "veinticinco de diciembre"},
         {"05/04", "cinco de abril"},
         {"5/04", "cinco de abril"},
         {"10/3", "diez de marzo"},
         {"6/1", "seis de enero"},
         {"el jueves 7/4", "el jueves siete de abril"},
         {"Sábado, 1/3", "Sábado, uno de marzo"},
         {"hasta el 7/4", "hasta el siete de abril"},
         {"a partir del 2/5", "a partir del dos de mayo"},
         {"del 7/4 al 9/4", "del siete de abril al nueve de abril"},
         {"Fecha: 7/4", "Fecha: siete de abril"},
         {"Plazo de entrega: 3/5.", "Plazo de entrega: tres de mayo."},
         {"El plazo vence el 1/6", "El plazo vence el uno de junio"},
         {"(martes 15/4)", "(martes quince de abril)"},
         {"El examen será el lunes 4/11, no el 5/11.", "El examen será el lunes cuatro de noviembre, no el cinco de noviembre."},
         {"15/4 y 7/4", "quince de abril y siete de abril"},
         {"El 15/4 se vendieron 3/4 partes.", "El quince de abril se vendieron tres cuartas partes."},
         {"7/4", "siete cuartos"},
         {"1/12", "un doceavo"},
         {"hasta 3/4", "hasta tres cuartos"},
         {"Llene hasta 3/4 de la taza.", "Llene hasta tres cuartos de la taza."},
         {"31/2", "treinta y un medios"}});
}

// The marks written straight before and after a reading stay as written beside its words, also
// those that are not ASCII.
TEST(SpanishGrammar, MarksBesideAReadingKeepTheirSpacing) {
    // The blanks inside "« 5 »" must survive, and none may appear inside "«5»". The dashes around
    // 5 are punctuation, so no "menos" is said. In "¿5 €?" and "¡21 casas!" the marks enclose a
    // reading longer than the number, so they must not cut the sign or noun off from it.
    expectSpanish({{"¿2 o 3?", "¿dos o tres?"},
                   {"¡21 casas!", "¡veintiuna casas!"},
                   {"«5»", "«cinco»"},
                   {"« 5 »", "« cinco »"},
                   {"“5”", "“cinco”"},
                   {"‘5’", "‘cinco’"},
                   {"—5—", "—cinco—"},
                   {"¿5 €?", "¿cinco euros?"},
                   {"(14:30)", "(catorce y treinta)"},
                   {"«21 casas»,", "«veintiuna casas»,"},
                   {"¿Quedan 1.500 personas?", "¿Quedan mil quinientas personas?"}});
}

TEST(SpanishGrammar, OrdinalsShortenBeforeAMasculineNoun) {
    // Only "primero" and "tercero" lose their final "o", also at the end of a longer ordinal: 21
    // gives "vigésimo primer" and 13 "decimotercer", while "segundo" stays. The feminine never
    // shortens. A noun must follow: "de" in "el 1.º de mayo" is none, and "quedó 3.º" has nothing
    // after it. The ending "er" already writes the short form.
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
    // There are three patterns here. A half agrees with its noun and drops "un" ("media taza",
    // "medio kilo"); before "parte" or "partes" the denominator becomes a feminine ordinal ("dos
    // terceras partes"); thirds and quarters of other measured nouns take "de" ("tres cuartos de
    // taza"). "perrito" is not treated as something measured, so the plain fraction stands before
    // it.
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
    // Two decimals are read as one number, so 14 is "catorce", but a leading zero must be heard:
    // 05 is "cero cinco". Three decimals are read digit by digit. The point only groups thousands;
    // the comma starts the decimals.
    expectSpanish({{"3,14", "tres coma catorce"},
                   {"3,05", "tres coma cero cinco"},
                   {"3,141", "tres coma uno cuatro uno"},
                   {"-0,5", "menos cero coma cinco"},
                   {"1.234,5", "mil doscientos treinta y cuatro coma cinco"}});
}

TEST(SpanishGrammar, Fractions) {
    // The numerator 1 is "un" and keeps the denominator singular; larger ones make it plural.
    // Denominators have their own words: "tercio" for 3, "doceavo" for 12, "centésimo" for 100.
    expectSpanish({{"1/2", "un medio"},
                   {"3/4", "tres cuartos"},
                   {"1/3", "un tercio"},
                   {"2/3", "dos tercios"},
                   {"1/12", "un doceavo"},
                   {"5/100", "cinco centésimos"}});
}

TEST(SpanishGrammar, Money) {
    // The sign may stand on either side of the amount. The number agrees with the currency, so 21
    // is "veintiún euros" but "veintiuna libras". The whole and the cents choose singular or
    // plural separately: 1,01 is "un euro con un céntimo". A zero whole part is left out, so 0,50
    // is only "cincuenta céntimos", and whole millions take "de" as before any noun.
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

// Amounts as ICU writes them in Spain: the dollar as "US$", a blank that breaks no line before
// the sign, a minus before a debit.
TEST(SpanishGrammar, MoneyAsIcuWritesIt) {
    // Cents of ",00" are not said. The smaller unit follows the currency: 56 is "centavos" after
    // dollars and "céntimos" after euros. "US$" must be taken as one sign, before or after the
    // amount, and "USD" reads the same.
    expectSpanish({{"1.234,56\u00A0US$", "mil doscientos treinta y cuatro dólares con cincuenta y seis centavos"},
                   {"5,00\u00A0US$", "cinco dólares"},
                   {"US$1", "un dólar"},
                   {"-1.234,56\u00A0€", "menos mil doscientos treinta y cuatro euros con cincuenta y seis céntimos"},
                   {"-21\u00A0US$", "menos veintiún dólares"},
                   {"\u22125 £", "menos cinco libras"},
                   {"-5,00\u00A0USD", "menos cinco dólares"}});
}

TEST(SpanishGrammar, Measures) {
    // The number agrees with the spoken unit, not with its symbol: "h", "t" and "mi" stand for
    // feminine words, so 200 t is "doscientas toneladas". One takes the singular and a decimal
    // such as 2,5 the plural. "12in" shows that a known unit may be glued to the digits.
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
    // The hour is feminine, so 1:05 is "una y cinco", with no zero said for the minutes; zero
    // minutes become "en punto". An "h" after the time adds no word. With "p. m." the part of the
    // day depends on the hour: "de la tarde" at 2:30, "de la noche" at 9:15 and "del mediodía" at
    // 12:00.
    expectSpanish({{"14:30", "catorce y treinta"},
                   {"14:00", "catorce en punto"},
                   {"14:30 h", "catorce y treinta"},
                   {"1:05", "una y cinco"},
                   {"14:30:15", "catorce y treinta y quince segundos"},
                   {"2:30 p. m.", "dos y treinta de la tarde."},
                   {"9:15 p.m.", "nueve y quince de la noche."},
                   {"12:00 p. m.", "doce en punto del mediodía."},
                   {"7:45 a. m.", "siete y cuarenta y cinco de la mañana."}});
}

// The point of "p. m." that also ends the text ends the reading's sentence: it stays once,
// before the closing quotes and brackets after it. Inside a sentence, and before another mark,
// the point is the abbreviation's alone.
TEST(SpanishGrammar, AnAbbreviationsPointThatEndsTheTextStays) {
    // A blank at the very end is dropped, but a line break there is kept. "p. m." in mid-sentence
    // gives the same words whether or not the sentence ends with its own point, so the
    // abbreviation's point must not be moved to the end. In "pm." and "14:30 h." the point is
    // outside the short form and simply stays.
    expectSpanish({{"Nos vemos a las 2:30 p. m.", "Nos vemos a las dos y treinta de la tarde."},
                   {"Nos vemos a las 2:30 p. m. ", "Nos vemos a las dos y treinta de la tarde."},
                   {"Nos vemos a las 2:30 p. m.\n", "Nos vemos a las dos y treinta de la tarde.\n"},
                   {"Dijo: «Llego a las 2:30 p. m.»", "Dijo: «Llego a las dos y treinta de la tarde.»"},
                   {"Dijo: “Llego a las 2:30 p. m.” ", "Dijo: “Llego a las dos y treinta de la tarde.”"},
                   {"Llega (a las 7:05 a. m.)", "Llega (a las siete y cinco de la mañana.)"},
                   {"Llega a las 9:15 p.m.", "Llega a las nueve y quince de la noche."},
                   {"Llega a las 7:05 a.m.", "Llega a las siete y cinco de la mañana."},
                   {"A las 2:30 p. m. llegó.", "A las dos y treinta de la tarde llegó."},
                   {"A las 2:30 p. m. llegó", "A las dos y treinta de la tarde llegó"},
                   {"A las 2:30 p. m., llegó", "A las dos y treinta de la tarde, llegó"},
                   {"¿A las 2:30 a. m.? ", "¿A las dos y treinta de la mañana?"},
                   {"¡A las 2:30 p. m.!", "¡A las dos y treinta de la tarde!"},
                   {"A las 2:30 pm.", "A las dos y treinta de la tarde."},
                   {"A las 2:30 PM.", "A las dos y treinta de la tarde."},
                   {"A las 14:30 h.", "A las catorce y treinta."}});
}

TEST(SpanishGrammar, Dates) {
    // With slashes the day comes first, so 05/01 is 5 January; with hyphens the year does. A
    // leading zero is not said and the month comes out in lower case. The shortened months here
    // are dates only with a year: "1 mar." has none, so "mar" is read as the noun sea, "un mar",
    // and "5 may" reads only its number.
    expectSpanish({{"5 de enero de 2024", "cinco de enero de dos mil veinticuatro"},
                   {"05/01/2024", "cinco de enero de dos mil veinticuatro"},
                   {"5/1/2024", "cinco de enero de dos mil veinticuatro"},
                   {"2024-01-05", "cinco de enero de dos mil veinticuatro"},
                   {"1 de enero", "uno de enero"},
                   {"31 de Diciembre de 1999", "treinta y uno de diciembre de mil novecientos noventa y nueve"},
                   {"Llegó el 1 feb 2000.", "Llegó el uno de febrero de dos mil."},
                   {"5 Ene. 2024", "cinco de enero de dos mil veinticuatro"},
                   {"21 sept 2001", "veintiuno de septiembre de dos mil uno"},
                   {"Vi 1 mar.", "Vi un mar."},
                   {"El 5 may fue.", "El cinco may fue."}});
}

// Nine digits in threes that start with 6 to 9 are a telephone number.
TEST(SpanishGrammar, Telephone) {
    // Digits are said one by one, and each written group ends with a comma in the reading. The
    // writer's grouping is therefore kept: "912 345 678" gives three groups and "91 234 56 78"
    // four. The prefix is a group of its own after "más".
    expectSpanish({{"912 345 678", "nueve uno dos, tres cuatro cinco, seis siete ocho"},
                   {"91 234 56 78", "nueve uno, dos tres cuatro, cinco seis, siete ocho"},
                   {"612 34 56 78", "seis uno dos, tres cuatro, cinco seis, siete ocho"},
                   {"912-345-678", "nueve uno dos, tres cuatro cinco, seis siete ocho"},
                   {"+34 912 345 678", "más tres cuatro, nueve uno dos, tres cuatro cinco, seis siete ocho"}});
}

TEST(SpanishGrammar, Electronic) {
    // Some parts are said as words ("ejemplo", "com") and others letter by letter ("https", "www",
    // "es"). The marks are spoken too, so "://" becomes "dos puntos barra barra" and "_" becomes
    // "guion bajo".
    expectSpanish(
        {{"ana.garcia@ejemplo.es", "ana punto garcia arroba ejemplo punto e s"},
         {"https://www.ejemplo.com/a_b", "h t t p s dos puntos barra barra w w w punto ejemplo punto com barra a guion bajo b"}});
}

TEST(SpanishGrammar, NoHalfReadings) {
    // A digit joined to a letter or mark that forms no known reading must leave the whole text
    // alone, not read "5x" as "cinco" and a stray "x". "1.5" and "3.14" are here because a point
    // groups thousands and needs three digits after it. EXPECT_EQ does not stop the loop, so one
    // failure still lets the other texts run.
    for (const char* text : {"v1.2.3", "10-12", "A-5", "1.5", "3.14", "12,345,67", "5.5.5.5", "x5", "5x", "$1,5,3", "+5",
                             "5+",     "#5",    "x=5", "5*",  "~5",   "5&",        "5_",      "@5", "%5", "5°",     "5§"})
        EXPECT_EQ(normalised(text, "es"), text);
    // The counterpart: brackets and question marks enclose a number without joining it, so the 5
    // must be read.
    expectSpanish({{"(5)", "(cinco)"}, {"¿5?", "¿cinco?"}});
}

TEST(SpanishGrammar, SentencesMixClassesWordsAndPunctuation) {
    // A reading is not capitalised at the start of a sentence, as "cinco euros" after the question
    // shows. The second text puts a date, a time and a temperature in one sentence, where the
    // comma after 9:05 and the final point must survive beside the words.
    expectSpanish({{"¿Cuánto cuesta? 5 €.", "¿Cuánto cuesta? cinco euros."},
                   {"El 5 de enero de 2024 a las 9:05, hacía -3 °C.",
                    "El cinco de enero de dos mil veinticuatro a las nueve y cinco, hacía menos tres grados Celsius."}});
}

TEST(SpanishGrammar, TextWithoutAnyFormComesBackAsWritten) {
    // The first text holds two blanks and a tab, so it fails if inner spacing is tidied. "3b",
    // "A320" and "MP3" have digits inside a word, which must not be taken for numbers.
    for (const char* text : {"¡Hola, mundo!  Sin números\taquí.", "«Texto» – “cita” …", "p. ej. etc.", "Calle 3b", "A320 y MP3"})
        EXPECT_EQ(normalised(text, "es"), text);
}

} // namespace
} // namespace textnorm
