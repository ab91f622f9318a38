/*
 * Cleans up a diarization by giving labels with very little speech to speakers with a lot of it.
 * Speech time and turn counts per label decide which labels are dominant and which are minor. Each
 * minor label then gets a target, by voice similarity where voiceprints exist and by closeness in
 * time otherwise. Turns and chunks are renamed together at the end, so they keep agreeing on
 * labels.
 */
#include "engine/Process/LabelAbsorber.h"

#include "engine/Process/SegmentEmbeddings.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvek::engine::LabelAbsorber {

namespace {

struct Statistics {
    double seconds = 0;
    int turns = 0;
};

std::vector<Turn> turnsOf(const std::vector<Turn>& turns, const std::string& label) {
    std::vector<Turn> result;
    for (const auto& turn : turns) {
        if (turn.label == label) result.push_back(turn);
    }
    return result;
}

bool hasChunks(const std::vector<ChunkVector>& chunks, const std::string& label) {
    return std::any_of(chunks.begin(), chunks.end(), [&](const ChunkVector& c) { return c.label == label; });
}

// The label's voiceprint over the whole stretch from its first start to its last end.
std::optional<std::vector<float>> embeddingFor(const std::vector<Turn>& turns, const std::string& label,
                                               const std::vector<ChunkVector>& chunks) {
    if (turns.empty()) return std::nullopt;
    double start = turns.front().start, end = turns.front().end;
    for (const auto& turn : turns) {
        start = std::min(start, turn.start);
        end = std::max(end, turn.end);
    }
    return SegmentEmbeddings::embedding(start, end, label, chunks);
}

// Looks only at the minor label's first turn, so `minor` must not be empty. A dominant turn
// overlapping that turn counts as neither before nor after; if all of them overlap it, there is no
// target and the label stays. For a first turn at 20 to 22 s, a dominant turn ending at 12 s wins
// over one starting at 23 s, because any earlier turn beats a later one. The label comparisons
// settle equal times independently of turn order.
std::optional<std::string> temporalTarget(std::vector<Turn> minor, const std::set<std::string>& dominant,
                                          const std::vector<Turn>& turns) {
    std::stable_sort(minor.begin(), minor.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
    const double start = minor.front().start, end = minor.front().end;
    const Turn* before = nullptr;
    const Turn* after = nullptr;
    for (const auto& turn : turns) {
        if (!dominant.count(turn.label)) continue;
        if (turn.end <= start && (!before || turn.end > before->end || (turn.end == before->end && turn.label > before->label))) {
            before = &turn;
        }
        if (turn.start >= end && (!after || turn.start < after->start || (turn.start == after->start && turn.label < after->label))) {
            after = &turn;
        }
    }
    if (before) return before->label;
    if (after) return after->label;
    return std::nullopt;
}

// No normalisation happens here, so the length of the vectors affects the score as well as their
// direction.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += static_cast<double>(a[i]) * b[i];
    return sum;
}

} // namespace

Absorbed absorb(const Diarization& diarization) {
    std::map<std::string, Statistics> statistics;
    for (const auto& turn : diarization.turns) {
        auto& s = statistics[turn.label];
        s.seconds += std::max(0.0, turn.end - turn.start);
        ++s.turns;
    }
    std::set<std::string> dominant;
    std::vector<std::string> minor;
    // Labels may be neither: 20 s of speech in two turns, or 10 s in six turns, is left alone and
    // also receives nothing.
    for (const auto& [label, s] : statistics) {
        if (s.seconds >= dominantSeconds) dominant.insert(label);
        else if (s.seconds < minorSeconds && s.turns < minorTurns) minor.push_back(label);
    }
    if (dominant.empty() || minor.empty()) return {diarization, 0};

    std::vector<std::string> candidates;
    for (const auto& label : dominant) {
        if (hasChunks(diarization.chunks, label)) candidates.push_back(label);
    }

    std::map<std::string, std::string> mapping;
    for (const auto& label : minor) {
        const auto own = turnsOf(diarization.turns, label);
        std::optional<std::vector<float>> voice;
        if (hasChunks(diarization.chunks, label) && !candidates.empty()) voice = embeddingFor(own, label, diarization.chunks);
        if (voice) {
            // No minimum likeness: the most similar dominant voice takes the label.
            std::optional<std::string> best;
            double bestScore = 0;
            for (const auto& candidate : candidates) {
                const auto print = embeddingFor(turnsOf(diarization.turns, candidate), candidate, diarization.chunks);
                if (!print) continue;
                const double score = dot(*voice, *print);
                // Testing `best` first lets a negative score win when it is the first; on equal
                // scores the label earlier in sort order stays.
                if (!best || score > bestScore) {
                    best = candidate;
                    bestScore = score;
                }
            }
            if (best) mapping.emplace(label, *best);
            continue;
        }
        // Reached only when the minor label has no voiceprint or no dominant label has chunks.
        if (auto target = temporalTarget(own, dominant, diarization.turns)) mapping.emplace(label, *target);
    }
    if (mapping.empty()) return {diarization, 0};

    Diarization result;
    result.turns = diarization.turns;
    result.chunks = diarization.chunks;
    // Targets are dominant labels and keys are minor ones, so no target is itself renamed and one
    // pass is enough.
    for (auto& turn : result.turns) {
        if (auto it = mapping.find(turn.label); it != mapping.end()) turn.label = it->second;
    }
    for (auto& chunk : result.chunks) {
        if (auto it = mapping.find(chunk.label); it != mapping.end()) chunk.label = it->second;
    }
    return {std::move(result), static_cast<int>(mapping.size())};
}

} // namespace tolvek::engine::LabelAbsorber
