#include "Platform/CoreML/MIL/RowMemo.hpp"

#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace coreml::mil {

namespace {

// A hash of a few of a row's values spread over it (equal rows hash alike; a match is then compared in full).
std::uint64_t rowHash(const float* row, std::int64_t K) {
    constexpr std::int64_t kSamples = 16;
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(K);
    for (std::int64_t i = 0; i < kSamples && i < K; ++i) {
        std::uint32_t v;
        std::memcpy(&v, row + (K <= kSamples ? i : i * (K - 1) / (kSamples - 1)), sizeof v);
        h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    return h;
}

// Multiplies the rows `rows` of x (ascending) into each result's rows: one run where they are, rows apart gathered.
void multiplyRows(const float* x, std::int64_t K, const std::vector<std::int64_t>& rows, const std::vector<RowMemo::Result>& results,
                  const RowMemo::MultiplyEach& multiply) {
    const auto count = static_cast<std::int64_t>(rows.size());
    if (count == 0) return;
    const std::int64_t first = rows.front();
    if (rows.back() - first + 1 == count) {
        for (std::size_t r = 0; r < results.size(); ++r) multiply(r, x + first * K, count, results[r].y + first * results[r].N);
        return;
    }
    std::vector<float> gathered(static_cast<std::size_t>(count * K));
    for (std::int64_t i = 0; i < count; ++i) std::copy_n(x + rows[static_cast<std::size_t>(i)] * K, K, gathered.data() + i * K);
    for (std::size_t r = 0; r < results.size(); ++r) {
        const std::int64_t N = results[r].N;
        std::vector<float> out(static_cast<std::size_t>(count * N));
        multiply(r, gathered.data(), count, out.data());
        for (std::int64_t i = 0; i < count; ++i) std::copy_n(out.data() + i * N, N, results[r].y + rows[static_cast<std::size_t>(i)] * N);
    }
}

// Whether `Ns` holds the widths of `results`, in order.
bool sameWidths(const std::vector<std::int64_t>& Ns, const std::vector<RowMemo::Result>& results) {
    if (Ns.size() != results.size()) return false;
    for (std::size_t r = 0; r < results.size(); ++r)
        if (Ns[r] != results[r].N) return false;
    return true;
}

} // namespace

bool RowMemo::run(const float* x, const std::shared_ptr<const void>& xOwner, std::int64_t M, std::int64_t K, float* y,
                  const std::shared_ptr<const void>& yOwner, std::int64_t N, const Multiply& multiply) {
    return runEach(x, xOwner, M, K, {{y, yOwner, N}},
                   [&](std::size_t, const float* rows, std::int64_t count, float* out) { multiply(rows, count, out); });
}

bool RowMemo::runEach(const float* x, const std::shared_ptr<const void>& xOwner, std::int64_t M, std::int64_t K,
                      const std::vector<Result>& results, const MultiplyEach& multiply) {
    const bool owned = std::all_of(results.begin(), results.end(), [](const Result& r) { return r.owner != nullptr; });
    if (M <= 0 || M > kMostRows || !xOwner || results.empty() || !owned || busy_.exchange(true, std::memory_order_acquire))
        return false;
    struct Release {
        std::atomic<bool>& busy;
        ~Release() { busy.store(false, std::memory_order_release); }
    } release{busy_};
    if (off_) return false;

    // Each row's hash and its source among the kept rows (or -1); a row found there is copied from the kept result
    // at once. Shared among the threads in runs of rows while the machine is not busy: a conformer chunk's 77 rows
    // of 1024 are ~45 us of compares and copies a call on one thread, 48 calls a chunk.
    std::vector<std::uint64_t> hashes(static_cast<std::size_t>(M));
    std::vector<std::int64_t> from(static_cast<std::size_t>(M), -1);
    std::vector<std::int64_t> Ns;
    std::int64_t width = 0; // of all the results' rows
    for (const Result& r : results) {
        Ns.push_back(r.N);
        width += r.N;
    }
    const bool haveKept = x_ && K_ == K && Ns_ == Ns;
    if (haveKept) indexHeld();
    const auto match = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t m = begin; m < end; ++m) {
            const std::uint64_t h = rowHash(x + m * K, K);
            hashes[static_cast<std::size_t>(m)] = h;
            if (!haveKept) continue;
            // The first kept row of this hash (the index holds them by hash, then by row).
            const auto it = std::lower_bound(byHash_.begin(), byHash_.end(), std::pair<std::uint64_t, std::int64_t>(h, 0));
            if (it != byHash_.end() && it->first == h &&
                std::memcmp(x_ + it->second * K, x + m * K, static_cast<std::size_t>(K) * sizeof(float)) == 0) {
                from[static_cast<std::size_t>(m)] = it->second;
                for (std::size_t r = 0; r < results.size(); ++r)
                    std::copy_n(ys_[r] + it->second * Ns[r], Ns[r], results[r].y + m * Ns[r]);
            }
        }
    };
    constexpr std::int64_t kShareElements = std::int64_t{1} << 15, kPieceElements = std::int64_t{1} << 14;
    if (haveKept && M * (K + width) >= kShareElements && parallelThreads() > 1 && !parallelLoopsHeldUp())
        parallelFor(M, std::max<std::int64_t>(1, kPieceElements / (K + width)), match);
    else
        match(0, M);
    std::vector<std::int64_t> missing;
    for (std::int64_t m = 0; m < M; ++m)
        if (from[static_cast<std::size_t>(m)] < 0) missing.push_back(m);
    multiplyRows(x, K, missing, results, multiply);
    hold(x, xOwner, M, K, results, std::move(from), std::move(hashes));
    return true;
}

