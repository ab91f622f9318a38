#pragma once

#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane {

// Variational-Bayes refinement (diagonal PLDA, no transitions) of the warm-start
// clustering in PLDA space. Each "frame" is one training embedding. Reads Fa, Fb, the
// iteration limit and the tolerance from the configuration; the initial smoothing is 7.0.
struct VBxClustering {
    OfflineDiarizerConfig config;
    std::vector<double> psi; // PLDA between-class variances, one per rho dimension
    AppLogger logger{"OfflineVBx"};

    // Never fails: empty input gives the empty output, a psi of the wrong length falls
    // back to unit variances, and a size beyond the matrix routines' 32-bit counts gives
    // the one-hot start.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures, const std::vector<int64_t>& initialClusters) const;

    // `refine`, then, when the assigned cluster count falls outside the bounds, k-means on
    // the training embeddings to the nearest bound (best of ten seeds by inertia).
    VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::vector<int64_t>& initialClusters,
                                    const std::optional<SpeakerCountConstraints>& constraints) const;

    struct RunResult {
        std::vector<double> gamma; // frameCount × speakerCount, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };
    // The iterations themselves over a flat row-major feature matrix. Throws
    // ASRError::processingFailed ("VBx frame count exceeds supported range", and likewise
    // for the speaker count and the feature dimension) for sizes the 32-bit matrix
    // routines cannot take.
    static RunResult runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension, const std::vector<double>& phi,
                            std::vector<double> initialGamma, int64_t speakerCount, int64_t maxIterations, double epsilon, double Fa,
                            double Fb, double initSmoothing);

    static std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma, int64_t frameCount, int64_t speakerCount);
};

} // namespace kelvane
