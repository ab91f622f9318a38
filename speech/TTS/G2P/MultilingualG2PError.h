/*
 * Gives each failure of the multilingual model a Kind for code to branch on and a fixed
 * description for people to read.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// The error of the multilingual grapheme-to-phoneme model; what() is its description.
class MultilingualG2PError : public std::runtime_error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    // The message ends the description, after the colon, so it should name the concrete cause,
    // such as the missing bundle and its path.
    static MultilingualG2PError modelLoadFailed(const std::string& message) {
        return {Kind::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + message};
    }
    static MultilingualG2PError encoderPredictionFailed() {
        return {Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed."};
    }
    static MultilingualG2PError decoderPredictionFailed() {
        return {Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed."};
    }

    Kind kind() const { return kind_; }

private:
    // Private, so an error can only come from the factories above, which keep kind and text
    // matched.
    MultilingualG2PError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

} // namespace kelvane