void RowMemo::hold(const float* x, const std::shared_ptr<const void>& xOwner, std::int64_t M, std::int64_t K,
                   const std::vector<Result>& results, std::vector<std::int64_t> from, std::vector<std::uint64_t> hashes) {
    const bool sameNs = sameWidths(Ns_, results);
    // Whether this call's rows come back: rows taken from the held call, or, with nothing held, rows whose hashes
    // the call before had. Only then is this call held for the next, so a model whose rows never come back (a batch
    // window after another) never holds its products' inputs and results beyond their use.
    bool comesBack = std::any_of(from.begin(), from.end(), [](std::int64_t f) { return f >= 0; });
    if (!x_ && K_ == K && sameNs && !hashes_.empty()) {
        const std::unordered_set<std::uint64_t> before(hashes_.begin(), hashes_.end());
        comesBack = std::any_of(hashes.begin(), hashes.end(), [&](std::uint64_t h) { return before.count(h) > 0; });
    }
    misses_ = comesBack ? 0 : misses_ + 1;
    letGo();
    if (misses_ >= kMostMisses) {
        off_ = true;
        hashes_.clear();
        return;
    }
    // A call held with its rows unhashed (an expected call's) is indexed if a call of runEach's kind needs it.
    if (hashes.empty() && !comesBack)
        for (std::int64_t m = 0; m < M; ++m) hashes.push_back(rowHash(x + m * K, K));
    if (comesBack) {
        xOwner_ = xOwner;
        x_ = x;
        for (const Result& r : results) {
            yOwners_.push_back(r.owner);
            ys_.push_back(r.y);
        }
        from_ = std::move(from);
        indexed_ = !hashes.empty();
        if (indexed_) {
            for (std::int64_t m = 0; m < M; ++m) byHash_.emplace_back(hashes[static_cast<std::size_t>(m)], m);
            std::sort(byHash_.begin(), byHash_.end());
        }
    }
    M_ = M;
    K_ = K;
    if (!sameNs) {
        Ns_.clear();
        for (const Result& r : results) Ns_.push_back(r.N);
    }
    hashes_ = std::move(hashes);
}

void RowMemo::letGo() {
    xOwner_.reset();
    yOwners_.clear();
    x_ = nullptr;
    ys_.clear();
    byHash_.clear();
    from_.clear();
    indexed_ = true;
}

void RowMemo::indexHeld() {
    if (indexed_ || !x_) return;
    hashes_.clear();
    byHash_.clear();
    for (std::int64_t m = 0; m < M_; ++m) {
        hashes_.push_back(rowHash(x_ + m * K_, K_));
        byHash_.emplace_back(hashes_.back(), m);
    }
    std::sort(byHash_.begin(), byHash_.end());
    indexed_ = true;
}

