// The maintenance operations of SpeakerManager: permanence, merges, removals, segment
// reassignment and statistics. None of them changes the identifier counters.

#include "speech/Diarizer/Clustering/SpeakerLog.h"
#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"

#include <algorithm>
#include <cstdio>

namespace kelvane {

using Level = AppLogger::Level;

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    setPermanence(id, true, "Failed to mark speaker " + id + " as permanent (speaker not found).",
                  "Marking speaker " + id + " as permanent.");
}

void SpeakerManager::revokePermanence(const std::string& id) {
    setPermanence(id, false, "Failed to revoke permanence from speaker " + id + " (speaker not found).",
                  "Revoking permanence from speaker " + id + ".");
}

// Serves both public methods above, which build the two log lines in advance. An unknown
// identifier changes nothing, and setting a flag to the value it already has still logs the
// success line.
void SpeakerManager::setPermanence(const std::string& id, bool permanent, const std::string& missingLine,
                                   const std::string& doneLine) {
    Speaker* speaker = speakerDatabase_.find(id);
    if (!speaker) {
        log(Level::warning, missingLine);
        return;
    }
    log(Level::info, doneLine);
    speaker->isPermanent = permanent;
}

void SpeakerManager::resetPermanentFlags() {
    // Iterating the table gives const speakers only, so the loop goes over the identifiers and
    // fetches each entry for writing. The result of find needs no null check here: the identifiers
    // come from the table itself and the loop removes nothing.
    for (const std::string& id : speakerIds()) speakerDatabase_.find(id)->isPermanent = false;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::vector<std::string> ids = findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
    std::sort(ids.begin(), ids.end());
    return ids;
}

void SpeakerManager::mergeSpeaker(const std::string& speakerToMerge, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Without this check a speaker merged into itself would then be erased.
    if (speakerToMerge == destination) return;
    const Speaker* source = speakerDatabase_.find(speakerToMerge);
    Speaker* target = speakerDatabase_.find(destination);
    if (!source || !target) return;
    // Only the flag of the speaker that would disappear counts; a permanent destination still
    // absorbs others.
    if (stopIfPermanent && source->isPermanent) return;
    // The merge has to come before the erase: erasing shifts the entries behind the removed one,
    // after which neither pointer may be used.
    target->mergeWith(*source, mergedName);
    speakerDatabase_.erase(speakerToMerge);
}

