// The generic agglomerative algorithm with centroid linkage: every active node keeps a candidate nearest
// neighbour among the active nodes with smaller ids, in a binary min-heap keyed by that squared distance;
// a candidate that was merged away is recomputed only when its node reaches the top. Distances are computed
// on demand, never stored as a matrix. Nothing thrown inside crosses the C interface.
#include "FastClusterWrapper/fastcluster_centroid.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// A distance that came out not-a-number.
class nan_error : public std::exception {
  public:
    const char* what() const noexcept override { return "not-a-number distance"; }
};

using Index = std::size_t;

// The input rows, the centroids of the clusters made so far and every node's size.
class CentroidDissimilarity {
  public:
    CentroidDissimilarity(const double* data, Index n, Index d)
        : data_(data), n_(n), d_(d), centroids_((n - 1) * d), sizes_(2 * n - 1, 1.0) {}

    const double* coordinates(Index id) const {
        return id < n_ ? data_ + id * d_ : centroids_.data() + (id - n_) * d_;
    }

    // Squared Euclidean distance, accumulated with fused multiply-adds.
    double squared(Index a, Index b) const {
        const double* x = coordinates(a);
        const double* y = coordinates(b);
        double sum = 0.0;
        for (Index k = 0; k < d_; ++k) {
            const double diff = x[k] - y[k];
            sum = std::fma(diff, diff, sum);
        }
        if (std::isnan(sum)) throw nan_error();
        return sum;
    }

    // Node `into` becomes the size-weighted mean of a and b.
    void merge(Index a, Index b, Index into) {
        const double na = sizes_[a], nb = sizes_[b], total = na + nb;
        const double* x = coordinates(a);
        const double* y = coordinates(b);
        double* c = centroids_.data() + (into - n_) * d_;
        for (Index k = 0; k < d_; ++k)
            c[k] = (na * x[k] + nb * y[k]) / total;
        sizes_[into] = total;
    }

    double size(Index id) const { return sizes_[id]; }

  private:
    const double* data_;
    Index n_, d_;
    std::vector<double> centroids_;
    std::vector<double> sizes_;
};

// Nodes keyed by distance; slot-to-node and node-to-slot arrays. Ties never move a node (strict comparisons),
// which pins the merge order among equal distances.
class binary_min_heap {
  public:
    binary_min_heap(Index capacity, const std::vector<double>& keys)
        : keys_(keys), slots_(capacity), positions_(capacity, 0) {}

    void build(const std::vector<Index>& nodes) {
        size_ = nodes.size();
        for (Index s = 0; s < size_; ++s)
            place(nodes[s], s);
        if (size_ > 1)
            for (Index s = size_ / 2; s-- > 0;)
                siftDown(s);
    }

    Index top() const { return slots_[0]; }
    void siftDownNode(Index node) { siftDown(positions_[node]); }

    // The last slot's node takes x's slot, then moves up when its key is at most x's, else down.
    void remove(Index x) {
        const Index slot = positions_[x];
        const double removedKey = keys_[x];
        --size_;
        if (slot == size_) return;
        const Index moved = slots_[size_];
        place(moved, slot);
        if (keys_[moved] <= removedKey) {
            siftUp(slot);
        } else {
            siftDown(slot);
        }
    }

    // y takes x's slot with its own (already stored) key, then moves up when that key is at most x's.
    void replace(Index x, Index y, double xKey) {
        const Index slot = positions_[x];
        place(y, slot);
        if (keys_[y] <= xKey) {
            siftUp(slot);
        } else {
            siftDown(slot);
        }
    }

  private:
    void place(Index node, Index slot) {
        slots_[slot] = node;
        positions_[node] = slot;
    }
    void swap(Index s, Index t) {
        const Index a = slots_[s], b = slots_[t];
        place(a, t);
        place(b, s);
    }
    void siftUp(Index slot) {
        while (slot > 0) {
            const Index parent = (slot - 1) / 2;
            if (!(keys_[slots_[slot]] < keys_[slots_[parent]])) break;
            swap(slot, parent);
            slot = parent;
        }
    }
    void siftDown(Index slot) {
        for (;;) {
            const Index left = 2 * slot + 1;
            if (left >= size_) break;
            Index child = left;
            const Index right = left + 1;
            if (right < size_ && keys_[slots_[right]] < keys_[slots_[left]]) child = right;
            if (!(keys_[slots_[child]] < keys_[slots_[slot]])) break;
            swap(slot, child);
            slot = child;
        }
    }

