// The generic agglomerative algorithm with centroid linkage: every active node keeps a candidate nearest
// neighbour among the active nodes with smaller ids, in a binary min-heap keyed by that squared distance;
// a candidate that was merged away is replaced only when its node reaches the top. Distances are computed
// on demand, never stored as a matrix. Nothing thrown inside crosses the C interface.
//
// What makes its cost fit long inputs, without changing a single computed distance or heap step:
// - The active nodes' coordinates are kept packed (a removed node's place goes to the last one), four rows
//   interleaved per panel, so a scan reads only live rows and computes four distances at once. Each lane
//   sums its distance over the coordinates in order with fused multiply-adds (the instruction where the
//   processor has it), exactly as one distance computed alone. The order of a scan does not matter: the
//   nearest is the least by (distance, id), which is what a scan in id order that keeps the first of equals
//   finds.
// - A scan keeps the kNearest least (distance, id) pairs, not only the least. The active nodes below a node
//   only ever leave, so when its candidate is merged away the first kept pair still active is the nearest
//   again (every node not kept comes after all that were); only when none is left is the node scanned again.
// - The partial sums of a distance never fall, so a panel stops being summed once none of its lanes can
//   enter the kept pairs: each is above the last kept distance, or at it with a later id. A new node's scan
//   first offers the kept neighbours of the two nodes it merged, which sit near it, so that bound is tight
//   from the start.
// - The first scans (each input against the inputs before it) go in blocks of inputs that read each panel
//   together, spread over the threads.
// Inputs that are not finite, or so large that a centroid could overflow, are scanned in full, every distance
// tested for not-a-number as the interface promises; no such distance can arise from any other input.
#include "FastClusterWrapper/fastcluster_centroid.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <omp.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FASTCLUSTER_X86 1
#endif

namespace {

// A distance that came out not-a-number.
class nan_error : public std::exception {
  public:
    const char* what() const noexcept override { return "not-a-number distance"; }
};

using Index = std::size_t;
using Id = std::uint32_t; // n < 2^31, so every node id (below 2n - 1) fits

constexpr Index kLanes = 4;       // rows per panel
constexpr Index kNearest = 8;     // pairs a scan keeps
constexpr Index kFirst = 4;       // coordinates summed before the first check of the bound
constexpr Index kStride = 32;     // and between two later checks
constexpr Index kQueryBlock = 8;  // inputs that read a panel together in the first scans
constexpr Index kPanelBlock = 64; // panels such a block reads before moving on

struct Pair {
    double distance;
    Id id;
};

inline bool before(const Pair& x, const Pair& y) {
    return x.distance < y.distance || (x.distance == y.distance && x.id < y.id);
}

// The least pairs offered, in order; `bound()` is the distance a pair must not exceed to enter.
class Nearest {
  public:
    Nearest() = default;
    explicit Nearest(Pair* storage) : pairs_(storage) {}
    Index size() const { return size_; }
    double bound() const {
        return size_ < kNearest ? std::numeric_limits<double>::infinity() : pairs_[kNearest - 1].distance;
    }
    // The id of the last kept pair: a pair at the bound enters only with a smaller id.
    Id boundId() const { return size_ < kNearest ? std::numeric_limits<Id>::max() : pairs_[kNearest - 1].id; }
    void offer(Pair pair) {
        if (size_ == kNearest && !before(pair, pairs_[kNearest - 1])) return;
        Index at = size_ < kNearest ? size_++ : kNearest - 1;
        while (at > 0 && before(pair, pairs_[at - 1])) {
            pairs_[at] = pairs_[at - 1];
            --at;
        }
        pairs_[at] = pair;
    }

