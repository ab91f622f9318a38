/*
 * Refines a warm-start clustering with a variational Bayes mixture model and, if the resulting
 * speaker count breaks the given bounds, replaces the labels with k-means ones. refine flattens
 * its input to row-major arrays, runVBx alternates between updating the speaker models and the
 * frame responsibilities until the objective settles, and refine then takes the strongest column
 * of each frame as its label. refineWithConstraints always runs refine first and reclusters the
 * training embeddings only when the count falls outside the bounds.
 */
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"

#include "platform/text/FloatText.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Diarizer/Offline/Clustering/KMeansClustering.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace kelvane {

namespace {

using tolvek::text::swiftText;

constexpr double kLog2Pi = 1.8378770664093453;
constexpr double kInitialSmoothing = 7.0;

// Guards the casts to blasint in runVBx, where a size above the 32-bit range could wrap. Only the
// upper end is tested, so callers must pass non-negative sizes.
void checkSize(int64_t value, const char* label) {
    if (value > std::numeric_limits<int32_t>::max()) {
        throw ASRError::processingFailed(std::string(label) + " exceeds supported range");
    }
}

// Row ← row / Σrow when the sum is a positive finite number, else uniform.
void normalizeRow(double* row, size_t k) {
    double sum = 0.0;
    for (size_t s = 0; s < k; ++s) sum += row[s];
    // A NaN sum fails the first comparison and so also ends in the uniform branch.
    if (sum > 0 && sum < std::numeric_limits<double>::infinity()) {
        const double scale = 1.0 / sum;
        for (size_t s = 0; s < k; ++s) row[s] *= scale;
    } else {
        std::fill(row, row + k, 1.0 / static_cast<double>(k));
    }
}

VBxOutput emptyOutput() { return VBxOutput{}; }

// Sum of squared distances from each row to the centroid of its label; smaller means a tighter
// clustering. The rows must be the normalized ones, since the iterating k-means path places its
// centroids among unit-length rows.
double inertia(const std::vector<std::vector<double>>& normalized, const KMeansClustering::Result& run) {
    double total = 0.0;
    for (size_t i = 0; i < normalized.size() && i < run.clusters.size(); ++i) {
        const int64_t label = run.clusters[i];
        if (label < 0 || static_cast<size_t>(label) >= run.centroids.size()) continue;
        const auto& centroid = run.centroids[static_cast<size_t>(label)];
        if (centroid.size() != normalized[i].size()) {
            // One mismatch already lifts the total to the largest finite double, so the run cannot
            // beat the starting value of bestInertia in refineWithConstraints.
            total += std::numeric_limits<double>::max();
            continue;
        }
        for (size_t d = 0; d < centroid.size(); ++d) {
            const double diff = normalized[i][d] - centroid[d];
            total += diff * diff;
        }
    }
    return total;
}

} // namespace

