#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvek::testing {

// One rule of a configuration's validate(): how to break it, and the text its message must
// hold (the field it names).
template <class Config>
struct ConfigRule {
    std::string names;
    std::function<void(Config&)> breakIt;
};

// `valid` passes validate(), and each rule broken alone on a copy of it throws an `Error`
// whose what() holds the rule's text.
template <class Error, class Config>
void expectRules(const Config& valid, const std::vector<ConfigRule<Config>>& rules) {
    EXPECT_NO_THROW(valid.validate());
    for (const ConfigRule<Config>& rule : rules) {
        SCOPED_TRACE(rule.names);
        Config config = valid;
        rule.breakIt(config);
        try {
            config.validate();
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find(rule.names), std::string::npos) << error.what();
        }
    }
}

// A description is one line with a "field=" for every field.
inline void expectNamesEveryField(const std::string& description, const std::vector<std::string>& fields) {
    EXPECT_EQ(description.find('\n'), std::string::npos) << description;
    for (const std::string& field : fields)
        EXPECT_NE(description.find(field + "="), std::string::npos) << field << " is missing from " << description;
}

} // namespace tolvek::testing
