// "2024年1月5日" (or 号), "2024年1月", "2024年", "1月5日", "2024-01-05" and "2024/1/5": the year
// digit by digit, month and day as cardinals, always said with 年, 月 and 日. After 公元 or 公元前 a
// year may have fewer digits: "公元前221年" -> 公元前二二一年. Blanks that text set among Latin
// letters often has around the digits ("1970 年 1 月 1 日") are dropped, so the year is still one.
// A month and a day without a year ("12/25") are a date where no fraction is written that way
// and after a word of dates or deadlines.
#include "tools/textnorm-grammars/zh/Rules.h"
#include "tools/textnorm-grammars/SlashDateFields.h"

namespace textnorm::tool::zh {

// "12/25" 十二月二十五日 and "01/05" wherever they stand, and "截止日期是1/5" after a word of dates
// or deadlines and a particle: preferred to a fraction of the same digits.
Fst slashDateToken() {
    auto dates = [](bool unlikeFractionsOnly) {
        const auto say = [](int n) { return spell(n); };
        return token(block("date", slashDateFields(slashDates(false, unlikeFractionsOnly), say, say)));
    };
    std::vector<std::string> words = {"截止",   "截止日期", "截止日", "截至", "期限", "日期", "到期",
                                      "到期日", "生日",     "今天",   "明天", "定于", "将于", "定在"};
    for (const char* day : {"一", "二", "三", "四", "五", "六", "日", "天"}) {
        for (const char* week : {"星期", "周", "礼拜"}) words.push_back(std::string(week) + day);
    }
    Fst particle = opt(rewrites({{"是", "是"}, {"为", "为"}, {"在", "在"}, {"于", "于"}, {":", ":"}, {"：", "："}, {"、", "、"}}));
    Fst before = seq({token(field("name", seq({oneOf(words), std::move(particle)}))), opt(token(field("name", accept(" "))))});
    return weighted(alt({dates(true), seq({std::move(before), dates(false)})}), -0.01f);
}

Fst dateToken() {
    const Fst d = digit();
    Fst year = field("year", seq({d, d, d, d}));
    Fst month = field("month", number(1, 12, true));
    Fst day = field("day", number(1, 31, true));
    const Fst blanks = star(del(" "));
    auto mark = [&](const char* word) { return seq({blanks, del(word)}); };
    auto then = [&](const Fst& f) { return seq({blanks, f}); };
    Fst dayMark = seq({blanks, alt({del("日"), del("号")})});
    std::vector<Fst> forms{seq({year, mark("年"), then(month), mark("月"), then(day), dayMark}),
                           seq({year, mark("年"), then(month), mark("月")}), seq({year, mark("年")}),
                           seq({month, mark("月"), then(day), dayMark})};
    for (const char* sep : {"-", "/", "."}) forms.push_back(seq({year, del(sep), month, del(sep), day}));
    Fst era = field("era", rewrites({{"公元前", "公元前"}, {"公元", "公元"}}));
    Fst eraYear = field("year", restrictInput(seq({anyOf("123456789"), en::repeat(anyOf("0123456789"), 0, 3)}), plus(d)));
    forms.push_back(seq({std::move(era), std::move(eraYear), del("年"), opt(seq({month, del("月"), opt(seq({day, dayMark}))}))}));
    return token(block("date", alt(std::move(forms))));
}

} // namespace textnorm::tool::zh
