/*
 * Builds the description in text_ as settings arrive; str() adds the closing parenthesis to a
 * copy, so more settings may follow it.
 */
#include "platform/text/ConfigText.h"

namespace tolvek::text {

ConfigText::ConfigText(std::string_view typeName) : text_(typeName) { text_ += '('; }

ConfigText& ConfigText::text(std::string_view name, std::string_view valueText) {
    if (!first_) text_ += ", ";
    first_ = false;
    text_ += name;
    text_ += '=';
    text_ += valueText;
    return *this;
}

} // namespace tolvek::text
