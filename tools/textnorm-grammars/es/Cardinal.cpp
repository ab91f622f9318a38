// Whole numbers: "21" veintiuno, "1.000" mil, "21.000" veintiún mil, "1 000 000" un millón,
// "1.000.000.000" mil millones, "-5" menos cinco.
#include "tools/textnorm-grammars/es/Spanish.h"

#include <algorithm>

namespace textnorm::tool::es {
namespace {

const char* const kUnits[] = {"", "", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"};
const char* const kTeens[] = {"diez",   "once",      "doce",       "trece",     "catorce",
                              "quince", "dieciséis", "diecisiete", "dieciocho", "diecinueve"};
const char* const kTwenties[] = {"veinte",      "",           "veintidós",   "veintitrés", "veinticuatro",
                                 "veinticinco", "veintiséis", "veintisiete", "veintiocho", "veintinueve"};
const char* const kTens[] = {"", "", "", "treinta", "cuarenta", "cincuenta", "sesenta", "setenta", "ochenta", "noventa"};
const char* const kHundreds[] = {"",         "ciento",    "doscient",  "trescient", "cuatrocient",
                                 "quinient", "seiscient", "setecient", "ochocient", "novecient"};

// The groups of a number: "mil" after thousands, "millón"/"millones" after the millions, which
// count up to a thousand thousand ("mil millones"). "un" before "mil" and "millones". Before a
// feminine noun the hundreds of the units and of the thousands agree with it ("doscientas mil
// personas"); those of the millions count "millones", which is masculine.
NumberStyle style(const std::string& one, bool feminine) {
    NumberStyle s;
    s.zero = "cero";
    s.hundreds = [feminine](int position, int h, bool more) -> std::string {
        if (h == 1) return more ? "ciento " : "cien ";
        return std::string(kHundreds[h]) + (feminine && position <= 1 ? "as " : "os ");
    };
    s.rest = [one](int position, int r) { return below100(r, position == 0 ? one : "un"); };
    s.scale = [](int position) -> std::string {
        const char* const scales[] = {"", " mil ", " millones ", " mil "};
        return scales[position];
    };
    s.one = [one](int position, bool leading) -> std::string {
        if (position == 0) return one;
        if (position == 2) return leading ? " un millón " : " un millones ";
        return " mil ";
    };
    // Below a thousand millions written, "millones" is said even when its own group is zero.
    s.none = [](int position) { return std::string(position == 2 ? " millones " : ""); };
    return s;
}

} // namespace

std::string below100(int n, const std::string& one) {
    if (n == 1) return one;
    if (n < 10) return kUnits[n];
    if (n < 20) return kTeens[n - 10];
    if (n == 21) return one == "uno" ? "veintiuno" : one == "un" ? "veintiún" : "veintiuna";
    if (n < 30) return kTwenties[n - 20];
    return std::string(kTens[n / 10]) + (n % 10 ? " y " + below100(n % 10, one) : "");
}

const std::vector<std::string>& digitNames() {
    static const std::vector<std::string> names = {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"};
    return names;
}

// Built once: every class reads numbers.
Fst cardinalWords() {
    static const Fst words = wholeNumber(style("uno", false));
    return words;
}

Fst cardinalBefore(bool feminine) {
    static const Fst masculine = wholeNumber(style("un", false)), femForm = wholeNumber(style("una", true));
    return feminine ? femForm : masculine;
}

Amounts amounts() { return {cardinalBefore(false), cardinalBefore(true), decimalBlock()}; }

Fst cardinalToken() { return token(block("cardinal", seq({opt(negativeSign()), field("integer", cardinalWords())}))); }

Fst cardinalTokenBefore(bool feminine) { return token(block("cardinal", field("integer", cardinalBefore(feminine)))); }

namespace {

// A number before a noun of the gender: a number of whole millions takes "de", "un millón de
// personas".
Fst countingToken(bool feminine) {
    const Fst& number = cardinalBefore(feminine);
    Fst said = alt({number, weighted(seq({restrictInput(wholeMillions(), number), ins(" de")}), -0.01f)});
    return token(block("cardinal", field("integer", compact(std::move(said)))));
}

// The letters of Spanish words in lower case, and of the words it borrows.
Fst lowerCaseLetter() {
    std::vector<std::string> letters;
    for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(1, c);
    for (const char* c : {"á", "é", "í", "ó", "ú", "ü", "ñ", "à", "è", "ì", "ò", "ù", "ç", "â", "ê", "î", "ô", "û", "ë", "ï"})
        letters.emplace_back(c);
    std::vector<Fst> forms;
    for (const auto& l : letters) forms.push_back(accept(l));
    return compact(alt(std::move(forms)));
}

// The plural of the nouns listed by their singular: a vowel takes "s", "-ión" makes "-iones",
// "-z" "-ces", another consonant takes "es"; "-is" stays ("crisis", "dosis").
std::string pluralOf(const std::string& noun) {
    if (endsWith(noun, "is")) return noun;
    if (endsWith(noun, "ión")) return noun.substr(0, noun.size() - 4) + "iones";
    if (endsWith(noun, "z")) return noun.substr(0, noun.size() - 1) + "ces";
    for (const char* vowel : {"a", "e", "i", "o", "u", "á", "é", "í", "ó", "ú"})
        if (endsWith(noun, vowel)) return noun + "s";
    return noun + "es";
}

// Words that follow a number without being a noun it counts, so the number stays as said on its
// own: "1 de cada 3" uno de cada tres, "los 21 que vinieron" los veintiuno que vinieron. Articles,
// pronouns, prepositions, conjunctions and adverbs, then the commonest verbs.
const std::vector<std::string> kDeterminersAndPronouns = {
    "el",       "la",       "lo",       "los",     "las",   "un",     "una",  "uno",     "unos",    "unas",     "este",     "esta",
    "esto",     "estos",    "estas",    "ese",     "esa",   "eso",    "esos", "esas",    "aquel",   "aquella",  "aquello",  "aquellos",
    "aquellas", "mi",       "mis",      "tu",      "tus",   "su",     "sus",  "nuestro", "nuestra", "nuestros", "nuestras", "vuestro",
    "vuestra",  "vuestros", "vuestras", "yo",      "tú",    "él",     "ella", "ello",    "ellos",   "ellas",    "nosotros", "nosotras",
    "vosotros", "vosotras", "usted",    "ustedes", "me",    "te",     "se",   "nos",     "os",      "le",       "les",      "que",
    "qué",      "quien",    "quienes",  "quién",   "cual",  "cuales", "cuál", "cuyo",    "cuya",    "cuyos",    "cuyas",    "algo",
    "nada",     "nadie",    "todo",     "toda",    "todos", "todas",  "cada", "otro",    "otra",    "otros",    "otras",    "ambos",
    "ambas",    "mismo",    "misma",    "mismos",  "mismas"};
const std::vector<std::string> kParticles = {"a",       "al",      "ante",     "bajo",      "con",         "contra",
                                             "de",      "del",     "desde",    "durante",   "en",          "entre",
                                             "hacia",   "hasta",   "mediante", "para",      "por",         "según",
                                             "sin",     "sobre",   "tras",     "versus",    "vía",         "y",
                                             "e",       "o",       "u",        "ni",        "pero",        "mas",
                                             "sino",    "aunque",  "porque",   "pues",      "si",          "como",
                                             "cuando",  "donde",   "mientras", "entonces",  "luego",       "más",
                                             "menos",   "muy",     "no",       "sí",        "ya",          "también",
                                             "tampoco", "solo",    "sólo",     "solamente", "aquí",        "ahí",
                                             "allí",    "allá",    "hoy",      "ayer",      "antes",       "después",
                                             "casi",    "apenas",  "bien",     "mal",       "así",         "tan",
                                             "tanto",   "tanta",   "tantos",   "tantas",    "siempre",     "nunca",
                                             "aún",     "todavía", "además",   "incluso",   "exactamente", "aproximadamente",
                                             "ahora",   "pronto",  "temprano", "enseguida", "quizá",       "quizás",
                                             "jamás",   "acá",     "cerca",    "lejos",     "fuera",       "afuera",
                                             "dentro",  "adentro", "encima",   "debajo",    "arriba",      "abajo",
                                             "delante", "detrás",  "vs"};
const std::vector<std::string> kCommonVerbs = {
    "es",     "son",    "era",      "eran",    "fue",      "fueron",    "será",       "serán",    "sea",      "sean",    "sería",
    "serían", "está",   "están",    "estaba",  "estaban",  "estuvo",    "estuvieron", "estará",   "estarán",  "hay",     "había",
    "habrá",  "hubo",   "ha",       "han",     "he",       "has",       "hemos",      "habían",   "tiene",    "tienen",  "tenía",
    "tenían", "tuvo",   "tuvieron", "tengo",   "tenemos",  "hace",      "hacen",      "hizo",     "hicieron", "va",      "van",
    "iba",    "iban",   "puede",    "pueden",  "podía",    "pudo",      "dice",       "dicen",    "dijo",     "dijeron", "sale",
    "salen",  "llega",  "llegan",   "queda",   "quedan",   "quedaron",  "falta",      "faltan",   "sigue",    "siguen",  "vale",
    "valen",  "cuesta", "cuestan",  "mide",    "miden",    "pesa",      "pesan",      "somos",    "sois",     "eres",    "estamos",
    "fuimos", "éramos", "trabaja",  "juega",   "habla",    "piensa",    "necesita",   "lleva",    "entra",    "espera",  "busca",
    "paga",   "canta",  "baila",    "estudia", "funciona", "participa", "acepta",     "contesta", "aparece",  "viene",   "sabe",
    "quiere", "conoce", "vive",     "come",    "corre",    "escribe",   "lee",        "usa",      "responde", "gana",    "pierde",
    "muere",  "nace",   "cae",      "sube",    "logra",    "consigue",  "aprueba",    "suspende"};

// A word taken for a noun the grammar does not know: three or more lower-case letters (an
// abbreviation, a letter or a capitalised name stays out), not one of those words.
const Fst& wordTakenForANoun() {
    static const Fst word = [] {
        const Fst letter = lowerCaseLetter();
        std::vector<std::string> notNouns = kDeterminersAndPronouns;
        for (const auto* more : {&kParticles, &kCommonVerbs}) notNouns.insert(notNouns.end(), more->begin(), more->end());
        return compact(minus(seq({letter, letter, plus(letter)}), wordOf(notNouns)));
    }();
    return word;
}

// Such a word of the number and gender asked for. After a number above one it ends in "s", as
// plural nouns do and most verb forms that follow a number used on its own do not ("los 21
// llegaron"); after one it does not end in "ó" or "aba", as past verbs do ("solo 1 aprobó",
// "solo 1 trabajaba"). Its ending tells its gender as it does for most Spanish nouns: "-a",
// "-ción", "-sión", "-dad", "-tad", "-tud" and "-umbre" feminine ("1 sandía" una sandía), the
// others masculine, and so are those in "-ista", which name both. The masculine nouns in "-a"
// are listed. Costs a little more than a listed noun, which keeps its own gender.
Fst unknownNoun(bool plural, bool feminine) {
    const Fst& word = wordTakenForANoun();
    auto endingIn = [plural](const std::vector<std::string>& endings) {
        std::vector<Fst> forms;
        for (const auto& e : endings) forms.push_back(accept(plural ? pluralOf(e) : e));
        return seq({star(anyByte()), alt(std::move(forms))});
    };
    Fst feminineEnding = minus(endingIn({"a", "ción", "sión", "dad", "tad", "tud", "umbre"}), endingIn({"ista"}));
    Fst form = plural ? restrictInput(seq({star(anyByte()), accept("s")}), word)
                      : minus(word, seq({star(anyByte()), alt({accept("ó"), accept("aba")})}));
    form = feminine ? restrictInput(feminineEnding, form) : minus(form, feminineEnding);
    return weighted(compact(std::move(form)), 0.01f);
}

// A number before a noun of the gender, listed or known by its ending: "1" as "un" or "una"
// before a singular, every other number before a plural, or, masculine, before "mil" written as
// a word ("21 mil" veintiún mil, as "21.000").
Fst countedBefore(bool feminine) {
    const Fst listed = wordOf(nouns().of(feminine ? Gender::feminine : Gender::masculine));
    Fst one = restrictInput(accept("1"), countingToken(feminine)), many = restrictInput(notOne(), countingToken(feminine));
    Fst plural = feminine ? alt({listed, unknownNoun(true, true)}) : alt({listed, accept("mil"), unknownNoun(true, false)});
    return alt(
        {beforeWord(std::move(one), alt({listed, unknownNoun(false, feminine)})), beforeWord(std::move(many), std::move(plural))});
}

} // namespace

// "1" before a noun is never the standalone "uno": "21 casas" veintiuna casas, "21 perritos"
// veintiún perritos.
Fst countedToken() { return alt({countedBefore(false), countedBefore(true)}); }

// "las 21" las veintiuna, "las 21 bicicletas" las veintiuna bicicletas, "las 1.000.000 personas"
// las un millón de personas.
Fst countedAfterFeminineArticle() {
    // Whatever its ending: the article says the gender.
    Fst word = alt({wordOf(nouns().feminine), wordTakenForANoun()});
    Fst millions = token(block("cardinal", field("integer", seq({restrictInput(wholeMillions(), cardinalBefore(true)), ins(" de")}))));
    return alt({seq({cardinalTokenBefore(true), opt(seq({gap(), plainWordToken(word)}))}), beforeWord(std::move(millions), word)});
}

namespace {

// More common feminine nouns, by their singular: measures and portions, people, animals, food,
// times, places, vehicles, things and the words of work and documents. Nouns of both genders
// ("estudiante", "capital", "orden") are left out.
// Masculine nouns in "-a", which the ending of a noun the grammar does not know would take for
// feminine ("1 sistema" un sistema).
const std::vector<std::string> kMasculineInA = {"sistema",  "tema",     "clima",     "mapa",       "planeta", "poema",  "drama",
                                                "dilema",   "esquema",  "síntoma",   "diagrama",   "teorema", "aroma",  "fantasma",
                                                "pijama",   "panorama", "enigma",    "trauma",     "emblema", "sofá",   "tranvía",
                                                "mediodía", "cometa",   "telegrama", "crucigrama", "poeta",   "pirata", "astronauta",
                                                "gorila",   "koala",    "puma",      "dogma",      "prisma",  "lema"};

const std::vector<std::string> kMoreFeminine = {
    "docena",      "decena",      "centena",     "veintena",      "treintena",   "cuarentena", "quincena",     "mitad",
    "pizca",       "ración",      "loncha",      "rodaja",        "lata",        "copa",       "jarra",        "cesta",
    "barra",       "tableta",     "hoja",        "tanda",         "serie",       "ronda",      "fila",         "capa",
    "cápsula",     "dosis",       "caloría",     "hectárea",      "yarda",       "chica",      "señora",       "señorita",
    "abuela",      "tía",         "prima",       "nieta",         "sobrina",     "esposa",     "novia",        "vecina",
    "alumna",      "profesora",   "doctora",     "enfermera",     "compañera",   "jugadora",   "trabajadora",  "empleada",
    "ciudadana",   "mascota",     "vaca",        "oveja",         "cabra",       "gallina",    "perra",        "gata",
    "abeja",       "hormiga",     "mosca",       "araña",         "ballena",     "tortuga",    "rana",         "serpiente",
    "paloma",      "yegua",       "pera",        "uva",           "fresa",       "cereza",     "patata",       "zanahoria",
    "cebolla",     "lechuga",     "pizza",       "hamburguesa",   "empanada",    "tortilla",   "arepa",        "croqueta",
    "salchicha",   "chuleta",     "bebida",      "comida",        "cena",        "fruta",      "verdura",      "tarta",
    "magdalena",   "aceituna",    "nuez",        "almendra",      "mañana",      "madrugada",  "época",        "fase",
    "fecha",       "edad",        "avenida",     "carretera",     "autopista",   "ruta",       "estación",     "parada",
    "farmacia",    "panadería",   "biblioteca",  "fábrica",       "granja",      "finca",      "zona",         "comunidad",
    "nación",      "república",   "frontera",    "cocina",        "ducha",       "escalera",   "pared",        "torre",
    "casilla",     "celda",       "cárcel",      "prisión",       "cueva",       "bicicleta",  "moto",         "motocicleta",
    "camioneta",   "furgoneta",   "nave",        "lancha",        "barca",       "avioneta",   "ambulancia",   "grúa",
    "lámpara",     "llave",       "cuchara",     "tijera",        "computadora", "impresora",  "pantalla",     "cámara",
    "batería",     "pila",        "rueda",       "maleta",        "mochila",     "cartera",    "camiseta",     "chaqueta",
    "falda",       "blusa",       "corbata",     "bufanda",       "gorra",       "bota",       "zapatilla",    "prenda",
    "sábana",      "toalla",      "almohada",    "manta",         "alfombra",    "vela",       "pelota",       "muñeca",
    "guitarra",    "flor",        "moneda",      "tarjeta",       "carpeta",     "factura",    "cuota",        "tasa",
    "deuda",       "multa",       "oferta",      "venta",         "compra",      "reserva",    "cita",         "asignatura",
    "materia",     "lección",     "prueba",      "encuesta",      "elección",    "propuesta",  "queja",        "solicitud",
    "petición",    "consulta",    "conferencia", "charla",        "fiesta",      "boda",       "competición",  "carrera",
    "partida",     "liga",        "oportunidad", "posibilidad",   "alternativa", "solución",   "medida",       "regla",
    "norma",       "causa",       "frase",       "oración",       "cifra",       "novela",     "revista",      "noticia",
    "enfermedad",  "vacuna",      "célula",      "molécula",      "proteína",    "bacteria",   "semilla",      "raíz",
    "rama",        "herramienta", "aplicación",  "actualización", "contraseña",  "tabla",      "lista",        "tecla",
    "pestaña",     "instrucción", "variable",    "conexión",      "transacción", "operación",  "organización", "asociación",
    "institución", "agencia",     "sucursal",    "marca",         "red",         "compañía",   "sociedad",     "cantidad",
    "clínica",     "cirugía",     "herida",      "lesión",        "guerra",      "batalla",    "revolución",   "crisis",
    "votación",    "fuente",      "nube",        "clave",         "base",        "superficie", "apuesta",      "jugada",
    "canasta",     "ficha",       "lágrima",     "sonrisa",       "pierna",      "rodilla",    "oreja",        "nariz",
    "boca",        "uña",         "costilla",    "neurona",       "luz",         "voz",        "cruz"};

// `listed` with the nouns of `masculine` and `feminine` and their plurals added.
Nouns withMore(Nouns listed, const std::vector<std::string>& masculine, const std::vector<std::string>& feminine) {
    for (auto [more, forms] : {std::pair{&masculine, &listed.masculine}, {&feminine, &listed.feminine}})
        for (const auto& noun : *more)
            for (const std::string& form : {noun, pluralOf(noun)})
                if (std::find(forms->begin(), forms->end(), form) == forms->end()) forms->push_back(form);
    return listed;
}

} // namespace

// The nouns that decide the form of a number before them: "21 casas" veintiuna casas, "21
// coches" veintiún coches, "1 millón" un millón. The commonest counted nouns of written Spanish,
// the units and currencies written out, singular and plural. Feminine nouns that start with a
// stressed "a" ("agua", "arma", "aula") are left out: before them both "veintiún" and "veintiuna"
// are heard, and a noun the grammar does not know takes the masculine.
const Nouns& nouns() {
    static const Nouns listed = {
        {"año",        "años",         "día",      "días",      "mes",       "meses",      "siglo",      "siglos",
         "minuto",     "minutos",      "segundo",  "segundos",  "momento",   "momentos",   "millón",     "millones",
         "billón",     "billones",     "euro",     "euros",     "dólar",     "dólares",    "peso",       "pesos",
         "céntimo",    "céntimos",     "centavo",  "centavos",  "kilo",      "kilos",      "kilogramo",  "kilogramos",
         "gramo",      "gramos",       "metro",    "metros",    "kilómetro", "kilómetros", "centímetro", "centímetros",
         "milímetro",  "milímetros",   "litro",    "litros",    "grado",     "grados",     "hombre",     "hombres",
         "niño",       "niños",        "hijo",     "hijos",     "hermano",   "hermanos",   "amigo",      "amigos",
         "padre",      "padres",       "alumno",   "alumnos",   "profesor",  "profesores", "empleado",   "empleados",
         "trabajador", "trabajadores", "cliente",  "clientes",  "usuario",   "usuarios",   "habitante",  "habitantes",
         "jugador",    "jugadores",    "libro",    "libros",    "coche",     "coches",     "carro",      "carros",
         "país",       "países",       "lugar",    "lugares",   "punto",     "puntos",     "paso",       "pasos",
         "piso",       "pisos",        "caso",     "casos",     "trabajo",   "trabajos",   "problema",   "problemas",
         "grupo",      "grupos",       "equipo",   "equipos",   "partido",   "partidos",   "gol",        "goles",
         "voto",       "votos",        "asiento",  "asientos",  "billete",   "billetes",   "boleto",     "boletos",
         "capítulo",   "capítulos",    "artículo", "artículos", "ejemplo",   "ejemplos",   "tipo",       "tipos",
         "edificio",   "edificios",    "hotel",    "hoteles",   "hospital",  "hospitales", "estado",     "estados",
         "pueblo",     "pueblos",      "río",      "ríos",      "huevo",     "huevos",     "vaso",       "vasos",
         "plato",      "platos",       "paquete",  "paquetes",  "animal",    "animales",   "perro",      "perros",
         "gato",       "gatos",        "árbol",    "árboles",   "idioma",    "idiomas",    "nombre",     "nombres",
         "número",     "números",      "mensaje",  "mensajes",  "archivo",   "archivos",   "documento",  "documentos",
         "programa",   "programas",    "proyecto", "proyectos", "juego",     "juegos",     "premio",     "premios",
         "producto",   "productos",    "servicio", "servicios", "centro",    "centros",    "barrio",     "barrios",
         "turno",      "turnos",       "intento",  "intentos",  "carácter",  "caracteres", "byte",       "bytes",
         "bit",        "bits",         "valor",    "valores",   "error",     "errores",    "fichero",    "ficheros",
         "proceso",    "procesos"},
        {"casa",        "casas",         "persona",    "personas",     "mujer",       "mujeres",      "niña",    "niñas",
         "hija",        "hijas",         "madre",      "madres",       "hermana",     "hermanas",     "amiga",   "amigas",
         "vez",         "veces",         "hora",       "horas",        "semana",      "semanas",      "noche",   "noches",
         "tarde",       "tardes",        "década",     "décadas",      "parte",       "partes",       "cosa",    "cosas",
         "ciudad",      "ciudades",      "calle",      "calles",       "página",      "páginas",      "línea",   "líneas",
         "palabra",     "palabras",      "pregunta",   "preguntas",    "respuesta",   "respuestas",   "idea",    "ideas",
         "razón",       "razones",       "forma",      "formas",       "manera",      "maneras",      "vida",    "vidas",
         "historia",    "historias",     "familia",    "familias",     "empresa",     "empresas",     "escuela", "escuelas",
         "clase",       "clases",        "mesa",       "mesas",        "silla",       "sillas",       "puerta",  "puertas",
         "ventana",     "ventanas",      "habitación", "habitaciones", "planta",      "plantas",      "cama",    "camas",
         "taza",        "tazas",         "cucharada",  "cucharadas",   "cucharadita", "cucharaditas", "botella", "botellas",
         "caja",        "cajas",         "bolsa",      "bolsas",       "pieza",       "piezas",       "unidad",  "unidades",
         "copia",       "copias",        "versión",    "versiones",    "foto",        "fotos",        "imagen",  "imágenes",
         "película",    "películas",     "canción",    "canciones",    "carta",       "cartas",       "entrada", "entradas",
         "plaza",       "plazas",        "tonelada",   "toneladas",    "libra",       "libras",       "milla",   "millas",
         "pulgada",     "pulgadas",      "onza",       "onzas",        "vuelta",      "vueltas",      "opción",  "opciones",
         "ocasión",     "ocasiones",     "provincia",  "provincias",   "región",      "regiones",     "isla",    "islas",
         "montaña",     "montañas",      "playa",      "playas",       "tienda",      "tiendas",      "oficina", "oficinas",
         "iglesia",     "iglesias",      "sala",       "salas",        "manzana",     "manzanas",     "naranja", "naranjas",
         "cerveza",     "cervezas",      "galleta",    "galletas",     "camisa",      "camisas",      "mano",    "manos",
         "víctima",     "víctimas",      "especie",    "especies",     "estrella",    "estrellas",    "nota",    "notas",
         "cuenta",      "cuentas",       "tarea",      "tareas",       "reunión",     "reuniones",    "llamada", "llamadas",
         "visita",      "visitas",       "etapa",      "etapas",       "vivienda",    "viviendas",    "obra",    "obras",
         "ley",         "leyes",         "lengua",     "lenguas",      "letra",       "letras",       "máquina", "máquinas",
         "universidad", "universidades", "gota",       "gotas",        "rebanada",    "rebanadas",    "porción", "porciones",
         "pastilla",    "pastillas",     "jornada",    "jornadas",     "temporada",   "temporadas",   "edición", "ediciones",
         "sesión",      "sesiones",      "victoria",   "victorias",    "derrota",     "derrotas",     "medalla", "medallas",
         "columna",     "columnas",      "función",    "funciones",    "dirección",   "direcciones",  "salida",  "salidas",
         "sección",     "secciones"},
        {}};
    static const Nouns all = withMore(listed, kMasculineInA, kMoreFeminine);
    return all;
}

} // namespace textnorm::tool::es
