/*
 * Checks VBx clustering against a separate plain-loop calculation and against hand-picked edge
 * cases. makeVBx builds the clustering with a chosen iteration count and factors; zero iterations
 * expose the starting state, and one iteration can be compared number by number with
 * oneIterationByHand. The later tests cover the size limit and refineWithConstraints, which
 * replaces the clusters when their count falls outside the given bounds. Random data comes from
 * fixed seeds, so the input repeats from run to run.
 */
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace kelvane;

namespace {

using Rows = std::vector<std::vector<double>>;

// Expected result of one iteration: gamma holds one row per frame and one column per speaker, pi
// the normalised column sums of gamma, elbo the objective.
struct Reference {
    Rows gamma;
    std::vector<double> pi;
    double elbo;
};

// One VBx iteration written out with plain loops over frames, speakers and dimensions.
Reference oneIterationByHand(const Rows& X, const std::vector<int64_t>& labels, size_t K, const std::vector<double>& psi, double Fa,
                             double Fb) {
    // D is read from the first row, so X must not be empty, and the rows must share its length.
    const size_t T = X.size(), D = X[0].size();
    Rows gamma(T, std::vector<double>(K, 0.0));
    for (size_t t = 0; t < T; ++t) {
        double sum = 0.0;
        // Softmax of one-hot labels scaled by 7. With K = 3 the labelled speaker gets e^7 / (e^7 +
        // 2), about 0.998, and the others about 0.0009 each, so no responsibility starts at zero.
        for (size_t s = 0; s < K; ++s) sum += gamma[t][s] = std::exp(7.0 * (s == size_t(labels[t]) ? 1.0 : 0.0));
        for (size_t s = 0; s < K; ++s) gamma[t][s] /= sum;
    }
    std::vector<double> phi(D), N(K, 0.0), q(K, 0.0), G(T);
    Rows rho(T, std::vector<double>(D)), invL(K, std::vector<double>(D)), alpha(K, std::vector<double>(D, 0.0));
    for (size_t d = 0; d < D; ++d) phi[d] = std::max(psi[d], 1e-12);
    for (size_t t = 0; t < T; ++t) {
        double sq = 0.0;
        for (size_t d = 0; d < D; ++d) {
            rho[t][d] = X[t][d] * std::sqrt(phi[d]);
            sq += X[t][d] * X[t][d];
        }
        // The same for every speaker, so it cancels out of gamma, but it does shift the ELBO.
        G[t] = -0.5 * (sq + D * std::log(2 * M_PI));
    }
    for (size_t s = 0; s < K; ++s) {
        for (size_t t = 0; t < T; ++t) N[s] += gamma[t][s];
        for (size_t d = 0; d < D; ++d) {
            // Posterior variance of the speaker's coordinate, which shrinks as the speaker gains
            // frames. With Fa / Fb = 1/3, N = 10 and phi = 0.5 it is 1 / (1 + 1.667) = 0.375.
            invL[s][d] = 1.0 / (1.0 + Fa / Fb * N[s] * phi[d]);
            double weighted = 0.0;
            for (size_t t = 0; t < T; ++t) weighted += gamma[t][s] * rho[t][d];
            alpha[s][d] = Fa / Fb * invL[s][d] * weighted;
            // Expected square of the coordinate, variance plus squared mean, weighted by phi;
            // alpha must be final here.
            q[s] += (invL[s][d] + alpha[s][d] * alpha[s][d]) * phi[d];
        }
    }
    Reference out;
    out.gamma = Rows(T, std::vector<double>(K));
    out.pi.assign(K, 0.0);
    double frames = 0.0;
    for (size_t t = 0; t < T; ++t) {
        std::vector<double> v(K);
        double m = -INFINITY;
        for (size_t s = 0; s < K; ++s) {
            double dot = 0.0;
            for (size_t d = 0; d < D; ++d) dot += rho[t][d] * alpha[s][d];
            // log(1 / K) is the uniform speaker weight that holds before the first update of pi.
            v[s] = Fa * (dot - 0.5 * q[s] + G[t]) + std::log(1.0 / K);
            m = std::max(m, v[s]);
        }
        double sum = 0.0;
        // Subtracting the largest score keeps at least one term at exp(0) = 1, so the sum can't
        // underflow to zero; m is added back when the frame's log-likelihood is accumulated.
        for (size_t s = 0; s < K; ++s) sum += std::exp(v[s] - m);
        for (size_t s = 0; s < K; ++s) out.gamma[t][s] = std::exp(v[s] - m) / sum;
        frames += m + std::log(sum);
        for (size_t s = 0; s < K; ++s) out.pi[s] += out.gamma[t][s];
    }
    double total = 0.0;
    for (double w : out.pi) total += w;
    for (double& w : out.pi) w /= total;
    double prior = 0.0;
    for (size_t s = 0; s < K; ++s) {
        // Each term is zero when the variance is 1 and the mean 0, which is the prior, and
        // negative otherwise.
        for (size_t d = 0; d < D; ++d) prior += std::log(invL[s][d]) - invL[s][d] - alpha[s][d] * alpha[s][d] + 1.0;
    }
    out.elbo = frames + Fb / 2.0 * prior;
    return out;
}

Rows randomRows(std::mt19937_64& rng, size_t n, size_t d, double scale) {
    std::normal_distribution<double> normal(0.0, scale);
    Rows rows(n, std::vector<double>(d));
    for (auto& row : rows) {
        for (double& v : row) v = normal(rng);
    }
    return rows;
}

VBxClustering makeVBx(std::vector<double> psi, int64_t iterations, double Fa = 0.07, double Fb = 0.8) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.vbx.maxIterations = iterations;
    config.clustering.warmStartFa = Fa;
    config.clustering.warmStartFb = Fb;
    return VBxClustering{config, std::move(psi)};
}

} // namespace

