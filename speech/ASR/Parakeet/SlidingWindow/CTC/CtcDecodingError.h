#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// Log-probabilities or settings the CTC decoders cannot read safely; what() says which.
class CtcDecodingError : public std::runtime_error {
public:
    enum class Case {
        invalidLogProbs, // ragged rows, or a multi-array of the wrong rank or element type
        invalidArgument, // a negative beam width or candidate count
    };

    static CtcDecodingError invalidLogProbs(const std::string& description) { return {Case::invalidLogProbs, description}; }
    static CtcDecodingError invalidArgument(const std::string& description) { return {Case::invalidArgument, description}; }

    Case errorCase() const { return case_; }

private:
    CtcDecodingError(Case errorCase, const std::string& description) : std::runtime_error(description), case_(errorCase) {}
    Case case_;
};

} // namespace kelvane
