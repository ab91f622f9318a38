#include "speech/Diarizer/Offline/Clustering/CentroidLinkage.h"

#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <vector>

// The generic agglomerative algorithm for a non-reducible linkage: every node keeps a
// nearest neighbour among the active nodes with a smaller number, the nodes sit in a
// min-heap by that distance, and a neighbour that has been merged away is only looked for
// again when its node reaches the top of the heap (the stored distance is then a lower
// bound). Every merge makes a new node; its centroid is stored, so no N×N matrix exists.

namespace {

struct NaNDistance : std::exception {
    const char* what() const noexcept override { return "NaN distance"; }
};

// Squared Euclidean distance, summed in coordinate order with fused multiply-adds, so the
// value does not depend on the machine. The FMA instruction is used where the CPU has
// it; the library fma gives the same bits elsewhere, only slower.
struct DistanceKernels {
    double (*one)(const double*, const double*, size_t);
    void (*four)(const double*, const double* const*, size_t, double*);
};

double distancePortable(const double* a, const double* b, size_t n) {
    double sum = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double diff = a[k] - b[k];
        sum = std::fma(diff, diff, sum);
    }
    return sum;
}

void distancePortable4(const double* a, const double* const* b, size_t n, double* out) {
    for (int c = 0; c < 4; ++c) out[c] = distancePortable(a, b[c], n);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("fma"))) double distanceFma(const double* a, const double* b, size_t n) {
    double sum = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double diff = a[k] - b[k];
        sum = __builtin_fma(diff, diff, sum);
    }
    return sum;
}

// Four independent sums at once: each is still accumulated in coordinate order.
__attribute__((target("fma"))) void distanceFma4(const double* a, const double* const* b, size_t n, double* out) {
    const double* b0 = b[0];
    const double* b1 = b[1];
    const double* b2 = b[2];
    const double* b3 = b[3];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double x = a[k];
        const double d0 = x - b0[k];
        const double d1 = x - b1[k];
        const double d2 = x - b2[k];
        const double d3 = x - b3[k];
        s0 = __builtin_fma(d0, d0, s0);
        s1 = __builtin_fma(d1, d1, s1);
        s2 = __builtin_fma(d2, d2, s2);
        s3 = __builtin_fma(d3, d3, s3);
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}
#endif

DistanceKernels chooseKernels() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("fma")) return {distanceFma, distanceFma4};
#endif
    return {distancePortable, distancePortable4};
}

// Points and the centroids of merged nodes, with member counts.
class CentroidDissimilarity {
public:
    CentroidDissimilarity(const double* features, uint32_t count, uint32_t dimension)
        : features_(features), count_(count), dimension_(dimension),
          centroids_(static_cast<size_t>(count > 0 ? count - 1 : 0) * dimension), members_(2 * static_cast<size_t>(count) - 1, 1),
          kernels_(chooseKernels()) {}

    const double* vector(uint32_t node) const {
        return node < count_ ? features_ + static_cast<size_t>(node) * dimension_
                             : centroids_.data() + static_cast<size_t>(node - count_) * dimension_;
    }

    double sqeuclidean_extended(uint32_t a, uint32_t b) const {
        const double d = kernels_.one(vector(a), vector(b), dimension_);
        if (std::isnan(d)) throw NaNDistance();
        return d;
    }

    // Distances from `a` to four nodes at once.
    void sqeuclidean_extended4(uint32_t a, const uint32_t* nodes, double* out) const {
        const double* others[4] = {vector(nodes[0]), vector(nodes[1]), vector(nodes[2]), vector(nodes[3])};
        kernels_.four(vector(a), others, dimension_, out);
        for (int c = 0; c < 4; ++c) {
            if (std::isnan(out[c])) throw NaNDistance();
        }
    }

    void merge(uint32_t a, uint32_t b, uint32_t newNode) {
        const double na = members_[a];
        const double nb = members_[b];
        const double total = na + nb;
        const double* va = vector(a);
        const double* vb = vector(b);
        double* target = centroids_.data() + static_cast<size_t>(newNode - count_) * dimension_;
        for (uint32_t k = 0; k < dimension_; ++k) target[k] = std::fma(va[k], na, vb[k] * nb) / total;
        members_[newNode] = members_[a] + members_[b];
    }