TEST(VBxClustering, OneIterationMatchesThePlainLoops) {
    std::mt19937_64 rng(9);
    // Covers several speakers and, in the middle case, a single one. The generator runs on from
    // case to case, so reordering the cases changes their data.
    for (const auto& [T, D, K] : std::vector<std::tuple<size_t, size_t, size_t>>{{40, 8, 3}, {7, 5, 1}, {25, 16, 5}}) {
        SCOPED_TRACE("T=" + std::to_string(T) + " D=" + std::to_string(D) + " K=" + std::to_string(K));
        const auto X = randomRows(rng, T, D, 3.0);
        std::vector<int64_t> labels(T);
        for (size_t t = 0; t < T; ++t) labels[t] = static_cast<int64_t>(t % K);
        std::vector<double> psi(D);
        for (size_t d = 0; d < D; ++d) psi[d] = 0.5 + 0.25 * static_cast<double>(d);
        const auto out = makeVBx(psi, 1, 0.3, 0.9).refine(X, labels);
        const auto want = oneIterationByHand(X, labels, K, psi, 0.3, 0.9);
        ASSERT_EQ(out.gamma.size(), T);
        for (size_t t = 0; t < T; ++t) {
            for (size_t s = 0; s < K; ++s) EXPECT_NEAR(out.gamma[t][s], want.gamma[t][s], 1e-9);
        }
        for (size_t s = 0; s < K; ++s) EXPECT_NEAR(out.pi[s], want.pi[s], 1e-9);
        ASSERT_EQ(out.elbos.size(), 1u);
        EXPECT_NEAR(out.elbos[0], want.elbo, 1e-7 * std::fabs(want.elbo));
        EXPECT_EQ(out.numClusters, static_cast<int64_t>(K));
        EXPECT_FALSE(out.wasAdjusted);
    }
}

