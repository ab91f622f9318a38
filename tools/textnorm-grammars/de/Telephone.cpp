// "030 12345678", "030/1234567", "0151-23456789", "(030) 1234567", "+49 30 12345678" and
// "+49 (0)30 12345678": digits one by one, a comma between the written groups.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {

Fst telephoneToken() {
    const std::vector<std::string> national = {"0ddoo dddooooo",   "0ddoo/dddooooo",  "0ddoo-dddooooo",
                                               "(0ddoo) dddooooo", "0ddoo dddo dddo", "0ddoo ddd dd dd"};
    const std::vector<std::string> international = {"ddoo dddooooo", "(0)ddoo dddooooo", "ddoo-dddooooo", "ddoo/dddooooo",
                                                    "ddoo ddd dd dd"};
    return token(telephoneBlock(digitNames(), "plus", national, international));
}

} // namespace textnorm::tool::de
