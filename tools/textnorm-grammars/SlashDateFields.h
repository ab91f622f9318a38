#pragma once

// The fields of days and months written without a year, for the grammars.
#include "tools/textnorm-grammars/Primitives.h"
#include "tools/textnorm-grammars/SlashDates.h"

#include <functional>
#include <string>
#include <vector>

namespace textnorm::tool {

// The `day` and `month` fields of `dates`, in the order written, said by `sayDay` and `sayMonth`.
inline Fst slashDateFields(const std::vector<SlashDate>& dates, const std::function<std::string(int)>& sayDay,
                           const std::function<std::string(int)>& sayMonth) {
    std::vector<Fst> forms;
    for (const auto& date : dates) {
        Fst day = field("day", cross(date.day, sayDay(date.dayNumber)));
        Fst month = field("month", cross(date.month, sayMonth(date.monthNumber)));
        forms.push_back(date.dayFirst ? seq({std::move(day), del("/"), std::move(month)})
                                      : seq({std::move(month), del("/"), std::move(day)}));
    }
    return compact(alt(std::move(forms)));
}

} // namespace textnorm::tool