  private:
    Pair* pairs_ = nullptr;
    Index size_ = 0;
};

// The active nodes' coordinates, packed into panels of four interleaved rows. The first kFirst coordinates of
// every panel are also kept apart, together: what most panels of a scan are read for stays in the cache.
class ActiveRows {
  public:
    ActiveRows(Index n, Index d, Index nodes)
        : d_(d), panels_(((n + kLanes - 1) / kLanes) * kLanes * d, 0.0),
          heads_(((n + kLanes - 1) / kLanes) * kLanes * kFirst, 0.0), ids_(n), slots_(nodes, 0) {}

    Index count() const { return count_; }
    Index dimension() const { return d_; }
    const double* panel(Index p) const { return panels_.data() + p * kLanes * d_; }
    const double* head(Index p) const { return heads_.data() + p * kLanes * kFirst; }
    Id id(Index slot) const { return ids_[slot]; }

    void add(Id id, const double* row) {
        write(count_, row);
        ids_[count_] = id;
        slots_[id] = count_;
        ++count_;
    }
    void remove(Id id) {
        const Index slot = slots_[id], last = --count_;
        if (slot == last) return;
        double* to = panels_.data() + (slot / kLanes) * kLanes * d_ + slot % kLanes;
        const double* from = panels_.data() + (last / kLanes) * kLanes * d_ + last % kLanes;
        for (Index k = 0; k < d_; ++k)
            to[k * kLanes] = from[k * kLanes];
        double* headTo = heads_.data() + (slot / kLanes) * kLanes * kFirst + slot % kLanes;
        const double* headFrom = heads_.data() + (last / kLanes) * kLanes * kFirst + last % kLanes;
        for (Index k = 0; k < kFirst; ++k)
            headTo[k * kLanes] = headFrom[k * kLanes];
        ids_[slot] = ids_[last];
        slots_[ids_[slot]] = slot;
    }
    void copyRow(Id id, double* out) const {
        const Index slot = slots_[id];
        const double* from = panels_.data() + (slot / kLanes) * kLanes * d_ + slot % kLanes;
        for (Index k = 0; k < d_; ++k)
            out[k] = from[k * kLanes];
    }

  private:
    void write(Index slot, const double* row) {
        double* to = panels_.data() + (slot / kLanes) * kLanes * d_ + slot % kLanes;
        for (Index k = 0; k < d_; ++k)
            to[k * kLanes] = row[k];
        double* headTo = heads_.data() + (slot / kLanes) * kLanes * kFirst + slot % kLanes;
        for (Index k = 0; k < std::min(d_, kFirst); ++k)
            headTo[k * kLanes] = row[k];
    }