    uint32_t members(uint32_t node) const { return members_[node]; }

private:
    const double* features_;
    uint32_t count_;
    uint32_t dimension_;
    std::vector<double> centroids_;
    std::vector<uint32_t> members_;
    DistanceKernels kernels_;
};

// Active nodes in increasing order. A removed node's successor is 0 (no active node has
// successor 0, since successors are always larger).
class doubly_linked_list {
public:
    explicit doubly_linked_list(uint32_t size) : succ_(size), pred_(size) {
        for (uint32_t i = 0; i < size; ++i) {
            succ_[i] = i + 1;
            pred_[i] = i == 0 ? 0 : i - 1;
        }
    }
    uint32_t start() const { return start_; }
    uint32_t next(uint32_t node) const { return succ_[node]; }
    bool isActive(uint32_t node) const { return succ_[node] != 0; }
    void remove(uint32_t node) {
        if (node == start_) {
            start_ = succ_[node];
        } else {
            succ_[pred_[node]] = succ_[node];
        }
        if (succ_[node] < succ_.size()) pred_[succ_[node]] = pred_[node];
        succ_[node] = 0;
    }

private:
    uint32_t start_ = 0;
    std::vector<uint32_t> succ_;
    std::vector<uint32_t> pred_;
};

// Min-heap of nodes by key. The sift rules decide which of two equal distances merges
// first, so they are kept exactly as written.
class binary_min_heap {
public:
    binary_min_heap(std::vector<double>& keys, size_t nodeCount) : keys_(keys), position_(nodeCount, 0) {}

    // Puts `nodes` at positions 0.. in that order and heapifies.
    void build(const std::vector<uint32_t>& nodes) {
        heap_ = nodes;
        for (size_t p = 0; p < heap_.size(); ++p) position_[heap_[p]] = p;
        for (size_t p = heap_.size() / 2; p-- > 0;) siftDown(p);
    }

    uint32_t top() const { return heap_[0]; }
    size_t size() const { return heap_.size(); }

    // After raising the key of `node`.
    void keyIncreased(uint32_t node) { siftDown(position_[node]); }

    void remove(uint32_t node) {
        const size_t p = position_[node];
        const uint32_t last = heap_.back();
        heap_.pop_back();
        if (p == heap_.size()) return;
        heap_[p] = last;
        position_[last] = p;
        if (keys_[last] <= keys_[node]) {
            siftUp(p);
        } else {
            siftDown(p);
        }
    }

    // Node `to` takes over the heap position of `from` with key `key`.
    void replace(uint32_t from, uint32_t to, double key) {
        const size_t p = position_[from];
        const double oldKey = keys_[from];
        heap_[p] = to;
        position_[to] = p;
        keys_[to] = key;
        if (key <= oldKey) {
            siftUp(p);
        } else {
            siftDown(p);
        }
    }

private:
    double keyAt(size_t p) const { return keys_[heap_[p]]; }
    void swapPositions(size_t p, size_t q) {
        std::swap(heap_[p], heap_[q]);
        position_[heap_[p]] = p;
        position_[heap_[q]] = q;
    }
    void siftDown(size_t p) {
        const size_t size = heap_.size();
        for (;;) {
            const size_t left = 2 * p + 1;
            if (left >= size) return;
            const size_t right = left + 1;
            size_t target;
            if (keyAt(left) < keyAt(p)) {
                target = (right < size && keyAt(right) < keyAt(left)) ? right : left;
            } else {
                if (right >= size || !(keyAt(right) < keyAt(p))) return;
                target = right;
            }
            swapPositions(p, target);
            p = target;
        }
    }
    void siftUp(size_t p) {
        while (p > 0) {
            const size_t parent = (p - 1) / 2;
            if (!(keyAt(p) < keyAt(parent))) return;
            swapPositions(p, parent);
            p = parent;
        }
    }

    std::vector<double>& keys_;
    std::vector<size_t> position_;
    std::vector<uint32_t> heap_;
};

