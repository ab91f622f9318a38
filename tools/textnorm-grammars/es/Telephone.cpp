// "912 345 678", "91 234 56 78", "612 34 56 78", "912-345-678" and "+34 912 345 678": digits
// one by one, a comma between the written groups. Nine digits in threes that start with 6 to 9
// are a telephone number rather than a number with blanks between its thousands.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {

Fst telephoneToken() {
    std::vector<std::string> national;
    for (char first : {'6', '7', '8', '9'})
        for (const char* rest : {"dd ddd ddd", "dd dd dd dd", "d ddd dd dd", "dd-ddd-ddd"})
            national.push_back(first + std::string(rest));
    const std::vector<std::string> international = {"ddd ddd ddd", "ddd dd dd dd", "dd ddd dd dd", "ddddddddd"};
    return token(telephoneBlock(digitNames(), "más", national, international));
}

} // namespace textnorm::tool::es
