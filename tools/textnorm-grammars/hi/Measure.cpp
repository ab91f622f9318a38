// A number and a unit: "50%" -> पचास प्रतिशत, "5kg" -> पाँच किलोग्राम, "20°C" -> बीस डिग्री सेल्सियस,
// "-3°C" -> माइनस तीन डिग्री सेल्सियस.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {
namespace {

const std::vector<WrittenUnit> kUnits = {
    {"%", "प्रतिशत", true},
    {"kg", "किलोग्राम", true},
    {"g", "ग्राम", true},
    {"mg", "मिलीग्राम", true},
    {"km", "किलोमीटर", true},
    {"m", "मीटर", true},
    {"cm", "सेंटीमीटर", true},
    {"mm", "मिलीमीटर", true},
    {"L", "लीटर", true},
    {"ml", "मिलीलीटर", true},
    {"km/h", "किलोमीटर प्रति घंटा", true},
    {"h", "घंटे", false},
    {"min", "मिनट", true},
    {"s", "सेकंड", false},
    {"GB", "गीगाबाइट", true},
    {"MB", "मेगाबाइट", true},
};

// Below zero a temperature is said with माइनस, as a weather report says it.
const std::vector<WrittenUnit> kTemperatures = {
    {"°C", "डिग्री सेल्सियस", true}, {"℃", "डिग्री सेल्सियस", true}, {"°F", "डिग्री फ़ारेनहाइट", true}, {"°", "डिग्री", false}};

} // namespace

Fst measureToken() {
    Fst amount = alt({cardinalBlock(), decimalBlock()});
    Fst temperature = alt({cardinalBlock("माइनस"), decimalBlock("माइनस")});
    return token(block("measure", seq({alt({seq({std::move(amount), unitAfterNumber(kUnits)}),
                                            seq({std::move(temperature), unitAfterNumber(kTemperatures)})}),
                                       en::preserveOrder()})));
}

} // namespace textnorm::tool::hi
