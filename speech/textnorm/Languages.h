#pragma once

#include "speech/textnorm/Pieces.h"

#include <optional>
#include <string>

// Per-language entry points: each loads its grammars on first use (classify, verbalize,
// then post-processing where the language has one) and runs the driver. Never fail.
namespace textnorm {
namespace en {
std::string normalize(const std::string& text);
}
namespace de {
std::string normalize(const std::string& text);
}
namespace es {
std::string normalize(const std::string& text);
}
namespace fr {
std::string normalize(const std::string& text);
}
namespace hi {
std::string normalize(const std::string& text);
}
namespace ja {
std::string normalize(const std::string& text);
}
namespace zh {
std::string normalize(const std::string& text);
}

// The entry point of the language `code` ("en", ...) with long texts cut as `cutting` says;
// nothing for a code that is not one of the seven.
std::optional<std::string> normalizeIn(const std::string& code, const std::string& text, const Cutting& cutting);

} // namespace textnorm