TEST(VBxClustering, EdgeCases) {
    std::mt19937_64 rng(1);
    const auto X = randomRows(rng, 10, 4, 1.0);
    const std::vector<double> ones(4, 1.0);

    const auto empty = makeVBx(ones, 20).refine({}, {});
    EXPECT_TRUE(empty.gamma.empty() && empty.pi.empty() && empty.hardClusters.empty() && empty.elbos.empty());
    EXPECT_EQ(empty.numClusters, 0);
    // Two rows with no dimensions count as no input, even though labels are given.
    EXPECT_EQ(makeVBx(ones, 20).refine({{}, {}}, {0, 0}).numClusters, 0);

    // One cluster: responsibilities 1, weight 1, and the second ELBO repeats the first.
    const auto single = makeVBx(ones, 20).refine(X, std::vector<int64_t>(10, 0));
    EXPECT_EQ(single.elbos.size(), 2u);
    EXPECT_NEAR(single.pi[0], 1.0, 1e-12);
    EXPECT_EQ(single.hardClusters, std::vector<std::vector<int64_t>>{std::vector<int64_t>(10, 0)});

    // No iterations: the smoothed start and uniform weights.
    std::vector<int64_t> alternating(10);
    for (size_t t = 0; t < 10; ++t) alternating[t] = static_cast<int64_t>(t % 2);
    const auto start = makeVBx(ones, 0).refine(X, alternating);
    EXPECT_TRUE(start.elbos.empty());
    // e^7 / (e^7 + 1) = 1096.63 / 1097.63 = 0.99909.
    EXPECT_NEAR(start.gamma[0][0], 0.99909, 1e-5);
    EXPECT_NEAR(start.gamma[0][1], 0.00091, 1e-5);
    EXPECT_EQ(start.pi, (std::vector<double>{0.5, 0.5}));

    // A psi of the wrong length is replaced by unit variances.
    const auto wrongPsi = makeVBx({2.0, 3.0}, 5).refine(X, alternating);
    const auto unitPsi = makeVBx(ones, 5).refine(X, alternating);
    EXPECT_EQ(wrongPsi.gamma, unitPsi.gamma);

    // Labels 0 and 5 make two clusters; 5 lands in column 1.
    std::vector<int64_t> sparse = alternating;
    for (auto& label : sparse) label *= 5;
    // With no iterations gamma is just the smoothed labels, so equality with the start above shows
    // that the gap between label values has no effect.
    const auto gapped = makeVBx(ones, 0).refine(X, sparse);
    EXPECT_EQ(gapped.numClusters, 2);
    EXPECT_EQ(gapped.gamma, start.gamma);
}

TEST(VBxClustering, RefusesSizesBeyondThirtyTwoBits) {
    try {
        // 2^31 is one more than a signed 32-bit integer can hold. The data vectors are empty, so
        // the count has to be refused before any element is read.
        VBxClustering::runVBx({}, int64_t{1} << 31, 4, {}, {}, 2, 1, 1e-4, 0.07, 0.8, 7.0);
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: VBx frame count exceeds supported range");
    }
}

TEST(VBxClustering, KeepsSeparatedSpeakersAndReclustersOutsideTheBounds) {
    std::mt19937_64 rng(4);
    std::normal_distribution<double> noise(0.0, 0.3);
    const auto centres = randomRows(rng, 6, 16, 4.0);
    Rows rho, embeddings;
    std::vector<int64_t> labels;
    for (int i = 0; i < 60; ++i) {
        // Ten rows per speaker, spread by 0.3 around centres drawn with a spread of 4, so the
        // starting labels are already right.
        auto row = centres[static_cast<size_t>(i % 6)];
        for (double& v : row) v += noise(rng);
        rho.push_back(row);
        embeddings.push_back(row);
        labels.push_back(i % 6);
    }
    const auto vbx = makeVBx(std::vector<double>(16, 1.0), 20);
    const auto free = vbx.refineWithConstraints(rho, embeddings, labels, std::nullopt);
    EXPECT_EQ(free.hardClusters[0], labels);
    EXPECT_EQ(free.assignedClusterCount(), 6);

    const auto within = vbx.refineWithConstraints(rho, embeddings, labels, SpeakerCountConstraints{std::nullopt, 2, 6});
    EXPECT_FALSE(within.wasAdjusted);
    EXPECT_EQ(within.hardClusters, free.hardClusters);

    const auto adjusted = vbx.refineWithConstraints(rho, embeddings, labels, SpeakerCountConstraints{std::nullopt, 2, 4});
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.numClusters, 4);
    EXPECT_EQ(adjusted.originalClusterCount, 6);
    EXPECT_EQ(adjusted.centroids.size(), 4u);
    EXPECT_EQ(adjusted.gamma, free.gamma); // VBx's own responsibilities stay
    EXPECT_EQ(adjusted.hardClusters[0].size(), 60u);

    // A target at or above the embedding count gives every embedding its own cluster.
    const auto every =
        vbx.refineWithConstraints({rho[0], rho[1]}, {embeddings[0], embeddings[1]}, {0, 0}, SpeakerCountConstraints{2, 2, 2});
    EXPECT_TRUE(every.wasAdjusted);
    EXPECT_EQ(every.hardClusters[0], (std::vector<int64_t>{0, 1}));
}
