/*
 * Converts transcription results to and from JSON, derives copies and a speed figure from them,
 * and joins timed tokens into timed words. A result writes its tokens and metrics through their
 * own toJSON() and reads them back through the matching fromJSON(), so both sides must use the
 * same keys. The word grouping stands apart from this: it makes one pass over the tokens and keeps
 * a single open word.
 */
#include "speech/ASR/Parakeet/ASRResult.h"

#include "platform/text/AsciiText.h"
#include "speech/ASR/Shared/PieceText.h"
#include "speech/Shared/JSONFloat.h"

#include <string_view>

namespace kelvane {

nlohmann::ordered_json TokenTiming::toJSON() const {
    nlohmann::ordered_json json;
    json["token"] = token;
    json["tokenId"] = tokenId;
    json["startTime"] = startTime;
    json["endTime"] = endTime;
    json["confidence"] = jsonFloat(confidence);
    return json;
}

TokenTiming TokenTiming::fromJSON(const nlohmann::json& json) {
    // Braced initialisers are evaluated in order, so the first missing key from the top is the one
    // reported. Further keys are ignored.
    return {json.at("token").get<std::string>(), json.at("tokenId").get<int>(), json.at("startTime").get<double>(),
            json.at("endTime").get<double>(), json.at("confidence").get<float>()};
}

nlohmann::ordered_json WordTiming::toJSON() const {
    nlohmann::ordered_json json;
    json["word"] = word;
    json["startTime"] = startTime;
    json["endTime"] = endTime;
    return json;
}

WordTiming WordTiming::fromJSON(const nlohmann::json& json) {
    return {json.at("word").get<std::string>(), json.at("startTime").get<double>(), json.at("endTime").get<double>()};
}

// 10 s of audio processed in 0.5 s gives 20. A processing time of zero gives infinity, or NaN if
// the duration is zero too.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // Token timings, confidence and metrics are carried over unchanged. Both term lists are
    // replaced, so passing nullopt clears a list that was there.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

nlohmann::ordered_json ASRResult::toJSON() const {
    nlohmann::ordered_json json;
    json["text"] = text;
    json["confidence"] = jsonFloat(confidence);
    json["duration"] = duration;
    json["processingTime"] = processingTime;
    // A present but empty list is written as [] and reads back as present; an absent one leaves no
    // key.
    if (tokenTimings) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& timing : *tokenTimings) list.push_back(timing.toJSON());
        json["tokenTimings"] = std::move(list);
    }
    if (performanceMetrics) json["performanceMetrics"] = performanceMetrics->toJSON();
    if (ctcDetectedTerms) json["ctcDetectedTerms"] = *ctcDetectedTerms;
    if (ctcAppliedTerms) json["ctcAppliedTerms"] = *ctcAppliedTerms;
    return json;
}

ASRResult ASRResult::fromJSON(const nlohmann::json& json) {
    ASRResult result;
    result.text = json.at("text").get<std::string>();
    result.confidence = json.at("confidence").get<float>();
    result.duration = json.at("duration").get<double>();
    result.processingTime = json.at("processingTime").get<double>();
    // An explicit null counts as absent, so get() is not called on it.
    const auto present = [&](const char* key) {
        const auto it = json.find(key);
        return it != json.end() && !it->is_null();
    };
    if (present("tokenTimings")) {
        std::vector<TokenTiming> timings;
        for (const auto& item : json.at("tokenTimings")) timings.push_back(TokenTiming::fromJSON(item));
        result.tokenTimings = std::move(timings);
    }
    if (present("performanceMetrics")) result.performanceMetrics = ASRPerformanceMetrics::fromJSON(json.at("performanceMetrics"));
    if (present("ctcDetectedTerms")) result.ctcDetectedTerms = json.at("ctcDetectedTerms").get<std::vector<std::string>>();
    if (present("ctcAppliedTerms")) result.ctcAppliedTerms = json.at("ctcAppliedTerms").get<std::vector<std::string>>();
    return result;
}

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0;
    double end = 0;
    // Adds the open word to the list but does not clear it; the loop does that. A word of blanks
    // alone is dropped.
    const auto flush = [&] {
        // Spaces and tabs only: a newline inside a token is kept.
        const std::string_view word = tolvek::text::trimmed(current, " \t");
        if (word.empty()) return;
        words.push_back({std::string(word), start, end});
    };
    for (const auto& timing : tokenTimings) {
        const std::string& text = timing.token;
        // Skipped before any time is touched, so a blank does not lengthen the open word.
        if (text.empty() || text == "<blank>" || text == "<pad>") continue;
        const bool boundary = text.starts_with(wordMark) || text.starts_with(' ');
        // An unmarked token with no open word falls through and opens one. This also happens after
        // a bare word mark, which leaves the text empty: the word then starts at the time of the
        // unmarked token.
        if (!boundary && !current.empty()) {
            current += text;
            end = timing.endTime;
            continue;
        }
        if (!current.empty()) {
            flush();
            current.clear();
        }
        // Takes off one mark only: one byte for a space, the full UTF-8 length for the word mark.
        current = boundary ? text.substr(text.starts_with(' ') ? 1 : wordMark.size()) : text;
        start = timing.startTime;
        end = timing.endTime;
    }
    // The last word has no following boundary to close it.
    if (!current.empty()) flush();
    return words;
}

} // namespace kelvane
