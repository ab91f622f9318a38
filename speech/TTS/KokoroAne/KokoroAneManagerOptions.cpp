/*
 * Checks and describes the parts of the manager that a caller may replace. validate() stops at the
 * first required function that is empty, while description() only reports which parts were
 * replaced and throws nothing for an empty one.
 */
#include "speech/TTS/KokoroAne/KokoroAneManagerOptions.h"

#include "platform/text/ConfigText.h"

#include <stdexcept>

namespace kelvane {

namespace {

void requireSet(bool isSet, const char* field) {
    if (!isSet) throw std::invalid_argument(std::string("KokoroAneManagerOptions.") + field + " must be set");
}

} // namespace

// loadEnglishG2P and englishFallback are not tested, because the manager's constructor fills them
// in when they are empty. Unset resources pass as well, since the standard ones take their place.
void KokoroAneManagerOptions::validate() const {
    requireSet(grammar.normalize != nullptr, "grammar.normalize");
    requireSet(grammar.freeString != nullptr, "grammar.freeString");
    if (!resources) return;
    requireSet(bool(resources->ensureModels), "resources.ensureModels");
    requireSet(bool(resources->ensureVoicePack), "resources.ensureVoicePack");
    requireSet(bool(resources->ensureMandarinG2P), "resources.ensureMandarinG2P");
    requireSet(bool(resources->ensureMandarinJiebaHmm), "resources.ensureMandarinJiebaHmm");
    requireSet(bool(resources->ensureMandarinG2pw), "resources.ensureMandarinG2pw");
    requireSet(bool(resources->ensureG2PAssets), "resources.ensureG2PAssets");
    requireSet(bool(resources->ensureEnglishLexicon), "resources.ensureEnglishLexicon");
}

std::string KokoroAneManagerOptions::description() const {
    const GrammarNormalizerBinding builtIn = GrammarNormalizerBinding::builtIn();
    // The grammar is preset rather than empty, so it is compared with the built-in binding.
    // Replacing just one of its two functions already makes it "custom".
    const bool ownGrammar = grammar.normalize == builtIn.normalize && grammar.freeString == builtIn.freeString;
    const auto seam = [](bool replaced) { return replaced ? "custom" : "standard"; };
    return tolvek::text::ConfigText("KokoroAneManagerOptions")
        .text("platformVersion",
              platformVersion ? std::to_string(platformVersion->major) + "." + std::to_string(platformVersion->minor) : "none")
        .text("resources", seam(resources.has_value()))
        .text("loadEnglishG2P", seam(bool(loadEnglishG2P)))
        .text("englishFallback", seam(bool(englishFallback)))
        .text("grammar", seam(!ownGrammar))
        .str();
}

} // namespace kelvane
