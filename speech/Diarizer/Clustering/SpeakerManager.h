#pragma once

#include "speech/Diarizer/Clustering/RawEmbedding.h"
#include "speech/Diarizer/Clustering/Speaker.h"
#include "speech/Diarizer/Clustering/SpeakerInitializationMode.h"
#include "speech/Diarizer/Clustering/SpeakerTable.h"
#include "speech/Shared/AppLogger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

// The in-memory speaker database of the online diarizer: known speakers keyed by
// identifier, and the distances that decide whether a segment embedding belongs to a known
// speaker, refines its voiceprint, or founds a new speaker ("1", "2", … in order of
// creation).
//
// A plain value without a lock: copies are independent snapshots, and the owner guards its
// manager with its own lock and calls it one operation at a time. Owners that also hold a
// diarizer or a timeline lock take them in the order diarizer → timeline → speaker manager.
// Predicates handed in run while the owner holds that lock and must not call back into the
// manager.
class SpeakerManager {
public:
    // The only embedding length that assignSpeaker and the known-speaker loading accept.
    static constexpr size_t embeddingSize = 256;

    struct Match {
        std::string id;
        float distance;
    };

    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
        bool operator==(const MergeablePair&) const = default;
    };

    struct GlobalSpeakerStats {
        int64_t totalSpeakers = 0;
        float totalDuration = 0.0f;     // seconds
        float averageConfidence = 0.0f; // average update count / 10, capped at 1
        int64_t speakersWithHistory = 0;
    };

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration, float minEmbeddingUpdateDuration);

    // Distance limit for matching a known speaker: exclusive in assignSpeaker, inclusive in
    // findSpeaker and findMatchingSpeakers.
    float speakerThreshold;
    // Distance below which a match also refines the speaker's voiceprint.
    float embeddingThreshold;
    // Seconds of speech needed to create a speaker.
    float minSpeechDuration;
    // Kept for callers; no operation consults it.
    float minEmbeddingUpdateDuration;

    const AppLogger& logger() const { return logger_; }
    // The number the next created speaker gets (unless that identifier is taken, in which
    // case the next free one), and the highest number handed out or loaded.
    int64_t nextSpeakerId() const { return nextSpeakerId_; }
    int64_t highestSpeakerId() const { return highestSpeakerId_; }

    // Gives a segment embedding (256 values) to the closest known speaker when it lies
    // strictly within the threshold (`speakerThreshold` overrides the stored one for this
    // call), otherwise founds "Speaker <n>" when the segment has at least
    // minSpeechDuration seconds. Returns the speaker as stored, or nothing. `confidence`
    // and `newName` play no part: a created speaker is always named "Speaker <n>".
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration, float confidence = 1.0f,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);

    // The closest speaker at or within the threshold, or (nothing, +infinity).
    std::pair<std::optional<std::string>, float> findSpeaker(const std::vector<float>& embedding,
                                                             std::optional<float> speakerThreshold = std::nullopt) const;
    // Every speaker at or within the threshold, nearest first (equal distances in table order).
    std::vector<Match> findMatchingSpeakers(const std::vector<float>& embedding,
                                            std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;

    // Loads known speakers (256-value embeddings only, stored as given); `mode` decides what
    // happens to a speaker whose identifier is taken, and `reset` empties the table first
    // (keeping permanent speakers when `preserveIfPermanent`). The counters then follow the
    // numeric identifiers this call stored, merged or overwrote.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                 SpeakerInitializationMode mode = SpeakerInitializationMode::skip, bool preserveIfPermanent = true);

    // Empties the table, or keeps only the permanent speakers; the counters follow.
    void reset(bool keepIfPermanent = false);

    // Inserts a speaker (embedding normalised, counters raised to cover a numeric id) or
    // updates the stored one in place (embedding taken as given, permanence only ever set).
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name, const std::vector<float>& currentEmbedding,
                       float duration, const std::vector<RawEmbedding>& rawEmbeddings, int64_t updateCount,
                       std::optional<SpeakerTimestamp> createdAt, std::optional<SpeakerTimestamp> updatedAt, bool isPermanent);

    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.contains(id); }
    size_t speakerCount() const { return speakerDatabase_.size(); }
    // Identifiers in ascending text order ("1", "10", "2").
    std::vector<std::string> speakerIds() const;
    // A copy of the whole table.
    SpeakerTable getAllSpeakers() const { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    // The same as speakerIds (identifiers, not display names).
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }

    // Steps of assignSpeaker. The closest speaker over the table (ties to the one met first).
    std::pair<std::optional<std::string>, float> findClosestSpeaker(const std::vector<float>& embedding) const;
    // Below embeddingThreshold the voiceprint absorbs the segment; otherwise only the speech
    // time grows.
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration, float distance);

    // Maintenance.
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    std::vector<std::string> permanentSpeakerIds() const;
    void mergeSpeaker(const std::string& speakerToMerge, const std::string& destination,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    // Removes the speakers last updated strictly before `since`.
    void removeSpeakersInactive(SpeakerTimestamp since, bool keepIfPermanent = true);
    // Removes the speakers not updated within the last `inactiveFor`.
    void removeSpeakersInactive(std::chrono::duration<double> inactiveFor, bool keepIfPermanent = true);
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);
    // Moves one history entry to the end of another speaker's history, changing nothing
    // else. With the same source and destination the history stays as it is.
    bool reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to);
    GlobalSpeakerStats getGlobalSpeakerStats() const;

private:
    void log(AppLogger::Level level, std::string_view message) const;
    void setPermanence(const std::string& id, bool permanent, const std::string& missingLine, const std::string& doneLine);
    // Raises the counters to cover a numeric identifier.
    void coverIdentifier(int64_t number);
    void removeSnapshotMatches(const std::function<bool(const Speaker&)>& shouldRemove, bool keepIfPermanent,
                               const std::string& reason);

    AppLogger logger_;
    SpeakerTable speakerDatabase_;
    int64_t nextSpeakerId_ = 1;
    int64_t highestSpeakerId_ = 0;
};

} // namespace kelvane
