#include "speech/textnorm/Languages.h"

#include "platform/text/Utf8.h"
#include "speech/textnorm/Driver.h"
#include "speech/textnorm/GrammarSlots.h"
#include "speech/textnorm/textnorm.h"

#include <cstdlib>
#include <cstring>

namespace textnorm {
namespace {

std::string run(Slot classifySlot, Slot verbalizeSlot, const Slot* postSlot, const std::string& text, const char* separator) {
    const Grammar& classify = grammar(classifySlot);
    const Grammar& verbalize = grammar(verbalizeSlot);
    const Grammar* post = postSlot ? &grammar(*postSlot) : nullptr;
    return driver::normalize(classify, verbalize, post, text, separator);
}

} // namespace

namespace en {
std::string normalize(const std::string& text) {
    const Slot post = Slot::enPostprocess;
    return run(Slot::enClassify, Slot::enVerbalize, &post, text, " ");
}
} // namespace en
namespace de {
std::string normalize(const std::string& text) { return run(Slot::deClassify, Slot::deVerbalize, nullptr, text, " "); }
} // namespace de
namespace es {
std::string normalize(const std::string& text) { return run(Slot::esClassify, Slot::esVerbalize, nullptr, text, " "); }
} // namespace es
namespace fr {
std::string normalize(const std::string& text) { return run(Slot::frClassify, Slot::frVerbalize, nullptr, text, " "); }
} // namespace fr
namespace hi {
std::string normalize(const std::string& text) {
    const Slot post = Slot::hiPostprocess;
    return run(Slot::hiClassify, Slot::hiVerbalize, &post, text, " ");
}
} // namespace hi
namespace ja {
std::string normalize(const std::string& text) { return run(Slot::jaClassify, Slot::jaVerbalize, nullptr, text, ""); }
} // namespace ja
namespace zh {
std::string normalize(const std::string& text) { return run(Slot::zhClassify, Slot::zhVerbalize, nullptr, text, ""); }
} // namespace zh

} // namespace textnorm

extern "C" char* nemo_tn_fst(const char* text, const char* lang) {
    using namespace textnorm;
    if (!text || !lang) return nullptr;
    const std::string input(text);
    if (!tolvek::text::isValidUtf8(input)) return nullptr;
    const std::string code(lang);
    if (!tolvek::text::isValidUtf8(code) || code.size() != 2) return nullptr;
    std::string out;
    if (code == "en") out = en::normalize(input);
    else if (code == "zh") out = zh::normalize(input);
    else if (code == "ja") out = ja::normalize(input);
    else if (code == "fr") out = fr::normalize(input);
    else if (code == "es") out = es::normalize(input);
    else if (code == "de") out = de::normalize(input);
    else if (code == "hi") out = hi::normalize(input);
    else return nullptr;
    if (out.find('\0') != std::string::npos) return nullptr;
    char* copy = static_cast<char*>(std::malloc(out.size() + 1));
    if (!copy) std::abort();
    std::memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
}

extern "C" void nemo_free_string(char* s) { std::free(s); }
