#pragma once
// The rows of one node's many-row product kept from one prediction to the next. A streaming model that feeds its
// own context back multiplies mostly rows it multiplied the prediction before: a conformer chunk's keys and values
// over the frames cached from the chunks before (77 rows, 70 of them last chunk's). Rows equal bit for bit to a row
// of the call before are copied from its result, and only the others are multiplied, so the result has the same
// bits as multiplying every row; that holds only for products whose row results depend on the row alone (integer
// products taken as many rows: see weightProduct's manyRows).
// The rows and results are held, not copied: values are never written once made, and a held result is not handed
// to the caller as an output (it is copied out instead). A call is held only once its rows have been seen to come
// back (its rows' hashes match the call before's), so a model whose rows never repeat holds nothing past its use; a
// node whose calls reuse nothing twice in a row stops looking.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace coreml::mil {

class RowMemo {
public:
    // Calls of more rows than this are left alone (what they would hold).
    static constexpr std::int64_t kMostRows = 256;
    // Calls in a row that reuse nothing, after which the memo keeps nothing more.
    static constexpr int kMostMisses = 2;

    // Multiplies `M` contiguous rows at `x` into `y` (rows of N).
    using Multiply = std::function<void(const float* x, std::int64_t M, float* y)>;

    // y [M, N] = the product of rows x [M, K], held by xOwner and yOwner (each empty: not held, nothing kept).
    // Returns false, having done nothing, when the memo is off, busy with another prediction or M is out of its
    // range; the caller then multiplies the rows itself.
    bool run(const float* x, const std::shared_ptr<const void>& xOwner, std::int64_t M, std::int64_t K, float* y,
             const std::shared_ptr<const void>& yOwner, std::int64_t N, const Multiply& multiply);

    // One of several products of the same rows (a layer's keys and values), which one memo serves together: the
    // rows are matched once and each result's kept rows copied.
    struct Result {
        float* y;
        std::shared_ptr<const void> owner;
        std::int64_t N;
    };
    // Multiplies `M` contiguous rows at `x` into result r's rows at `y`.
    using MultiplyEach = std::function<void(std::size_t r, const float* x, std::int64_t M, float* y)>;
    // As run, for every result of `results` (a memo kept for another set of results matches nothing).
    bool runEach(const float* x, const std::shared_ptr<const void>& xOwner, std::int64_t M, std::int64_t K,
                 const std::vector<Result>& results, const MultiplyEach& multiply);

    // A call of runEach's kind whose kept rows are compared and copied inside the caller's own loop of work
    // (linear_group: beside its panels, by the threads that run them), made when its rows are expected to come
    // from the held call's as the last call's came from the one before (a stream's cache shifting by the same
    // new rows each call). expect() gives the rows to multiply (one run) and the pieces of copying; copy() runs
    // pieces, on any threads; finish() multiplies the rows found not to be the held call's after all, with the
    // bits runEach gives (a row's result depends on the row alone), and holds the call for the next.
    class Expected {
    public:
        Expected(Expected&&) = delete;
        ~Expected();
        // Rows [first, first + count) are multiplied by the caller into each result (count may be 0).
        std::int64_t first = 0, count = 0;
        // Pieces of copy(); each compares and copies a few kept rows.
        std::int64_t pieces() const;
        void copy(std::int64_t beginPiece, std::int64_t endPiece);
        // Once every piece has run and the rows above are multiplied.
        void finish(const MultiplyEach& multiply);

    private:
        friend class RowMemo;
        Expected(RowMemo& memo, const float* x, std::shared_ptr<const void> xOwner, std::int64_t M, std::int64_t K,
                 std::vector<Result> results);
        RowMemo& memo_;
        const float* x_;
        std::shared_ptr<const void> xOwner_;
        std::int64_t M_, K_;
        std::vector<Result> results_;
        std::vector<std::pair<std::int64_t, std::int64_t>> kept_; // (row, held row)
        std::vector<unsigned char> differs_;                     // per kept row, set by copy()
        bool finished_ = false;
    };
    // An Expected call, or null (nothing done) where runEach must take it: no expectation, the memo busy or off.
    std::unique_ptr<Expected> expect(const float* x, const std::shared_ptr<const void>& xOwner, std::int64_t M, std::int64_t K,
                                     const std::vector<Result>& results);

    // One row x [K] into y [N] (a transducer's joint: its encoder frame's product again for each token emitted at
    // that frame, its decoder output's again at each blank): a row equal bit for bit to the one row of the call
    // before takes that call's result, copied; any other is multiplied (multiply(x, 1, y)) and kept, as copies,
    // for the next. Returns false, having done nothing, when the memo is busy with another prediction.
    // multiply is called through a plain pointer, not a std::function: a closure held on the heap would be made and
    // freed on every call, one a token.
    template <class F>
    bool runRow(const float* x, std::int64_t K, float* y, std::int64_t N, F&& multiply) {
        using Body = std::remove_reference_t<F>;
        const RowMultiply call = [](const void* body, const float* in, std::int64_t M, float* out) {
            (*static_cast<Body*>(const_cast<void*>(body)))(in, M, out);
        };
        return runRow(x, K, y, N, call, static_cast<const void*>(&multiply));
    }
    // runRow's product: body (the caller's, as given) multiplies M rows at x into y.
    using RowMultiply = void (*)(const void* body, const float* x, std::int64_t M, float* y);
    bool runRow(const float* x, std::int64_t K, float* y, std::int64_t N, RowMultiply multiply, const void* body);

private:
    // The held call's hashes and index, made now where expected calls left them out.
    void indexHeld();
    // Holds no call any more (its input, results and index), keeping the hashes of its rows.
    void letGo();
    // The held state after a call of x whose rows came from `from` (-1: multiplied), with their hashes when known.
    void hold(const float* x, const std::shared_ptr<const void>& xOwner, std::int64_t M, std::int64_t K,
              const std::vector<Result>& results, std::vector<std::int64_t> from, std::vector<std::uint64_t> hashes);

    // Taken for a whole run. A flag, not a mutex: a prediction carried on by the pool's threads may end the run on
    // another thread than the one that began it.
    std::atomic<bool> busy_{false};
    std::shared_ptr<const void> xOwner_;
    std::vector<std::shared_ptr<const void>> yOwners_;
    const float* x_ = nullptr;
    std::vector<const float*> ys_;
    std::int64_t M_ = 0, K_ = 0;
    std::vector<std::int64_t> Ns_;
    std::vector<std::uint64_t> hashes_; // of the kept rows
    std::vector<std::pair<std::uint64_t, std::int64_t>> byHash_; // (hash, row) of the held call's rows, sorted
    bool indexed_ = true; // hashes_ and byHash_ are the held call's (an expected call leaves them out)
    // Where the held call's rows came from in the call before (-1: multiplied): what an expected call expects.
    std::vector<std::int64_t> from_;
    int misses_ = 0;
    bool off_ = false;
    std::vector<float> rowIn_, rowOut_; // runRow's kept call (empty: none)
    // The kept rows' list of the expected call before, for the next to fill (a call's list is ~1 KiB: made new each
    // call, it would have malloc sort the small blocks freed since).
    std::vector<std::pair<std::int64_t, std::int64_t>> spareKept_;
};

} // namespace coreml::mil
