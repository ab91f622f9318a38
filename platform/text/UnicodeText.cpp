#include "platform/text/UnicodeText.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace tolvek::text {

std::string unicodeLowercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

} // namespace tolvek::text
