#pragma once

#include "speech/Diarizer/Clustering/Speaker.h"

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvane {

// The speakers of a speaker manager keyed by identifier, iterated in insertion order (which
// decides ties between equal distances). The key of every entry is its speaker's `id`.
class SpeakerTable {
public:
    using const_iterator = std::vector<Speaker>::const_iterator;

    bool contains(const std::string& id) const { return index_.count(id) != 0; }
    const Speaker* find(const std::string& id) const;
    Speaker* find(const std::string& id);

    // Adds at the end, or replaces in place a speaker with the same identifier.
    void store(Speaker speaker);
    // False when there was no such speaker.
    bool erase(const std::string& id);
    // Keeps the speakers for which `keep` is true, in their order.
    void retain(const std::function<bool(const Speaker&)>& keep);
    void clear();

    size_t size() const { return speakers_.size(); }
    bool empty() const { return speakers_.empty(); }
    const_iterator begin() const { return speakers_.begin(); }
    const_iterator end() const { return speakers_.end(); }

private:
    void reindex();

    std::vector<Speaker> speakers_;
    std::unordered_map<std::string, size_t> index_;
};

} // namespace kelvane
