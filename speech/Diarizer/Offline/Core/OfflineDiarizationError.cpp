/*
 * Builds the message for each error case; the constructor calls it while initialising its base
 * class, before the members are set, so it must depend on its arguments alone.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace kelvane {

std::string OfflineDiarizationError::describe(Case errorCase, const std::string& payload) {
    switch (errorCase) {
    case Case::modelNotLoaded: return "Model not loaded: " + payload;
    case Case::invalidConfiguration: return "Invalid configuration: " + payload;
    case Case::invalidBatchSize: return "Invalid batch size: " + payload;
    case Case::processingFailed: return "Processing failed: " + payload;
    case Case::exportFailed: return "Failed to export data: " + payload;
    case Case::noSpeechDetected: return "No speech detected in audio";
    }
    // Reached only by a value outside the named enumerators.
    return payload;
}

} // namespace kelvane
