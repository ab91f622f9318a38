/*
 * Holds the speakers in a vector for ordered iteration, with a map from identifier to vector
 * position for lookup. Both must change together: storing a new speaker extends each, while erase
 * and retain move entries and therefore rebuild the map. A pointer from find should not be kept
 * across a call that changes the table.
 */
#include "speech/Diarizer/Clustering/SpeakerTable.h"

#include <algorithm>

namespace kelvane {

const Speaker* SpeakerTable::find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &speakers_[it->second];
}

Speaker* SpeakerTable::find(const std::string& id) {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &speakers_[it->second];
}

void SpeakerTable::store(Speaker speaker) {
    if (Speaker* existing = find(speaker.id())) {
        *existing = std::move(speaker);
        return;
    }
    // The new position is the size before the append, and the identifier must be read before the
    // speaker is moved from.
    index_.emplace(speaker.id(), speakers_.size());
    speakers_.push_back(std::move(speaker));
}

bool SpeakerTable::erase(const std::string& id) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    speakers_.erase(speakers_.begin() + static_cast<std::ptrdiff_t>(it->second));
    reindex();
    return true;
}

void SpeakerTable::retain(const std::function<bool(const Speaker&)>& keep) {
    // Every answer is collected before anything moves, so a throwing `keep` leaves the table whole.
    std::vector<char> keeps;
    keeps.reserve(speakers_.size());
    for (const Speaker& speaker : speakers_) keeps.push_back(keep(speaker) ? 1 : 0);
    std::vector<Speaker> kept;
    for (size_t i = 0; i < speakers_.size(); ++i) {
        if (keeps[i]) kept.push_back(std::move(speakers_[i]));
    }
    speakers_ = std::move(kept);
    reindex();
}

void SpeakerTable::clear() {
    speakers_.clear();
    index_.clear();
}

void SpeakerTable::reindex() {
    index_.clear();
    for (size_t i = 0; i < speakers_.size(); ++i) index_.emplace(speakers_[i].id(), i);
}

} // namespace kelvane
