#pragma once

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
} // namespace textnorm