    const std::vector<double>& keys_;
    std::vector<Index> slots_;
    std::vector<Index> positions_;
    Index size_ = 0;
};

void centroidLinkage(const double* data, Index n, Index d, std::vector<double>& rows) {
    const Index nodes = 2 * n - 1;
    const Index end = nodes; // "no successor"
    CentroidDissimilarity dissimilarity(data, n, d);
    std::vector<double> distance(nodes, 0.0);
    std::vector<Index> candidate(nodes, 0);
    // Active nodes as a doubly linked list in increasing id order.
    std::vector<Index> next(nodes, end), previous(nodes, end);
    std::vector<char> active(nodes, 0);
    for (Index i = 0; i < n; ++i) {
        next[i] = i + 1 < n ? i + 1 : end;
        previous[i] = i > 0 ? i - 1 : end;
        active[i] = 1;
    }
    Index head = 0, tail = n - 1;

    // The nearest active node below `id`, scanning from the head; a later node wins only when strictly
    // nearer.
    const auto nearestBelow = [&](Index id) {
        Index best = head;
        double bestDistance = dissimilarity.squared(id, head);
        for (Index k = next[head]; k != end && k < id; k = next[k]) {
            const double dk = dissimilarity.squared(id, k);
            if (dk < bestDistance) {
                bestDistance = dk;
                best = k;
            }
        }
        candidate[id] = best;
        distance[id] = bestDistance;
    };
    const auto unlink = [&](Index id) {
        const Index before = previous[id], after = next[id];
        if (before != end) next[before] = after;
        if (after != end) previous[after] = before;
        if (id == head) head = after;
        if (id == tail) tail = before;
        active[id] = 0;
        next[id] = end;
    };

    std::vector<Index> initial;
    initial.reserve(n - 1);
    for (Index i = 1; i < n; ++i) {
        nearestBelow(i);
        initial.push_back(i);
    }
    binary_min_heap heap(nodes, distance);
    heap.build(initial);

    std::vector<Index> left(n - 1), right(n - 1);
    std::vector<double> merged(n - 1);
    for (Index j = n; j < nodes; ++j) {
        const Index i = j - n;
        Index a = heap.top();
        Index b = candidate[a];
        while (!active[b]) {
            nearestBelow(a);
            heap.siftDownNode(a);
            a = heap.top();
            b = candidate[a];
        }
        left[i] = a;
        right[i] = b;
        merged[i] = distance[a];
        const double aKey = distance[a];
        unlink(a);
        unlink(b);
        if (j == nodes - 1) break;

        dissimilarity.merge(a, b, j);
        nearestBelow(j); // the list still ends before j: every active node is smaller
        previous[j] = tail;
        next[j] = end;
        if (tail != end) next[tail] = j;
        tail = j;
        if (head == end) head = j;
        active[j] = 1;
        heap.remove(head > b ? head : b);
        heap.replace(a, j, aKey);
    }

    for (Index i = 0; i < n - 1; ++i) {
        const Index a = left[i], b = right[i];
        rows[4 * i] = static_cast<double>(a < b ? a : b);
        rows[4 * i + 1] = static_cast<double>(a < b ? b : a);
        rows[4 * i + 2] = std::sqrt(merged[i]);
        rows[4 * i + 3] = dissimilarity.size(a) + dissimilarity.size(b);
    }
}

} // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t d,
                                                        double* out, uint64_t capacity) {
    if (data == nullptr || out == nullptr) return 1;
    if (n == 0) return 0;
    if (d == 0) return 1;
    constexpr uint64_t limit = uint64_t{1} << 31;
    if (n >= limit || d >= limit) return 2;
    if (capacity < 4 * n - 4) return 3;
    if (n == 1) return 0;
    try {
        // Rows are built aside and copied only on success, so a failure leaves `out` untouched.
        std::vector<double> rows(4 * (n - 1));
        centroidLinkage(data, static_cast<Index>(n), static_cast<Index>(d), rows);
        std::memcpy(out, rows.data(), rows.size() * sizeof(double));
        return 0;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const nan_error&) {
        return 5;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
