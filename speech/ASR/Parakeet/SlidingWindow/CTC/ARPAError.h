#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvane {

// Why an ARPA file could not be read; what() is the description text.
class ARPAError : public std::runtime_error {
public:
    enum class Case {
        cannotOpen,  // the file could not be opened for reading
        invalidUTF8, // a line is not UTF-8 text
    };

    static ARPAError cannotOpen(const std::string& path);
    // `line` counts from 1, every line feed ending one line.
    static ARPAError invalidUTF8(const std::string& path, std::int64_t line);

    Case errorCase() const { return case_; }

private:
    ARPAError(Case errorCase, const std::string& description) : std::runtime_error(description), case_(errorCase) {}
    Case case_;
};

} // namespace kelvane