// Compares each unordered pair once, so 4 speakers give 6 comparisons. A speaker can appear in
// several pairs. When the pairs are merged one after another, a later one may name a speaker that
// is already gone, and mergeSpeaker ignores such a pair.
std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThresholdOverride,
                                                                              bool excludeIfBothPermanent) const {
    const float threshold = speakerThresholdOverride.value_or(speakerThreshold);
    const std::vector<Speaker> speakers = getSpeakerList();
    std::vector<MergeablePair> pairs;
    for (size_t i = 0; i < speakers.size(); ++i) {
        for (size_t j = i + 1; j < speakers.size(); ++j) {
            const Speaker& a = speakers[i];
            const Speaker& b = speakers[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                log(Level::info, "findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
                continue;
            }
            // The limit is exclusive. Written as a negation, the test also drops a pair whose
            // distance is NaN.
            if (!(SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < threshold)) continue;
            // A permanent speaker is the destination, never the one merged away.
            if (b.isPermanent) {
                pairs.push_back({a.id(), b.id()});
            } else {
                // Here the speaker that comes first in the table stays: with "1" stored before "2"
                // and "2" not permanent, the pair is "2" into "1".
                pairs.push_back({b.id(), a.id()});
            }
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const Speaker* speaker = speakerDatabase_.find(id);
    // An unknown identifier passes this test and gets its own warning from the failed erase below.
    if (keepIfPermanent && speaker && speaker->isPermanent) {
        log(Level::warning, "Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (!speakerDatabase_.erase(id)) {
        log(Level::warning, "Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    log(Level::info, "Removing speaker: " + id);
}

// The snapshot holds full copies, so erasing does not disturb the loop, and the identifier handed
// to erase belongs to the copy rather than to the entry being destroyed. With keepIfPermanent set,
// shouldRemove is not asked about permanent speakers.
void SpeakerManager::removeSnapshotMatches(const std::function<bool(const Speaker&)>& shouldRemove, bool keepIfPermanent,
                                           const std::string& reason) {
    // Decided over a snapshot taken before the first removal.
    for (const Speaker& speaker : getSpeakerList()) {
        if (keepIfPermanent && speaker.isPermanent) continue;
        if (!shouldRemove(speaker)) continue;
        log(Level::info, "Removing speaker " + speaker.id() + " " + reason);
        speakerDatabase_.erase(speaker.id());
    }
}

void SpeakerManager::removeSpeakersInactive(SpeakerTimestamp since, bool keepIfPermanent) {
    removeSnapshotMatches([since](const Speaker& speaker) { return speaker.updatedAt < since; }, keepIfPermanent, "due to inactivity");
}

void SpeakerManager::removeSpeakersInactive(std::chrono::duration<double> inactiveFor, bool keepIfPermanent) {
    // Turns an age into a cut-off time: at time 1000, an age of 60 seconds gives 940, so a speaker
    // updated at 939 goes and one updated at exactly 940 stays.
    removeSpeakersInactive(speakerTimestampNow() - inactiveFor.count(), keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
    removeSnapshotMatches(predicate, keepIfPermanent, "based on predicate");
}

// Both speakers and the segment are looked up before anything changes, so a false result means
// that both histories are untouched.
bool SpeakerManager::reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to) {
    Speaker* source = speakerDatabase_.find(from);
    Speaker* destination = speakerDatabase_.find(to);
    if (!source || !destination) {
        log(Level::warning, "One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    const std::string wanted = canonicalSegmentId(segmentId);
    // Takes the first entry with this identifier; a further one with the same identifier would
    // stay with the source.
    auto entry = std::find_if(source->rawEmbeddings.begin(), source->rawEmbeddings.end(),
                              [&](const RawEmbedding& raw) { return raw.segmentId() == wanted; });
    if (entry == source->rawEmbeddings.end()) {
        log(Level::warning, "Segment " + wanted + " not found in speaker " + from);
        return false;
    }
    // Moving an entry from a speaker to itself leaves its history as it was.
    if (source != destination) {
        // The entry is copied out first because the erase invalidates the iterator. Only the two
        // histories change: voiceprints, durations and update counts are not recalculated.
        RawEmbedding moved = *entry;
        source->rawEmbeddings.erase(entry);
        destination->rawEmbeddings.push_back(std::move(moved));
    }
    log(Level::info, "Reassigned segment " + wanted + " from " + from + " to " + to);
    return true;
}

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    // Returns all zeros, and keeps the average below from dividing by zero speakers.
    if (speakerDatabase_.empty()) return {};
    GlobalSpeakerStats stats;
    int64_t updates = 0;
    for (const Speaker& speaker : speakerDatabase_) {
        stats.totalSpeakers += 1;
        stats.totalDuration += speaker.duration;
        updates = clampedSum(updates, speaker.updateCount);
        if (!speaker.rawEmbeddings.empty()) stats.speakersWithHistory += 1;
    }
    // Two speakers with 4 and 10 updates give 14 / 2 / 10 = 0.7. With 40 and 10 updates the value
    // is 2.5: the log line shows it uncapped, while the returned statistics hold 1.0.
    const float confidence = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
    char line[256];
    std::snprintf(line, sizeof line, "Global stats - Speakers: %lld, Duration: %.1fs, Avg confidence: %.2f, With history: %lld",
                  static_cast<long long>(stats.totalSpeakers), static_cast<double>(stats.totalDuration),
                  static_cast<double>(confidence), static_cast<long long>(stats.speakersWithHistory));
    log(Level::info, line);
    stats.averageConfidence = std::min(confidence, 1.0f);
    return stats;
}

} // namespace kelvane