    Index d_;
    std::vector<double> panels_;
    std::vector<double> heads_;
    std::vector<Id> ids_;      // slot -> node
    std::vector<Index> slots_; // node -> slot (while active)
    Index count_ = 0;
};

// Squared distances from x to the four rows of a panel (its first coordinates read from `head`), summed in
// coordinate order with fused multiply-adds; stops early (returning false) once no lane can enter: every lane
// is above `bound`, or at it for the lanes in `laterLanes` (bit l: lane l's id comes after the bound's, so a
// tie keeps it out).
bool panelDistancesPortable(const double* x, const double* head, const double* panel, Index d, double bound,
                            unsigned laterLanes, double* out) {
    double sum[kLanes] = {0.0, 0.0, 0.0, 0.0};
    for (Index k0 = 0; k0 < d;) {
        const Index k1 = std::min(d, k0 == 0 ? kFirst : k0 + kStride);
        const double* from = k0 == 0 ? head : panel;
        for (Index k = k0; k < k1; ++k)
            for (Index l = 0; l < kLanes; ++l) {
                const double diff = x[k] - from[k * kLanes + l];
                sum[l] = std::fma(diff, diff, sum[l]);
            }
        bool none = true;
        for (Index l = 0; l < kLanes; ++l)
            none = none && (sum[l] > bound || (sum[l] >= bound && ((laterLanes >> l) & 1u) != 0));
        if (none) return false;
        k0 = k1;
    }
    for (Index l = 0; l < kLanes; ++l)
        out[l] = sum[l];
    return true;
}

#ifdef FASTCLUSTER_X86
__attribute__((target("avx2,fma"))) bool panelDistancesAvx2(const double* x, const double* head,
                                                            const double* panel, Index d, double bound,
                                                            unsigned laterLanes, double* out) {
    __m256d sum = _mm256_setzero_pd();
    const __m256d limit = _mm256_set1_pd(bound);
    for (Index k0 = 0; k0 < d;) {
        const Index k1 = std::min(d, k0 == 0 ? kFirst : k0 + kStride);
        const double* from = k0 == 0 ? head : panel;
        for (Index k = k0; k < k1; ++k) {
            const __m256d diff =
                _mm256_sub_pd(_mm256_broadcast_sd(x + k), _mm256_loadu_pd(from + k * kLanes));
            sum = _mm256_fmadd_pd(diff, diff, sum);
        }
        const int above = _mm256_movemask_pd(_mm256_cmp_pd(sum, limit, _CMP_GT_OQ));
        const int atOrAbove = _mm256_movemask_pd(_mm256_cmp_pd(sum, limit, _CMP_GE_OQ));
        if ((above | (atOrAbove & static_cast<int>(laterLanes))) == 0xf) return false;
        k0 = k1;
    }
    _mm256_storeu_pd(out, sum);
    return true;
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have;
}
#endif

bool panelDistances(const double* x, const double* head, const double* panel, Index d, double bound,
                    unsigned laterLanes, double* out) {
#ifdef FASTCLUSTER_X86
    if (haveAvx2()) return panelDistancesAvx2(x, head, panel, d, bound, laterLanes, out);
#endif
    return panelDistancesPortable(x, head, panel, d, bound, laterLanes, out);
}

#ifdef FASTCLUSTER_X86
__attribute__((target("fma"))) double rowDistanceFma(const double* x, const double* y, Index d,
                                                     Index stride) {
    __m128d sum = _mm_setzero_pd();
    for (Index k = 0; k < d; ++k) {
        const __m128d diff = _mm_sub_sd(_mm_load_sd(x + k), _mm_load_sd(y + k * stride));
        sum = _mm_fmadd_sd(diff, diff, sum);
    }
    return _mm_cvtsd_f64(sum);
}
#endif

// One squared distance, summed as a panel lane sums it; `y` is `stride` apart.
double rowDistance(const double* x, const double* y, Index d, Index stride) {
#ifdef FASTCLUSTER_X86
    if (haveAvx2()) return rowDistanceFma(x, y, d, stride);
#endif
    double sum = 0.0;
    for (Index k = 0; k < d; ++k) {
        const double diff = x[k] - y[k * stride];
        sum = std::fma(diff, diff, sum);
    }
    return sum;
}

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
    constexpr double infinity = std::numeric_limits<double>::infinity();

    // Inputs that cannot lead to a not-a-number distance: finite, and small enough that no centroid
    // (a size-weighted sum of fewer than 2^31 rows) overflows.
    bool safe = true;
    for (Index i = 0; i < n * d && safe; ++i)
        safe = std::isfinite(data[i]) && std::fabs(data[i]) <= 0x1p900;

    ActiveRows active(n, d, nodes);
    for (Index i = 0; i < n; ++i)
        active.add(static_cast<Id>(i), data + i * d);
    std::vector<double> sizes(nodes, 1.0);
    std::vector<char> alive(nodes, 0);
    std::fill(alive.begin(), alive.begin() + static_cast<std::ptrdiff_t>(n), 1);

    std::vector<double> distance(nodes, 0.0);
    std::vector<Index> candidate(nodes, 0);
    // Each node's kept pairs, least first (none for an unsafe input: every scan is a full one).
    std::vector<Pair> kept(safe ? nodes * kNearest : 0);
    std::vector<unsigned char> keptCount(safe ? nodes : 0, 0);
    std::vector<std::uint64_t> offered(nodes, 0); // the scan that last offered a node
    std::uint64_t scanNumber = 0;
    const int maxThreads = std::max(1, omp_get_max_threads());

