// An amount with its currency: "¥5.50" -> 五点五元, "$5" -> 五美元, "5.5元" -> 五点五元, "¥2" -> 两元,
// "2万元" -> 两万元, "JP¥500" -> 五百日元 (ICU's sign of the yen), "-¥5" -> 负五元. A whole amount is a
// count (两 before the currency); cents read as decimals.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {
namespace {

Fst amount() {
    Fst whole = seq({field("integer_part", countWords()), opt(seq({del("."), plus(del("0"))}))});
    Fst cents = seq({field("integer_part", cardinalWords()), fractionalField()});
    return seq({alt({std::move(whole), std::move(cents)}), opt(scaleField())});
}

} // namespace

Fst moneyToken() {
    Pairs before = {{"¥", "元"},   {"￥", "元"},  {"$", "美元"},   {"US$", "美元"},
                    {"€", "欧元"}, {"£", "英镑"}, {"HK$", "港元"}, {"JP¥", "日元"}};
    Pairs after = {{"元", "元"},     {"块", "块"},     {"美元", "美元"}, {"欧元", "欧元"},
                   {"英镑", "英镑"}, {"港元", "港元"}, {"日元", "日元"}};
    // A sign stands before the amount and is said after it: its field comes first, and the
    // verbalizer takes the order amount, currency, which one of the driver's orderings offers.
    Fst signed_ = seq({field("currency", rewrites(before)), amount()});
    // A minus before the whole ("-¥5", as a debit is written) is said first.
    return token(
        block("money", seq({opt(negativeField()), alt({std::move(signed_), seq({amount(), field("currency", rewrites(after))})})})));
}

} // namespace textnorm::tool::zh
