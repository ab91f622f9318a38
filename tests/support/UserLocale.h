#pragma once

#include <optional>
#include <string>

namespace tolvek::testing {

// The whole process in a user's locale ("de_DE.UTF-8", "tr_TR.UTF-8") for the life of the
// object, as the desktop shell is after GTK reads the environment; back in the "C" locale
// after. A locale the system lacks is compiled once from the system's locale sources into
// the build tree (localedef, from the `locales` package). When it cannot be had the
// constructor throws, so a test of locale independence never passes without its locale.
class UserLocale {
public:
    explicit UserLocale(const std::string& name);
    ~UserLocale();
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;

private:
    std::optional<std::string> previousLocPath_;
};

} // namespace tolvek::testing
