// "2024年1月5日", "2024年1月", "2024年", "1月5日", "2024/1/5", "2024-01-05" and era years
// ("令和6年1月5日"), each optionally followed by the weekday in parentheses ("(金)" -> 金曜日).
// Years read as cardinals (二千二十四年). A month and a day without a year ("12/25") are a date
// where no fraction is written that way, before a weekday and after a word of dates or deadlines.
#include "tools/textnorm-grammars/ja/Rules.h"
#include "tools/textnorm-grammars/SlashDateFields.h"

namespace textnorm::tool::ja {
namespace {

Fst weekdayAfter() {
    Pairs days;
    const char* const names[] = {"月", "火", "水", "木", "金", "土", "日"};
    for (const char* n : names) {
        days.emplace_back(std::string("(") + n + ")", std::string(n) + "曜日");
        days.emplace_back(std::string("（") + n + "）", std::string(n) + "曜日");
    }
    return field("weekday", rewrites(days));
}

} // namespace

// "12/25" 十二月二十五日 and "01/05" wherever they stand, "1/5(金)", and "締め切りは1/5" after a word
// of dates or deadlines and a particle: preferred to a fraction of the same digits.
Fst slashDateToken() {
    auto dates = [](bool unlikeFractionsOnly, bool weekday) {
        Fst fields = slashDateFields(slashDates(false, unlikeFractionsOnly), spell, spell);
        return token(block("date", seq({std::move(fields), weekday ? weekdayAfter() : opt(weekdayAfter())})));
    };
    std::vector<std::string> words = {"締め切り", "締切",   "〆切",   "〆切り", "締め切り日", "締切日", "期限", "期日", "日付",
                                      "提出日",   "予定日", "開催日", "発売日", "公開日",     "誕生日", "本日", "今日", "明日"};
    for (const char* day : {"月", "火", "水", "木", "金", "土", "日"}) {
        words.push_back(std::string(day) + "曜");
        words.push_back(std::string(day) + "曜日");
    }
    Fst particle =
        opt(rewrites({{"は", "は"}, {"が", "が"}, {"も", "も"}, {"の", "の"}, {"を", "を"}, {":", ":"}, {"：", "："}, {"、", "、"}}));
    Fst before = seq({token(field("name", seq({oneOf(words), std::move(particle)}))), opt(token(field("name", accept(" "))))});
    return weighted(alt({dates(true, false), dates(false, true), seq({std::move(before), dates(false, false)})}), -0.01f);
}

Fst dateToken() {
    Fst year = field("year", restrictInput(seq({anyOf("123456789"), star(anyOf("0123456789"))}), number(1, 9999, false)));
    Fst era = field("era", rewrites({{"令和", "令和"}, {"平成", "平成"}, {"昭和", "昭和"}, {"大正", "大正"}, {"明治", "明治"}}));
    Fst eraYear = field("year", number(1, 99, false));
    Fst month = field("month", number(1, 12, true));
    Fst day = field("day", number(1, 31, true));
    Fst weekday = opt(weekdayAfter());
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
