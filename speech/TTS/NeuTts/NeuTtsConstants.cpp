/*
 * Supplies the speaker and emotion names from function-local statics, built on first call and
 * returned by reference.
 */
#include "speech/TTS/NeuTts/NeuTtsConstants.h"

namespace kelvane::NeuTtsConstants {

const std::vector<std::string>& speakers() {
    static const std::vector<std::string> names{"alba", "bram", "cora", "dario"};
    return names;
}

const std::vector<std::string>& emotions() {
    static const std::vector<std::string> names{"angry", "disgusted", "fearful", "happy", "neutral", "sad", "surprised"};
    return names;
}

// Follows list order, so putting another name first changes the default speaker.
const std::string& defaultSpeaker() { return speakers().front(); }

const std::string& defaultEmotion() {
    static const std::string name = "neutral";
    return name;
}

} // namespace kelvane::NeuTtsConstants
