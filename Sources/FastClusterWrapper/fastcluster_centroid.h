/* Centroid-linkage agglomerative clustering of row vectors, as a plain C interface.
 *
 * fastcluster_compute_centroid_linkage(data, n, d, out, capacity) clusters the n rows of d doubles at `data`
 * (row order) and writes n - 1 merge rows of four doubles to `out`, in merge order: the smaller and the
 * larger merged node id, the Euclidean distance between the two clusters' centroids, and the size of the new
 * cluster. Inputs are nodes 0 ... n - 1; merge i makes node n + i. Distances need not grow (centroid linkage
 * inverts).
 *
 * Status, decided in this order:
 *   1    data or out is null
 *   0    n = 0 (nothing written)
 *   1    d = 0
 *   2    n or d is 2^31 or more
 *   3    capacity < 4 n - 4
 *   0    n = 1 (nothing written)
 *   4    memory exhausted (everything allocated is freed)
 *   5    a distance was not a number, or another standard failure
 *   255  any other failure
 *   0    n - 1 rows written
 * On every non-zero status `out` is left untouched. */
#ifndef FASTCLUSTER_CENTROID_H
#define FASTCLUSTER_CENTROID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t d, double* out,
                                             uint64_t capacity);

#ifdef __cplusplus
}
#endif

#endif