// The nearest active node below `node` (ties keep the lowest number): starts from the
// list's start, then walks the list while the candidates are below `node`.
uint32_t nearestBelow(const CentroidDissimilarity& dist, const doubly_linked_list& list, uint32_t node, double& distance) {
    uint32_t best = list.start();
    distance = dist.sqeuclidean_extended(node, best);
    uint32_t batch[4];
    double values[4];
    uint32_t j = list.next(best);
    for (;;) {
        int filled = 0;
        while (filled < 4 && j < node) {
            batch[filled++] = j;
            j = list.next(j);
        }
        if (filled == 4) {
            dist.sqeuclidean_extended4(node, batch, values);
        } else {
            for (int c = 0; c < filled; ++c) values[c] = dist.sqeuclidean_extended(node, batch[c]);
        }
        for (int c = 0; c < filled; ++c) {
            if (values[c] < distance) {
                distance = values[c];
                best = batch[c];
            }
        }
        if (filled < 4) return best;
    }
}

struct MergeRecord {
    uint32_t a;
    uint32_t b;
    double distance;
};

void computeLinkage(const double* features, uint32_t count, uint32_t dimension, double* dendrogram) {
    const uint32_t nodeCount = 2 * count - 1;
    CentroidDissimilarity dist(features, count, dimension);
    std::vector<uint32_t> neighbour(nodeCount, 0);
    std::vector<double> key(nodeCount, std::numeric_limits<double>::infinity());

    // First neighbours: for point i the closest j < i, from +∞ with a strict comparison.
    for (uint32_t i = 1; i < count; ++i) {
        double best = std::numeric_limits<double>::infinity();
        uint32_t bestIndex = 0;
        uint32_t j = 0;
        double values[4];
        for (; j + 4 <= i; j += 4) {
            const uint32_t batch[4] = {j, j + 1, j + 2, j + 3};
            dist.sqeuclidean_extended4(i, batch, values);
            for (uint32_t c = 0; c < 4; ++c) {
                if (values[c] < best) {
                    best = values[c];
                    bestIndex = j + c;
                }
            }
        }
        for (; j < i; ++j) {
            const double d = dist.sqeuclidean_extended(i, j);
            if (d < best) {
                best = d;
                bestIndex = j;
            }
        }
        neighbour[i] = bestIndex;
        key[i] = best;
    }

    doubly_linked_list list(nodeCount);
    binary_min_heap heap(key, nodeCount);
    {
        std::vector<uint32_t> points;
        points.reserve(count - 1);
        for (uint32_t i = 1; i < count; ++i) points.push_back(i);
        heap.build(points);
    }

    std::vector<MergeRecord> merges;
    merges.reserve(count - 1);
    const uint32_t root = 2 * count - 2;
    for (uint32_t i = count; i <= root; ++i) {
        uint32_t a = heap.top();
        while (!list.isActive(neighbour[a])) {
            double d;
            neighbour[a] = nearestBelow(dist, list, a, d);
            key[a] = d;
            heap.keyIncreased(a);
            a = heap.top();
        }
        const uint32_t b = neighbour[a];
        list.remove(a);
        list.remove(b);
        merges.push_back({a, b, key[a]});
        if (i < root) {
            dist.merge(a, b, i);
            double d;
            neighbour[i] = nearestBelow(dist, list, i, d);
            // The smallest active node has no smaller neighbour and never stays in the heap.
            const uint32_t s = list.start();
            heap.remove(b < s ? s : b);
            heap.replace(a, i, d);
        }
    }

    for (uint32_t m = 0; m + 1 < count; ++m) {
        const MergeRecord& record = merges[m];
        const uint32_t low = record.a < record.b ? record.a : record.b;
        const uint32_t high = record.a < record.b ? record.b : record.a;
        auto size = [&](uint32_t node) -> double {
            return node < count ? 1.0 : dendrogram[4 * static_cast<size_t>(node - count) + 3];
        };
        double* row = dendrogram + 4 * static_cast<size_t>(m);
        const double members = size(record.a) + size(record.b);
        row[0] = low;
        row[1] = high;
        row[2] = std::sqrt(record.distance);
        row[3] = members;
    }
}

} // namespace

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* features, size_t count, size_t dimension, double* dendrogram,
                                                         size_t capacity) {
    if (features == nullptr || dendrogram == nullptr) return 1;
    if (count == 0) return 0;
    if (dimension == 0) return 1;
    constexpr size_t kLimit = size_t{1} << 31;
    if (count >= kLimit || dimension >= kLimit) return 2;
    if (capacity < 4 * count - 4) return 3;
    if (count == 1) return 0;
    try {
        computeLinkage(features, static_cast<uint32_t>(count), static_cast<uint32_t>(dimension), dendrogram);
        return 0;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
