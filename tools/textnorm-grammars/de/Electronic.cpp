// "max.muster@example.com" max Punkt muster at example Punkt com; URLs with "www." or a protocol.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {

// Builds the token for mail and web addresses by giving electronicBlock the German vocabulary:
// first the digit names, whose position is the digit, then pairs of a mark and its word. A mark to
// be said differently is changed in these pairs.
Fst electronicToken() {
    const AddressWords words = {digitNames(),
                                {{".", "Punkt"},
                                 {"-", "Bindestrich"},
                                 {"_", "Unterstrich"},
                                 {"/", "Schrägstrich"},
                                 {":", "Doppelpunkt"},
                                 {"~", "Tilde"},
                                 {"%", "Prozent"},
                                 {"+", "Plus"},
                                 {"=", "gleich"},
                                 {"?", "Fragezeichen"},
                                 {"&", "und"},
                                 {"#", "Raute"}}};
    return token(electronicBlock(words));
}

} // namespace textnorm::tool::de
