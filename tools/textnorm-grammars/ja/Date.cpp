// "2024年1月5日", "2024年1月", "2024年", "1月5日", "2024/1/5", "2024-01-05" and era years
// ("令和6年1月5日"), each optionally followed by the weekday in parentheses ("(金)" -> 金曜日).
// Years read as cardinals (二千二十四年).
#include "tools/textnorm-grammars/ja/Rules.h"

namespace textnorm::tool::ja {

Fst dateToken() {
    Fst year = field("year", restrictInput(seq({anyOf("123456789"), star(anyOf("0123456789"))}), number(1, 9999, false)));
    Fst era = field("era", rewrites({{"令和", "令和"}, {"平成", "平成"}, {"昭和", "昭和"}, {"大正", "大正"}, {"明治", "明治"}}));
    Fst eraYear = field("year", number(1, 99, false));
    Fst month = field("month", number(1, 12, true));
    Fst day = field("day", number(1, 31, true));
    Pairs days;
    const char* const names[] = {"月", "火", "水", "木", "金", "土", "日"};
    for (const char* n : names) {
        days.emplace_back(std::string("(") + n + ")", std::string(n) + "曜日");
        days.emplace_back(std::string("（") + n + "）", std::string(n) + "曜日");
    }
    Fst weekday = opt(field("weekday", rewrites(days)));
    std::vector<Fst> forms{
        seq({year, del("年"), month, del("月"), day, del("日"), weekday}),
        seq({year, del("年"), month, del("月")}),
        seq({year, del("年")}),
        seq({month, del("月"), day, del("日"), weekday}),
        seq({era, eraYear, del("年"), opt(seq({month, del("月"), opt(seq({day, del("日"), weekday}))}))}),
    };
    for (const char* sep : {"-", "/"}) forms.push_back(seq({year, del(sep), month, del(sep), day, weekday}));
    return token(block("date", alt(std::move(forms))));
}

} // namespace textnorm::tool::ja