// Expects row-major features of at least T·D values, phi of at least D and initialGamma of T·K;
// none of these lengths is checked. The start matrix is taken by value because it is updated in
// place and finally moved into the result.
VBxClustering::RunResult VBxClustering::runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                                               const std::vector<double>& phi, std::vector<double> initialGamma, int64_t speakerCount,
                                               int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing) {
    checkSize(frameCount, "VBx frame count");
    checkSize(speakerCount, "VBx speaker count");
    checkSize(dimension, "VBx feature dimension");
    const size_t T = static_cast<size_t>(frameCount);
    const size_t K = static_cast<size_t>(speakerCount);
    const size_t D = static_cast<size_t>(dimension);
    const auto t32 = static_cast<blasint>(T);
    const auto k32 = static_cast<blasint>(K);
    const auto d32 = static_cast<blasint>(D);

    std::vector<double>& gamma = initialGamma;
    // Softens a hard start by a softmax of initSmoothing times each entry, so that no speaker
    // starts at exactly zero. With smoothing 7 and the row 1, 0, 0, the exponentials are 1,
    // 0.00091 and 0.00091, which normalize to about 0.998, 0.0009 and 0.0009. Subtracting the row
    // maximum first keeps exp from overflowing.
    if (initSmoothing >= 0) { // NaN counts as negative
        std::vector<double> v(K);
        for (size_t t = 0; t < T; ++t) {
            double* row = gamma.data() + t * K;
            double m = -std::numeric_limits<double>::infinity();
            for (size_t s = 0; s < K; ++s) {
                v[s] = initSmoothing * row[s];
                m = std::max(m, v[s]);
            }
            for (size_t s = 0; s < K; ++s) row[s] = std::exp(v[s] - m);
            normalizeRow(row, K);
        }
    }
    // Needed when smoothing was skipped, since the updates below rely on every row summing to 1.
    for (size_t t = 0; t < T; ++t) normalizeRow(gamma.data() + t * K, K);

    std::vector<double> pi(K, 1.0 / static_cast<double>(K));
    std::vector<double> clampedPhi(D), sqrtPhi(D);
    for (size_t d = 0; d < D; ++d) {
        // The floor keeps zero or negative variances from giving a zero scale or the square root
        // of a negative number.
        clampedPhi[d] = std::max(phi[d], 1e-12);
        sqrtPhi[d] = std::sqrt(clampedPhi[d]);
    }
    std::vector<double> rho(T * D);
    std::vector<double> G(T);
    for (size_t t = 0; t < T; ++t) {
        double sumOfSquares = 0.0;
        for (size_t d = 0; d < D; ++d) {
            const double x = features[t * D + d];
            rho[t * D + d] = x * sqrtPhi[d];
            sumOfSquares += x * x;
        }
        // Log density of the frame under a standard normal. It does not depend on the speaker, so
        // it leaves the responsibilities alone but counts towards frameLog and the objective.
        G[t] = -0.5 * (sumOfSquares + static_cast<double>(D) * kLog2Pi);
    }

    const double ratio = Fa / Fb;
    const std::vector<double> ones(T, 1.0);
    std::vector<double> N(K), invL(K * D), alpha(K * D), q(K), logLikelihood(T * K), logPrior(K), frameLog(T);
    std::vector<double> elbos;
    elbos.reserve(static_cast<size_t>(std::max<int64_t>(maxIterations, 0)));
    for (int64_t i = 0; i < maxIterations; ++i) {
        // N = gammaᵀ·1; alpha = ratio·invL ⊙ (gammaᵀ·rho).
        cblas_dgemv(CblasRowMajor, CblasTrans, t32, k32, 1.0, gamma.data(), k32, ones.data(), 1, 0.0, N.data(), 1);
        // alpha temporarily holds the responsibility-weighted feature sums here; the loop below
        // turns them into speaker means in place, reading each entry before overwriting it.
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, k32, d32, t32, 1.0, gamma.data(), k32, rho.data(), d32, 0.0, alpha.data(),
                    d32);
        for (size_t s = 0; s < K; ++s) {
            double qs = 0.0;
            for (size_t d = 0; d < D; ++d) {
                // Posterior precision of one speaker dimension, which grows with the frames
                // assigned to it. With ratio 1, N 3 and phi 1 it is 4, so inv is 0.25; a weighted
                // sum of 2 then gives a mean of 0.5 and adds (0.25 + 0.25)·1 = 0.5 to q.
                const double denominator = 1.0 + ratio * N[s] * clampedPhi[d];
                const double inv = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
                invL[s * D + d] = inv;
                const double a = ratio * inv * alpha[s * D + d];
                alpha[s * D + d] = a;
                qs += (inv + a * a) * clampedPhi[d];
            }
            q[s] = qs;
            // Uses the weights from the previous iteration. The floor keeps a speaker whose weight
            // fell to zero from getting a log of minus infinity.
            logPrior[s] = std::log(std::max(pi[s], 1e-8));
        }
        // logLikelihood = rho·alphaᵀ, then Fa·(· − q/2 + G) per entry.
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t32, k32, d32, 1.0, rho.data(), d32, alpha.data(), d32, 0.0,
                    logLikelihood.data(), k32);
        for (size_t t = 0; t < T; ++t) {
            double* ll = logLikelihood.data() + t * K;
            double* row = gamma.data() + t * K;
            double m = -std::numeric_limits<double>::infinity();
            for (size_t s = 0; s < K; ++s) {
                ll[s] = Fa * (ll[s] - 0.5 * q[s] + G[t]) + logPrior[s];
                m = std::max(m, ll[s]);
            }
            double sum = 0.0;
            for (size_t s = 0; s < K; ++s) {
                // Exponentials are taken relative to the row maximum, because scores far below
                // zero would all underflow to 0. Scores −1000 and −1001 become 1 and 0.368, giving
                // responsibilities 0.731 and 0.269.
                row[s] = std::exp(ll[s] - m);
                sum += row[s];
            }
            if (sum > 0 && sum < std::numeric_limits<double>::infinity()) {
                const double scale = 1.0 / sum;
                for (size_t s = 0; s < K; ++s) row[s] *= scale;
                // Adding m back restores the true log of the summed exponentials: −1000 + ln 1.368
                // is about −999.69.
                frameLog[t] = m + std::log(sum);
            } else {
                std::fill(row, row + K, 1.0 / static_cast<double>(K));
                frameLog[t] = m;
            }
        }
        // The new weights are the column sums of the updated gamma, divided below by their total,
        // which is about T because each row sums to 1.
        cblas_dgemv(CblasRowMajor, CblasTrans, t32, k32, 1.0, gamma.data(), k32, ones.data(), 1, 0.0, pi.data(), 1);
        double total = 0.0;
        for (double w : pi) total += w;
        if (total > 0 && std::isfinite(total)) {
            const double scale = 1.0 / total;
            for (double& w : pi) w *= scale;
        } else {
            std::fill(pi.begin(), pi.end(), 1.0 / static_cast<double>(K));
        }
        double frameSum = 0.0;
        for (double value : frameLog) frameSum += value;
        double logInvSum = 0.0, invSum = 0.0, alphaSquares = 0.0;
        for (size_t e = 0; e < K * D; ++e) {
            logInvSum += std::log(invL[e]);
            invSum += invL[e];
            alphaSquares += alpha[e] * alpha[e];
        }
        // The second term penalizes speaker models that move away from the prior. The added K·D
        // contributes 1 per entry, so an entry with invL 1 and alpha 0, which is a speaker without
        // frames, costs nothing.
        const double elbo = frameSum + (Fb / 2.0) * (logInvSum - invSum - alphaSquares + static_cast<double>(K * D));
        elbos.push_back(elbo);
        // The current value is already stored, so the previous one sits at size − 2. A NaN
        // difference never compares as smaller, in which case the loop runs to maxIterations.
        if (i > 0 && std::fabs(elbo - elbos[elbos.size() - 2]) < epsilon) break;
    }
    return {std::move(gamma), std::move(pi), std::move(elbos)};
}