std::unique_ptr<RowMemo::Expected> RowMemo::expect(const float* x, const std::shared_ptr<const void>& xOwner, std::int64_t M,
                                                   std::int64_t K, const std::vector<Result>& results) {
    const bool owned = std::all_of(results.begin(), results.end(), [](const Result& r) { return r.owner != nullptr; });
    if (M <= 0 || M > kMostRows || !xOwner || results.empty() || !owned || busy_.exchange(true, std::memory_order_acquire))
        return nullptr;
    // The rows the held call multiplied must be one run (they are the caller's to multiply now).
    std::int64_t first = -1, last = -1, kept = 0;
    bool oneRun = true;
    for (std::int64_t m = 0; m < static_cast<std::int64_t>(from_.size()); ++m) {
        if (from_[static_cast<std::size_t>(m)] >= 0) {
            ++kept;
            continue;
        }
        if (first < 0) first = m;
        else oneRun = oneRun && last == m - 1;
        last = m;
    }
    if (off_ || !x_ || K_ != K || M_ != M || !sameWidths(Ns_, results) || static_cast<std::int64_t>(from_.size()) != M || kept == 0 ||
        !oneRun) {
        busy_.store(false, std::memory_order_release);
        return nullptr;
    }
    std::unique_ptr<Expected> call(new Expected(*this, x, xOwner, M, K, results));
    call->first = first < 0 ? M : first;
    call->count = first < 0 ? 0 : last - first + 1;
    call->kept_ = std::move(spareKept_);
    call->kept_.clear();
    call->kept_.reserve(static_cast<std::size_t>(kept));
    for (std::int64_t m = 0; m < M; ++m)
        if (const std::int64_t f = from_[static_cast<std::size_t>(m)]; f >= 0) call->kept_.emplace_back(m, f);
    call->differs_.assign(call->kept_.size(), 0);
    return call;
}

RowMemo::Expected::Expected(RowMemo& memo, const float* x, std::shared_ptr<const void> xOwner, std::int64_t M, std::int64_t K,
                            std::vector<Result> results)
    : memo_(memo), x_(x), xOwner_(std::move(xOwner)), M_(M), K_(K), results_(std::move(results)) {}

RowMemo::Expected::~Expected() {
    if (!finished_) { // left before its end (an error in the caller's loop): the results' kept rows are not to be trusted
        memo_.letGo();
        memo_.hashes_.clear();
    }
    memo_.spareKept_ = std::move(kept_);
    memo_.busy_.store(false, std::memory_order_release);
}

namespace {
constexpr std::int64_t kExpectedPieceRows = 4;
} // namespace

std::int64_t RowMemo::Expected::pieces() const {
    return (static_cast<std::int64_t>(kept_.size()) + kExpectedPieceRows - 1) / kExpectedPieceRows;
}

void RowMemo::Expected::copy(std::int64_t beginPiece, std::int64_t endPiece) {
    const auto end = std::min(static_cast<std::int64_t>(kept_.size()), endPiece * kExpectedPieceRows);
    for (std::int64_t i = beginPiece * kExpectedPieceRows; i < end; ++i) {
        const auto [row, held] = kept_[static_cast<std::size_t>(i)];
        if (std::memcmp(memo_.x_ + held * K_, x_ + row * K_, static_cast<std::size_t>(K_) * sizeof(float)) != 0) {
            differs_[static_cast<std::size_t>(i)] = 1;
            continue;
        }
        for (std::size_t r = 0; r < results_.size(); ++r)
            std::copy_n(memo_.ys_[r] + held * results_[r].N, results_[r].N, results_[r].y + row * results_[r].N);
    }
}

void RowMemo::Expected::finish(const MultiplyEach& multiply) {
    std::vector<std::int64_t> from(static_cast<std::size_t>(M_), -1), differ;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (differs_[i]) differ.push_back(kept_[i].first);
        else from[static_cast<std::size_t>(kept_[i].first)] = kept_[i].second;
    }
    std::sort(differ.begin(), differ.end());
    multiplyRows(x_, K_, differ, results_, multiply);
    // Rows that did not come as expected: the call is hashed, as runEach would have it, for whatever comes next.
    std::vector<std::uint64_t> hashes;
    if (!differ.empty())
        for (std::int64_t m = 0; m < M_; ++m) hashes.push_back(rowHash(x_ + m * K_, K_));
    memo_.hold(x_, xOwner_, M_, K_, results_, std::move(from), std::move(hashes));
    if (!differ.empty()) memo_.from_.clear(); // the next call is matched by hash
    finished_ = true;
}

bool RowMemo::runRow(const float* x, std::int64_t K, float* y, std::int64_t N, RowMultiply multiply, const void* body) {
    if (busy_.exchange(true, std::memory_order_acquire)) return false;
    struct Release {
        std::atomic<bool>& busy;
        ~Release() { busy.store(false, std::memory_order_release); }
    } release{busy_};
    if (!rowIn_.empty() && rowIn_.size() == static_cast<std::size_t>(K) && rowOut_.size() == static_cast<std::size_t>(N) &&
        std::memcmp(rowIn_.data(), x, static_cast<std::size_t>(K) * sizeof(float)) == 0) {
        std::copy_n(rowOut_.data(), N, y);
        return true;
    }
    multiply(body, x, 1, y);
    rowIn_.assign(x, x + K);
    rowOut_.assign(y, y + N);
    return true;
}

} // namespace coreml::mil
