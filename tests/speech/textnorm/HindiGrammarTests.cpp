/*
 * Checks Hindi normalisation by its results: written text goes in with the language code "hi" and
 * must come out as the exact spoken words. Most tests are tables of written and spoken pairs for
 * one kind of number, date, unit or address, handed to expectReadings. The unchanged-text test
 * calls normalised directly, and the last test applies the post-processing grammar alone, so its
 * spacing rules are checked apart from number reading. The tests share no state and can run in any
 * order.
 */
#include "tests/speech/textnorm/GrammarChecks.h"

namespace textnorm {
namespace {

using namespace textnorm::testing;

TEST(HindiGrammar, Cardinals) {
    // Commas only group digits: 1,23,45,678 and 12,345,678 are both 12345678 and give the same
    // words, one crore, 23 lakh, 45 thousand, 678. Devanagari digits read like ASCII ones.
    expectReadings("hi", {{"0", "शून्य"},
                          {"15", "पन्द्रह"},
                          {"123", "एक सौ तेईस"},
                          {"१२३", "एक सौ तेईस"},
                          {"1000", "एक हज़ार"},
                          {"1,500", "एक हज़ार पाँच सौ"},
                          {"1,00,000", "एक लाख"},
                          {"1,23,45,678", "एक करोड़ तेईस लाख पैंतालीस हज़ार छह सौ अठहत्तर"},
                          {"12,345,678", "एक करोड़ तेईस लाख पैंतालीस हज़ार छह सौ अठहत्तर"},
                          {"100000000000", "एक खरब"},
                          {"-5", "ऋण पाँच"}});
}

TEST(HindiGrammar, Decimals) {
    // Digits after the point are read one by one and zeros are kept, so 0.05 ends in "शून्य पाँच".
    expectReadings("hi", {{"3.14", "तीन दशमलव एक चार"}, {"0.05", "शून्य दशमलव शून्य पाँच"}, {"३.५", "तीन दशमलव पाँच"}});
}

TEST(HindiGrammar, Money) {
    // The fraction is read as a count of the smaller coin, not digit by digit: €2.05 gives five
    // cents and ₹5.50 fifty paise. A zero fraction is dropped, so ₹5.00 reads like ₹5. The dot and
    // the blank after Rs are both optional.
    expectReadings("hi", {{"₹1,500", "एक हज़ार पाँच सौ रुपये"},
                          {"Rs. 500", "पाँच सौ रुपये"},
                          {"Rs 500", "पाँच सौ रुपये"},
                          {"Rs.500", "पाँच सौ रुपये"},
                          {"₹5.50", "पाँच रुपये पचास पैसे"},
                          {"₹5.00", "पाँच रुपये"},
                          {"$5", "पाँच डॉलर"},
                          {"€2.05", "दो यूरो पाँच सेंट"}});
}

TEST(HindiGrammar, Dates) {
    // A year written first changes the order to month, then day: 2024-01-05 is 5 January.
    // Otherwise the day comes first. Years read as plain cardinals, and the leading zero of a day
    // or month is not spoken.
    expectReadings("hi", {{"15/08/1947", "पन्द्रह अगस्त एक हज़ार नौ सौ सैंतालीस"},
                          {"15-08-1947", "पन्द्रह अगस्त एक हज़ार नौ सौ सैंतालीस"},
                          {"15 अगस्त 1947", "पन्द्रह अगस्त एक हज़ार नौ सौ सैंतालीस"},
                          {"15 अगस्त", "पन्द्रह अगस्त"},
                          {"2024-01-05", "पाँच जनवरी दो हज़ार चौबीस"},
                          {"१५/०८/१९४७", "पन्द्रह अगस्त एक हज़ार नौ सौ सैंतालीस"}});
}

TEST(HindiGrammar, Times) {
    // Zero minutes switch the wording from "बजकर … मिनट" to a bare "बजे". The zero in 9:05 is not
    // spoken.
    expectReadings(
        "hi",
        {{"10:30", "दस बजकर तीस मिनट"}, {"10:00", "दस बजे"}, {"10:30:15", "दस बजकर तीस मिनट पन्द्रह सेकंड"}, {"9:05", "नौ बजकर पाँच मिनट"}});
}

TEST(HindiGrammar, Measures) {
    // The blank before a unit is optional in writing, but the reading always has one here.
    expectReadings("hi", {{"50%", "पचास प्रतिशत"},
                          {"5kg", "पाँच किलोग्राम"},
                          {"5 kg", "पाँच किलोग्राम"},
                          {"2.5 km", "दो दशमलव पाँच किलोमीटर"},
                          {"20°C", "बीस डिग्री सेल्सियस"},
                          {"100 km/h", "एक सौ किलोमीटर प्रति घंटा"}});
}

TEST(HindiGrammar, FractionsAndOrdinals) {
    // 1, 2, 4 and 6 have ordinal words of their own; 5, 21 and 101 add "वाँ" to the cardinal. The
    // spelling "वां" is accepted as input, but the output uses "वाँ". Fractions name the numerator
    // first.
    expectReadings("hi", {{"3/4", "तीन बटा चार"},
                          {"1/2", "एक बटा दो"},
                          {"1ला", "पहला"},
                          {"2रा", "दूसरा"},
                          {"4था", "चौथा"},
                          {"5वाँ", "पाँचवाँ"},
                          {"6ठा", "छठा"},
                          {"21वां", "इक्कीसवाँ"},
                          {"101वाँ", "एक सौ एकवाँ"}});
}

TEST(HindiGrammar, Telephones) {
    // Telephone numbers are read digit by digit, keeping the leading zero of 011, and their blanks
    // and hyphens leave no trace. Without this reading, "98765 43210" would be two large
    // cardinals.
    expectReadings("hi", {{"+91 98765 43210", "प्लस नौ एक नौ आठ सात छह पाँच चार तीन दो एक शून्य"},
                          {"+91-98765-43210", "प्लस नौ एक नौ आठ सात छह पाँच चार तीन दो एक शून्य"},
                          {"98765 43210", "नौ आठ सात छह पाँच चार तीन दो एक शून्य"},
                          {"011-2345 6789", "शून्य एक एक दो तीन चार पाँच छह सात आठ नौ"}});
}

TEST(HindiGrammar, ElectronicAddresses) {
    // Words keep their Latin letters while marks become Hindi words, and a digit is split off: b2
    // gives "b दो". The scheme is spelled letter by letter; "www" stays whole after a scheme but
    // is spelled out when it starts the address.
    expectReadings("hi", {{"john.doe@example.com", "john डॉट doe एट द रेट example डॉट com"},
                          {"a_b2@mail.co.in", "a अंडरस्कोर b दो एट द रेट mail डॉट co डॉट in"},
                          {"https://www.example.com/a_b", "h t t p s कोलन स्लैश स्लैश www डॉट example डॉट com स्लैश a अंडरस्कोर b"},
                          {"www.tolvek.in", "w w w डॉट tolvek डॉट in"}});
}

TEST(HindiGrammar, SentencesKeepWordsAndPunctuation) {
    // Brackets and the danda must stay tight against the words that replace a number. Digits glued
    // to Latin letters, as in A320 and v1.2.3, stay as written even when another number in the
    // sentence is read.
    expectReadings("hi", {{"मेरे पास 5 सेब हैं।", "मेरे पास पाँच सेब हैं।"},
                          {"कीमत (₹500) थी।", "कीमत (पाँच सौ रुपये) थी।"},
                          {"मैं 3 बजे आया, 5 मिनट बाद।", "मैं तीन बजे आया, पाँच मिनट बाद।"},
                          {"A320 विमान में 180 यात्री", "A320 विमान में एक सौ अस्सी यात्री"},
                          {"संस्करण v1.2.3 में 2 सुधार", "संस्करण v1.2.3 में दो सुधार"}});
}

TEST(HindiGrammar, TextWithoutAnyFormComesBackByteForByte) {
    // The input is its own expected value, so a lost double blank, tab or line break fails the
    // test. 3.14.15 has digits but must not be read as a decimal.
    for (const char* text : {"", "नमस्ते दुनिया।", "  आगे  और पीछे  ", "A320 और v1.2.3", "3.14.15", "( कोष्ठक )\t\n"})
        EXPECT_EQ(normalised(text, "hi"), text);
}

// The post-processing grammar only deletes blanks before closing marks and after opening
// brackets; every other byte, blanks included, is copied.
TEST(HindiPostProcess, DeletesOnlyBlanksAtMarks) {
    // Each pair holds the input and the exact output. In "क , ख" the blank before the comma goes
    // and the one after it stays.
    struct Case {
        const char *in, *out;
    } cases[] = {{"शब्द ।", "शब्द।"},
                 {"शब्द ॥", "शब्द॥"},
                 {"( पाँच )", "(पाँच)"},
                 {"[ क ] { ख }", "[क] {ख}"},
                 {"क , ख . ग ? घ !", "क, ख. ग? घ!"},
                 {"क : ख ; ग", "क: ख; ग"},
                 {"क  ख", "क  ख"},
                 {"क-ख \"ग\"", "क-ख \"ग\""},
                 {"a b", "a b"}};
    for (const auto& c : cases) EXPECT_EQ(engine::apply(grammar(Slot::hiPostprocess), c.in).value_or("<none>"), c.out) << c.in;
}

} // namespace
} // namespace textnorm
