// Whole numbers: "21" veintiuno, "1.000" mil, "21.000" veintiún mil, "1 000 000" un millón,
// "1.000.000.000" mil millones, "-5" menos cinco.
#include "tools/textnorm-grammars/es/Spanish.h"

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

// A number of whole millions takes "de" before a noun: "un millón de personas".
Fst countedToken() {
    std::vector<Fst> forms;
    for (bool feminine : {false, true}) {
        const Fst& number = cardinalBefore(feminine);
        Fst said = alt({number, weighted(seq({restrictInput(wholeMillions(), number), ins(" de")}), -0.01f)});
        Fst reading = token(block("cardinal", field("integer", compact(std::move(said)))));
        forms.push_back(beforeWord(std::move(reading), wordOf(nouns().of(feminine ? Gender::feminine : Gender::masculine))));
    }
    return alt(std::move(forms));
}

// The nouns that decide the form of a number before them: "21 casas" veintiuna casas, "21
// coches" veintiún coches, "1 millón" un millón. The commonest counted nouns of written Spanish,
// the units and currencies written out, singular and plural. Feminine nouns that start with a
// stressed "a" ("agua", "arma", "aula") are left out: before them both "veintiún" and "veintiuna"
// are heard.
const Nouns& nouns() {
    static const Nouns all = {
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
    return all;
}

} // namespace textnorm::tool::es
