#pragma once

#include <string>
#include <string_view>

namespace tolvek::app::Utf8Text {

// Bytes from outside (file contents, file names, a child's output) as valid UTF-8: each
// invalid sequence becomes one U+FFFD, as browsers decode.
std::string sanitize(std::string_view bytes);

// The same for a stream that arrives in pieces: a character cut between two pieces is
// held back until the rest arrives, so it is never turned into U+FFFD.
class Decoder {
public:
    std::string push(std::string_view bytes);
    // What is still held back at the end of the stream (U+FFFD for a cut character).
    std::string finish();

private:
    std::string held_;
};

} // namespace tolvek::app::Utf8Text