// gamma must hold at least frameCount·speakerCount values, as the copies are not bounds-checked.
std::vector<std::vector<double>> VBxClustering::reshapeGamma(const std::vector<double>& gamma, int64_t frameCount,
                                                             int64_t speakerCount) {
    std::vector<std::vector<double>> rows(static_cast<size_t>(frameCount));
    const auto k = static_cast<size_t>(speakerCount);
    for (size_t t = 0; t < rows.size(); ++t) rows[t].assign(gamma.begin() + t * k, gamma.begin() + (t + 1) * k);
    return rows;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int64_t>& initialClusters) const {
    // Shapes: T embeddings ("frames") of D PLDA dimensions each, K warm-start clusters.
    if (rhoFeatures.empty()) return emptyOutput();
    // The first row sets the width for all rows; longer ones are cut to it when X is filled.
    const size_t D = rhoFeatures.front().size();
    if (D == 0) {
        logger.error("VBx received empty feature vectors");
        return emptyOutput();
    }
    const size_t T = rhoFeatures.size();

    // Stage 1, the between-class variances phi [D].
    std::vector<double> phi = psi;
    if (phi.size() != D) {
        logger.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" + std::to_string(D) +
                       "); falling back to identity");
        // With all ones, rho in runVBx equals the features and every dimension carries the same
        // weight.
        phi.assign(D, 1.0);
    }

    // Stage 2, K: the distinct warm-start labels (at least one).
    std::map<int64_t, int64_t> histogram;
    for (int64_t label : initialClusters) ++histogram[label];
    const size_t K = std::max<size_t>(histogram.size(), 1);
    std::string histogramText;
    for (const auto& [label, count] : histogram) {
        histogramText += (histogramText.empty() ? "" : ", ") + std::to_string(label) + ": " + std::to_string(count);
    }
    logger.debug("VBx warm start clusters: " + std::to_string(K) + " histogram: [" + histogramText + "]");

    // Stage 3, the inputs of the iterations, row-major: X [T × D] the features (short rows
    // zero-padded), start [T × K] the one-hot warm start (a label outside [0, K) clamped),
    // or uniform responsibilities without one.
    std::vector<double> X(T * D, 0.0);
    for (size_t t = 0; t < T; ++t) {
        std::copy_n(rhoFeatures[t].begin(), std::min(D, rhoFeatures[t].size()), X.begin() + t * D);
    }
    std::vector<double> start(T * K, 0.0);
    if (!initialClusters.empty()) {
        // Frames past the end of initialClusters keep an all-zero row, which the smoothing in
        // runVBx turns into equal responsibilities.
        for (size_t t = 0; t < T && t < initialClusters.size(); ++t) {
            const int64_t column = std::clamp<int64_t>(initialClusters[t], 0, static_cast<int64_t>(K) - 1);
            start[t * K + static_cast<size_t>(column)] = 1.0;
        }
    } else {
        std::fill(start.begin(), start.end(), 1.0 / static_cast<double>(K));
    }

    // Stage 4, the iterations: responsibilities gamma [T × K] and mixture weights pi [K].
    RunResult run;
    try {
        run =
            runVBx(X, static_cast<int64_t>(T), static_cast<int64_t>(D), phi, start, static_cast<int64_t>(K), config.vbx.maxIterations,
                   config.vbx.convergenceTolerance, config.clustering.warmStartFa, config.clustering.warmStartFb, kInitialSmoothing);
    } catch (const std::exception& error) {
        logger.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        // start was passed by value and is therefore still intact, so the labels fall back to the
        // warm start with uniform weights and no objective history.
        run = {start, std::vector<double>(K, 1.0 / static_cast<double>(K)), {}};
    }

    // Stage 5, one hard label per frame: its most responsible cluster (the first on a tie).
    VBxOutput output;
    output.gamma = reshapeGamma(run.gamma, static_cast<int64_t>(T), static_cast<int64_t>(K));
    std::vector<int64_t> labels(T, 0);
    for (size_t t = 0; t < T; ++t) {
        const auto& row = output.gamma[t];
        size_t best = 0;
        for (size_t s = 1; s < K; ++s) {
            if (row[s] > row[best]) best = s;
        }
        labels[t] = static_cast<int64_t>(best);
    }
    if (run.pi.empty()) {
        logger.debug("VBx mixture weights unavailable");
    } else {
        // Must come before run.pi is moved into the output, since the iterators point into it.
        const auto [minIt, maxIt] = std::minmax_element(run.pi.begin(), run.pi.end());
        logger.debug("VBx mixture weights – min: " + swiftText(*minIt) + ", max: " + swiftText(*maxIt) +
                     ", count: " + std::to_string(K));
    }
    output.pi = std::move(run.pi);
    output.hardClusters = {std::move(labels)};
    // Counts the columns of gamma, so it can exceed the number of distinct labels when some column
    // is never the strongest.
    output.numClusters = static_cast<int64_t>(K);
    output.elbos = std::move(run.elbos);
    return output;
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
    VBxOutput out = refine(rhoFeatures, initialClusters);
    if (!constraints) return out;
    const int64_t count = out.assignedClusterCount();
    int64_t target;
    // The target is the nearer bound: for bounds 2 to 4, a count of 6 aims at 4 and a count of 1
    // at 2.
    if (count < constraints->minSpeakers) {
        target = constraints->minSpeakers;
    } else if (count > constraints->maxSpeakers) {
        target = constraints->maxSpeakers;
    } else {
        return out;
    }
    logger.info("Speaker count " + std::to_string(count) + " outside bounds [" + std::to_string(constraints->minSpeakers) + ", " +
                std::to_string(constraints->maxSpeakers) + "]; re-clustering to " + std::to_string(target));

    KMeansClustering::Result chosen;
    // Several seeds help only when k-means really iterates. With target at or above the row count
    // it returns one cluster per row, whatever the seed.
    if (target < static_cast<int64_t>(trainingEmbeddings.size())) {
        const auto normalized = KMeansClustering::normalizeEmbeddings(trainingEmbeddings);
        double bestInertia = std::numeric_limits<double>::max();
        bool kept = false;
        for (uint64_t seed = 0; seed < 10; ++seed) {
            auto run = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, seed);
            const double value = inertia(normalized, run);
            // Strictly less, so equal runs keep the lowest seed and the choice is repeatable.
            if (value < bestInertia) {
                bestInertia = value;
                chosen = std::move(run);
                kept = true;
            }
        }
        // Reached when no seed gave an inertia below the largest double, for example because every
        // value was NaN; seed 0 then decides.
        if (!kept) chosen = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, 0);
    } else {
        chosen = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, 0);
    }
    // These labels index the rows of trainingEmbeddings. gamma, pi and elbos stay as refine
    // produced them, so gamma and pi can have a different number of clusters than numClusters.
    out.hardClusters = {std::move(chosen.clusters)};
    out.centroids = std::move(chosen.centroids);
    out.numClusters = target;
    out.wasAdjusted = true;
    out.originalClusterCount = count;
    return out;
}

} // namespace kelvane
