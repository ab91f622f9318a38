#pragma once

#include <string>
#include <string_view>

namespace tolvek::text {

// Valid UTF-8 stays as it is; every byte sequence that is not valid UTF-8 becomes U+FFFD,
// one per maximal invalid subpart, so text from outside is never dropped.
std::string sanitizeUtf8(std::string_view bytes);

bool isValidUtf8(std::string_view bytes);

} // namespace tolvek::text
