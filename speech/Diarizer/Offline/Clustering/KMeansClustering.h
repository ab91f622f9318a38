#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane {

// Deterministic, seeded k-means on unit-length vectors: the same seed, rows and
// arguments always give the same labels and centroids.
struct KMeansClustering {
    // Knuth's MMIX linear congruential generator; each call returns the new state.
    class SeededRNG {
    public:
        explicit SeededRNG(std::optional<uint64_t> seed) : state_(seed.value_or(0)) {}
        uint64_t next() {
            state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
            return state_;
        }
        // A uniform integer below `bound` (> 0) by multiply-and-reject.
        uint64_t uniform(uint64_t bound);
        // Fisher–Yates from the front: for i = 0..n−2, swap i with i + uniform(n − i).
        template <class T>
        void shuffle(std::vector<T>& items) {
            if (items.size() < 2) return;
            for (size_t i = 0; i + 1 < items.size(); ++i) {
                const uint64_t j = uniform(items.size() - i);
                if (j != 0) std::swap(items[i], items[i + j]);
            }
        }

    private:
        uint64_t state_;
    };

    struct Result {
        std::vector<int64_t> clusters;
        std::vector<std::vector<double>> centroids;
    };

    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int64_t numClusters, int64_t maxIterations,
                                       std::optional<uint64_t> seed);

    // Rows longer than 1e-10 scaled to unit length; others (NaN lengths too) unchanged.
    static std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings);
};

} // namespace kelvane