    // Offers the active nodes below `limit` in panels [p0, p1) to `nearest`, from coordinates `x`; nodes the
    // scan `mark` already offered are passed over.
    const auto offerPanels = [&](const double* x, Index p0, Index p1, Index limit, Nearest& nearest,
                                 std::uint64_t mark) {
        double distances[kLanes];
        for (Index p = p0; p < p1; ++p) {
            unsigned later = 0;
            const Id boundId = nearest.boundId();
            for (Index l = 0; l < kLanes; ++l) {
                const Index slot = p * kLanes + l;
                if (slot >= active.count() || active.id(slot) > boundId) later |= 1u << l;
            }
            if (!panelDistances(x, active.head(p), active.panel(p), d, nearest.bound(), later, distances))
                continue;
            for (Index l = 0; l < kLanes; ++l) {
                const Index slot = p * kLanes + l;
                if (slot >= active.count()) break;
                const Id other = active.id(slot);
                if (other >= limit || (mark != 0 && offered[other] == mark)) continue;
                nearest.offer({distances[l], other});
            }
        }
    };
    const auto keep = [&](Index id, const Nearest& nearest) {
        keptCount[id] = static_cast<unsigned char>(nearest.size());
        candidate[id] = kept[id * kNearest].id;
        distance[id] = kept[id * kNearest].distance;
    };
    // Scans every active node below `limit` from node `id` (coordinates `x`), after offering `seeds` (active,
    // below `limit`), and sets its candidate and distance.
    const auto scan = [&](Index id, const double* x, Index limit, const std::vector<Pair>& seeds) {
        const Index panels = (active.count() + kLanes - 1) / kLanes;
        if (!safe) {
            double distances[kLanes];
            Pair best{infinity, 0};
            bool any = false;
            for (Index p = 0; p < panels; ++p) {
                panelDistancesPortable(x, active.head(p), active.panel(p), d, infinity, 0, distances);
                for (Index l = 0; l < kLanes; ++l) {
                    const Index slot = p * kLanes + l;
                    if (slot >= active.count() || active.id(slot) >= limit) continue;
                    if (std::isnan(distances[l])) throw nan_error();
                    const Pair pair{distances[l], active.id(slot)};
                    if (!any || before(pair, best)) best = pair;
                    any = true;
                }
            }
            candidate[id] = best.id;
            distance[id] = best.distance;
            return;
        }
        const std::uint64_t mark = ++scanNumber;
        for (const Pair& seed : seeds)
            offered[seed.id] = mark;
        Nearest nearest(kept.data() + id * kNearest);
        for (const Pair& seed : seeds)
            nearest.offer(seed);
        offerPanels(x, 0, panels, limit, nearest, mark);
        keep(id, nearest);
    };
    const std::vector<Pair> noSeeds;
    std::vector<double> row(d);
    // A node's candidate was merged away: the first kept pair still active, else a new scan.
    const auto renew = [&](Index id) {
        if (safe) {
            const Pair* pairs = kept.data() + id * kNearest;
            for (Index s = 0; s < keptCount[id]; ++s)
                if (alive[pairs[s].id]) {
                    candidate[id] = pairs[s].id;
                    distance[id] = pairs[s].distance;
                    return;
                }
        }
        active.copyRow(static_cast<Id>(id), row.data());
        scan(id, row.data(), id, noSeeds);
    };

