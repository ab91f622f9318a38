#pragma once

#include "speech/textnorm/FstBinary.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A grammar is an OpenFST machine; this header keeps the library out of every file that
// includes it (the library's headers compile only as C++17).
namespace textnorm {

class Grammar {
public:
    // Builds the machine through the library's API from parsed (already checked) data.
    explicit Grammar(const FstData& data);
    ~Grammar();
    Grammar(const Grammar&) = delete;
    Grammar& operator=(const Grammar&) = delete;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Unpacks one gzip member. Nothing on failure.
std::optional<std::string> gunzip(const uint8_t* bytes, std::size_t size);

// Unpacks and parses a bundled grammar. Either failure is a defect of the build and stops
// the process with "bundled grammar is valid gzip" or "bundled grammar is valid OpenFST binary".
std::unique_ptr<Grammar> load_gz(const uint8_t* bytes, std::size_t size);

namespace engine {

// The grammar's best output for the text: nothing when no path reads the text or the best
// output is empty.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text);

// The same result with the composition and trimming left to the library over the whole machine:
// the route for text holding a zero byte, and the reference the direct route is checked against.
std::optional<std::string> applyThroughLibrary(const Grammar& grammar, std::string_view text);

} // namespace engine
} // namespace textnorm
