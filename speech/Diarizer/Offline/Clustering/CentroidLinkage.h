#pragma once

#include <cstddef>
#include <cstdint>

// Centroid-linkage agglomerative clustering with a flat calling interface of plain
// numbers, arrays and a status, so it can be called from anywhere (and fuzzed) without
// the package's types.
//
// `features` holds count×dimension doubles, row-major. On success 4·(count − 1) doubles
// are written to `dendrogram`, one row per merge in merge order:
//   [smaller node, larger node, distance between the two centroids, members of the new node]
// Nodes 0..count−1 are the rows; merge i creates node count + i. Rows are not sorted by
// distance: centroid linkage can merge closer than an earlier merge.
//
// Statuses (tested in this order: null pointers, count 0, dimension 0, size limit,
// capacity, count 1):
//   0   success; also count 0 or 1 (nothing written)
//   1   `features` or `dendrogram` is null, or dimension is 0
//   2   count or dimension is 2^31 or more
//   3   capacity is less than 4·count − 4
//   4   memory exhausted
//   5   a distance came out NaN, or another standard exception ended the work
//   255 any other exception
//
// Reentrant: all state lives in its own allocations.
extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* features, size_t count, size_t dimension, double* dendrogram,
                                                         size_t capacity);
