// "₹1,500", "Rs. 500", "Rs 500", "$5", "₹5.50", "₹500/-" and "500₹": the amount, the currency,
// and paise or cents of one or two digits. The "/-" of a whole amount in rupees is not said; a
// minus before it is said first.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {
namespace {

struct Currency {
    std::vector<std::string> signs;
    const char *major, *minor;
};

const Currency kCurrencies[] = {
    {{"₹", "Rs.", "Rs", "रु."}, "रुपये", "पैसे"}, {{"$"}, "डॉलर", "सेंट"}, {{"€"}, "यूरो", "सेंट"}, {{"£"}, "पाउंड", "पेंस"}};

} // namespace

Fst moneyToken() {
    // The currency is written before the amount and said after it: its field comes first and the
    // verbalizer takes the order amount, currency, which one of the driver's orderings offers.
    Pairs signs;
    for (const auto& c : kCurrencies)
        for (const auto& s : c.signs) signs.emplace_back(s, c.major);
    Pairs cents;
    for (int n = 1; n <= 99; ++n) cents.emplace_back(std::string(1, char('0' + n / 10)) + char('0' + n % 10), kNumbers[n]);
    for (int n = 1; n <= 9; ++n) cents.emplace_back(std::to_string(n), kNumbers[n * 10]);
    Fst minor = alt({del(".00"), del(".0"), seq({del("."), field("fractional_part", rewrites(cents))})});
    Fst amount = seq({field("integer_part", numberDigits(13)), opt(std::move(minor))});
    Fst currency = field("currency_maj", rewrites(signs));
    Pairs rupeeSigns;
    for (const auto& s : kCurrencies[0].signs) rupeeSigns.emplace_back(s, kCurrencies[0].major);
    Fst rupees = seq({field("currency_maj", rewrites(rupeeSigns)), opt(del(" ")), field("integer_part", numberDigits(13)), del("/-")});
    // A minus before the whole is the cardinal's ("-₹500", as a debit is written).
    return token(block("money", seq({opt(negativeField()), alt({seq({currency, opt(del(" ")), amount}), std::move(rupees),
                                                                seq({amount, opt(del(" ")), currency})})})));
}

const std::vector<std::pair<std::string, std::string>>& currencyUnits() {
    static const std::vector<std::pair<std::string, std::string>> units = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& c : kCurrencies) out.emplace_back(c.major, c.minor);
        return out;
    }();
    return units;
}

} // namespace textnorm::tool::hi