    // Every input's nearest among the inputs before it. The inputs sit in id order, so input i reads the
    // panels up to its own; inputs go in blocks that read each panel once, the blocks spread over the
    // threads.
    std::vector<Index> initial;
    initial.reserve(n - 1);
    for (Index i = 1; i < n; ++i)
        initial.push_back(i);
    if (safe) {
        const Index blocks = (n + kQueryBlock - 1) / kQueryBlock;
#pragma omp parallel for num_threads(maxThreads) schedule(dynamic, 1)
        for (Index block = 0; block < blocks; ++block) {
            const Index first = std::max<Index>(1, block * kQueryBlock);
            const Index last = std::min(n, (block + 1) * kQueryBlock);
            if (first >= last) continue;
            Nearest nearest[kQueryBlock];
            for (Index i = first; i < last; ++i)
                nearest[i - first] = Nearest(kept.data() + i * kNearest);
            const Index panels = (last - 1 + kLanes - 1) / kLanes;
            for (Index p = 0; p < panels; p += kPanelBlock) {
                const Index pEnd = std::min(panels, p + kPanelBlock);
                for (Index i = first; i < last; ++i)
                    offerPanels(data + i * d, p, std::min(pEnd, (i + kLanes - 1) / kLanes), i,
                                nearest[i - first], 0);
            }
            for (Index i = first; i < last; ++i)
                keep(i, nearest[i - first]);
        }
    } else {
        for (Index i = 1; i < n; ++i)
            scan(i, data + i * d, i, noSeeds);
    }
    binary_min_heap heap(nodes, distance);
    heap.build(initial);

    std::vector<Index> left(n - 1), right(n - 1);
    std::vector<double> merged(n - 1);
    std::vector<double> x(d), y(d), centroid(d);
    std::vector<Pair> seeds;
    seeds.reserve(2 * kNearest);
    Index head = 0; // the least active id
    for (Index j = n; j < nodes; ++j) {
        const Index i = j - n;
        Index a = heap.top();
        Index b = candidate[a];
        while (!alive[b]) {
            renew(a);
            heap.siftDownNode(a);
            a = heap.top();
            b = candidate[a];
        }
        left[i] = a;
        right[i] = b;
        merged[i] = distance[a];
        const double aKey = distance[a];
        alive[a] = 0;
        alive[b] = 0;
        while (head < nodes && !alive[head])
            ++head;
        if (j == nodes - 1) break;

        // Node j becomes the size-weighted mean of a and b.
        active.copyRow(static_cast<Id>(a), x.data());
        active.copyRow(static_cast<Id>(b), y.data());
        const double na = sizes[a], nb = sizes[b], total = na + nb;
        for (Index k = 0; k < d; ++k)
            centroid[k] = (na * x[k] + nb * y[k]) / total;
        sizes[j] = total;
        active.remove(static_cast<Id>(a));
        active.remove(static_cast<Id>(b));

        seeds.clear();
        if (safe) {
            ++scanNumber;
            for (const Index from : {a, b}) {
                const Pair* pairs = kept.data() + from * kNearest;
                for (Index s = 0; s < keptCount[from]; ++s) {
                    const Id other = pairs[s].id;
                    if (!alive[other] || offered[other] == scanNumber) continue;
                    offered[other] = scanNumber;
                    active.copyRow(other, y.data());
                    seeds.push_back({rowDistance(centroid.data(), y.data(), d, 1), other});
                }
            }
        }
        scan(j, centroid.data(), j, seeds); // every active node is smaller
        active.add(static_cast<Id>(j), centroid.data());
        alive[j] = 1;
        // The head is not in the heap: the new one leaves it (or b, when the head stayed).
        heap.remove(head > b ? head : b);
        heap.replace(a, j, aKey);
    }

    for (Index i = 0; i < n - 1; ++i) {
        const Index a = left[i], b = right[i];
        rows[4 * i] = static_cast<double>(a < b ? a : b);
        rows[4 * i + 1] = static_cast<double>(a < b ? b : a);
        rows[4 * i + 2] = std::sqrt(merged[i]);
        rows[4 * i + 3] = sizes[a] + sizes[b];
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
