// An amount with its currency: "¥5.50" -> 五点五元, "$5" -> 五美元, "5.5元" -> 五点五元. The amount
// reads as a decimal; the currency follows it.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {
namespace {

Fst amount() { return seq({field("integer_part", cardinalWords()), opt(fractionalDigits())}); }

} // namespace

Fst moneyToken() {
    Pairs before = {{"¥", "元"}, {"￥", "元"}, {"$", "美元"}, {"US$", "美元"}, {"€", "欧元"}, {"£", "英镑"}, {"HK$", "港元"}};
    Pairs after = {{"元", "元"},     {"块", "块"},     {"美元", "美元"}, {"欧元", "欧元"},
                   {"英镑", "英镑"}, {"港元", "港元"}, {"日元", "日元"}};
    std::vector<Fst> forms;
    for (const auto& [sign, word] : before) forms.push_back(seq({del(sign), amount(), field("currency", ins(word))}));
    forms.push_back(seq({amount(), field("currency", rewrites(after))}));
    return token(block("money", alt(std::move(forms))));
}

} // namespace textnorm::tool::zh
