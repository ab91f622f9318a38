// "ana.garcia@ejemplo.es" ana punto garcia arroba ejemplo punto e s; URLs with "www." or a protocol.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {

Fst electronicToken() {
    const AddressWords words = {digitNames(),
                                {{".", "punto"},
                                 {"-", "guion"},
                                 {"_", "guion bajo"},
                                 {"/", "barra"},
                                 {":", "dos puntos"},
                                 {"~", "virgulilla"},
                                 {"%", "por ciento"},
                                 {"+", "más"},
                                 {"=", "igual"},
                                 {"?", "interrogación"},
                                 {"&", "y"},
                                 {"#", "almohadilla"}}};
    return token(electronicBlock(words));
}

} // namespace textnorm::tool::es
