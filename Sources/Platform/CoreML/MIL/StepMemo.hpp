#pragma once
// The last call of one node kept with its results, for a node that a caller often runs again on the same inputs:
// a transducer's decoder after a blank is asked the same step again for the next frame, with the same token and
// the same state. Inputs equal bit for bit to the kept ones give the kept results, which are the results a new
// call would make (the node's other inputs are constants). The results are held, not copied: values are never
// written once made, and a held result is not handed to the caller as an output (it is copied out instead).
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/Tensor.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace coreml::mil {

// Whether something kept for calls to come pays: kept while any of the first kLooks looks found what it keeps.
class KeepTrial {
public:
    static constexpr int kLooks = 64;

    void look() { ++looks_; }
    void hit() { ++hits_; }
    // kLooks looks, and none found anything: what is kept is let go and no more is kept.
    bool failed() const { return hits_ == 0 && looks_ >= kLooks; }

private:
    std::int64_t looks_ = 0, hits_ = 0;
};

// The input products of one node's steps, kept by their input: a decoder's first lstm reads its token's row of an
// embedding table, and those rows come back whenever a token does (its state never does). An input equal bit for
// bit to a kept one gives the kept products, which are what the product would give again: a row's product does not
// depend on what runs beside it. Inputs that do not come back (a second layer's, read from the first one's
// output) make it let go of what it kept and stop (KeepTrial).
class InputProducts {
public:
    // Most bytes of inputs and products kept; inputs past it are not kept.
    static constexpr std::size_t kMostBytes = std::size_t{8} << 20;

    // The products kept for input x (n floats; `products` floats of them), or null.
    const float* find(const float* x, std::size_t n, std::size_t products) {
        if (off_) return nullptr;
        trial_.look();
        if (n != inputs_ || products != products_) {
            clear();
            inputs_ = n;
            products_ = products;
            return nullptr;
        }
        if (const float* kept = entry(hash(x, n), x)) {
            trial_.hit();
            return kept + n;
        }
        if (trial_.failed()) {
            clear();
            off_ = true;
        }
        return nullptr;
    }
    // Keeps x's products (after a find of x that gave none); an input kept already stays as it is.
    void keep(const float* x, const float* products) {
        if (off_ || (entries_.size() + 1) * (inputs_ + products_) * sizeof(float) > kMostBytes) return;
        const std::uint64_t key = hash(x, inputs_);
        if (entry(key, x)) return;
        auto made = std::make_unique<float[]>(inputs_ + products_);
        std::memcpy(made.get(), x, inputs_ * sizeof(float));
        std::memcpy(made.get() + inputs_, products, products_ * sizeof(float));
        byHash_.emplace(key, entries_.size());
        entries_.push_back(std::move(made));
    }

private:
    // The kept entry (input, then products) whose input is x, or null.
    const float* entry(std::uint64_t key, const float* x) const {
        const auto [from, to] = byHash_.equal_range(key);
        for (auto it = from; it != to; ++it)
            if (std::memcmp(entries_[it->second].get(), x, inputs_ * sizeof(float)) == 0) return entries_[it->second].get();
        return nullptr;
    }
    // Four independent multiply-xor chains over the input's 64-bit words, mixed at the end: a decoder's lookup of
    // its token row (640 floats) took 0.4 µs a step so, 0.8 µs with std::hash of the row's bytes. Equal inputs hash
    // equal; the entry found is compared in full.
    static std::uint64_t hash(const float* x, std::size_t n) {
        constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ull;
        const auto* bytes = reinterpret_cast<const unsigned char*>(x);
        const std::size_t size = n * sizeof(float), words = size / 8;
        std::uint64_t h[4] = {n, kOdd, ~kOdd, n * kOdd};
        std::size_t i = 0;
        for (; i + 4 <= words; i += 4)
            for (int j = 0; j < 4; ++j) {
                std::uint64_t w;
                std::memcpy(&w, bytes + (i + j) * 8, 8);
                h[j] = (h[j] ^ w) * kOdd;
            }
        for (std::size_t b = i * 8; b < size; ++b) h[b % 4] = (h[b % 4] ^ bytes[b]) * kOdd;
        std::uint64_t out = 0;
        for (const std::uint64_t v : h) out = (out ^ (v >> 29) ^ v) * kOdd;
        return out;
    }
    void clear() {
        entries_.clear();
        byHash_.clear();
    }
    std::size_t inputs_ = 0, products_ = 0;
    std::vector<std::unique_ptr<float[]>> entries_; // each an input, then its products
    std::unordered_multimap<std::uint64_t, std::size_t> byHash_;
    KeepTrial trial_;
    bool off_ = false;
};

// The input products of every row of a constant table (a decoder's embedding, whose rows its tokens choose), made
// at load. A gather of one row is a view of the table, so an input that is one of its rows where it lies names its
// row by where it lies: its products are taken with no look-up. Anything else (an input elsewhere, of other
// length) finds none. The table is never written, so the products found are those of the input's values.
class TableProducts {
public:
    // Most bytes of products a table is given (a vocabulary of 1,638 rows at 2,560 gates); a larger one keeps its
    // tokens' products in InputProducts as they come.
    static constexpr std::size_t kMostBytes = std::size_t{16} << 20;

    // `products`: `products.size() / rows` floats for each of the `rows` rows of `width` floats at `table`, whose
    // storage `owner` holds.
    TableProducts(std::shared_ptr<const void> owner, const float* table, std::int64_t rows, std::int64_t width,
                  std::vector<float> products)
        : owner_(std::move(owner)), table_(reinterpret_cast<std::uintptr_t>(table)), rows_(rows), width_(width),
          perRow_(rows > 0 ? static_cast<std::int64_t>(products.size()) / rows : 0), products_(std::move(products)) {}

    // The products of x (`count` floats) when x is a row of the table where it lies; else null.
    const float* find(const float* x, std::int64_t count) const {
        const auto at = reinterpret_cast<std::uintptr_t>(x);
        if (count != width_ || at < table_) return nullptr;
        const std::uintptr_t offset = (at - table_) / sizeof(float);
        if ((at - table_) % (static_cast<std::uintptr_t>(width_) * sizeof(float)) != 0 ||
            offset >= static_cast<std::uintptr_t>(rows_ * width_))
            return nullptr;
        return products_.data() + static_cast<std::int64_t>(offset) / width_ * perRow_;
    }

private:
    std::shared_ptr<const void> owner_;
    std::uintptr_t table_;
    std::int64_t rows_, width_, perRow_;
    std::vector<float> products_;
};

// The recurrent products of a step to come, made ahead once the state they are for is known: by the step before of
// this node or of another node whose input is this node's next state (a decoder's second lstm layer reads the
// first layer's new h, which is the first layer's h_in at the next step). An h equal bit for bit to the one they
// were made for takes them, which is what its product would give (a row's product does not depend on what runs
// beside it). They stop being made when none of the first ones made is taken (KeepTrial). They may be made on the
// pool's workers after the step that starts them has returned (DetachedProducts): every use of their room waits
// for that first.
class RecurrentAhead {
public:
    RecurrentAhead() = default;
    RecurrentAhead(const RecurrentAhead&) = delete;
    RecurrentAhead& operator=(const RecurrentAhead&) = delete;
    ~RecurrentAhead() { settle(); }

    // Whether the next step's products are still worth making.
    bool wanted() const { return !off_; }
    // Room for the products of h (n floats; `products` floats of them), to be written and then kept by made().
    float* room(std::size_t n, std::size_t products) {
        settle();
        valid_ = false;
        input_.resize(n);
        products_.resize(products);
        return products_.data();
    }
    // The products written into room() are those of h; with `making`, they are written there until its wait().
    void made(const float* h, std::shared_ptr<DetachedProducts> making = nullptr) {
        std::memcpy(input_.data(), h, input_.size() * sizeof(float));
        valid_ = true;
        making_ = std::move(making);
        trial_.look();
        if (trial_.failed()) {
            settle();
            off_ = true;
            valid_ = false;
            input_ = {};
            products_ = {};
        }
    }
    // The products made for h (n floats; `products` floats of them), or null.
    const float* find(const float* h, std::size_t n, std::size_t products) {
        if (!valid_ || n != input_.size() || products != products_.size() ||
            std::memcmp(input_.data(), h, n * sizeof(float)) != 0)
            return nullptr;
        settle();
        if (!valid_) return nullptr;
        trial_.hit();
        return products_.data();
    }

private:
    // Waits for the products being made into the room, if any (not made after all: none are kept).
    void settle() {
        if (!making_) return;
        if (!making_->wait()) valid_ = false;
        making_.reset();
    }
    std::vector<float> input_, products_;
    std::shared_ptr<DetachedProducts> making_;
    KeepTrial trial_;
    bool valid_ = false, off_ = false;
};

class StepMemo {
public:
    // Calls whose inputs hold more floats than this are left alone (what they would hold).
    static constexpr std::int64_t kMostFloats = std::int64_t{1} << 16;

    // A call of this memo's node, taken for its whole run (another prediction running the node meanwhile goes
    // without the memo). Inputs are float tensors, compared with the kept ones where they are and copied into
    // the memo only when kept; they must outlive the call.
    class Call {
    public:
        Call(StepMemo& memo, std::initializer_list<const Tensor*> inputs)
            : memo_(memo.busy_.exchange(true, std::memory_order_acquire) ? nullptr : &memo) {
            if (!memo_) return;
            std::int64_t total = 0;
            for (const Tensor* t : inputs) total += t->count();
            if (total > kMostFloats || inputs.size() > kMostInputs) {
                release();
                return;
            }
            for (const Tensor* t : inputs) inputs_[count_++] = t;
            keyLength_ = static_cast<std::size_t>(total) + count_;
        }
        ~Call() { release(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // The kept results when the inputs are those of the call kept, else null.
        const std::vector<Tensor>* found() const {
            if (!memo_ || memo_->off_) return nullptr;
            memo_->trial_.look();
            if (!memo_->matches(inputs_, count_, keyLength_)) {
                if (memo_->trial_.failed()) memo_->stop();
                return nullptr;
            }
            memo_->trial_.hit();
            return &memo_->results_;
        }
        // The node's kept input products, for this call's use alone; null when the call goes without the memo.
        InputProducts* inputProducts() const { return memo_ ? &memo_->inputProducts_ : nullptr; }
        // The node's recurrent products made ahead, likewise.
        RecurrentAhead* recurrentAhead() const { return memo_ ? &memo_->recurrentAhead_ : nullptr; }
        // Where the node's steps make products for steps to come, likewise.
        const std::shared_ptr<DetachedProducts>& detachedProducts() const {
            if (!memo_->detached_) memo_->detached_ = std::make_shared<DetachedProducts>();
            return memo_->detached_;
        }
        // Whether keep() keeps anything (else the results need not be gathered for it).
        bool keeping() const { return memo_ && !memo_->off_; }
        // Keeps this call's inputs (copied) and results for the next.
        void keep(std::initializer_list<const Tensor*> results) {
            if (!memo_ || memo_->off_) return;
            keepInputs();
            // Assigned over the results kept before: their shapes' room is used again.
            std::vector<Tensor>& kept = memo_->results_;
            kept.resize(results.size());
            std::size_t i = 0;
            for (const Tensor* t : results) kept[i++] = *t;
        }

    private:
        void keepInputs() {
            std::vector<float>& key = memo_->key_;
            key.resize(keyLength_);
            float* to = key.data();
            for (std::size_t i = 0; i < count_; ++i) {
                const Tensor& t = *inputs_[i];
                const auto n = static_cast<std::size_t>(t.count());
                // Each input's length too, so that inputs of other shapes never match.
                *to = static_cast<float>(n);
                if (n > 0) std::memcpy(to + 1, t.f(), n * sizeof(float));
                to += 1 + n;
            }
        }
        static constexpr std::size_t kMostInputs = 4;
        void release() {
            if (memo_) memo_->busy_.store(false, std::memory_order_release);
            memo_ = nullptr;
        }
        StepMemo* memo_;
        const Tensor* inputs_[kMostInputs] = {};
        std::size_t count_ = 0, keyLength_ = 0;
    };

private:
    bool matches(const Tensor* const* inputs, std::size_t count, std::size_t keyLength) const {
        if (results_.empty() || key_.size() != keyLength) return false;
        const float* kept = key_.data();
        for (std::size_t i = 0; i < count; ++i) {
            const Tensor& t = *inputs[i];
            const auto n = static_cast<std::size_t>(t.count());
            if (*kept != static_cast<float>(n) || (n > 0 && std::memcmp(kept + 1, t.f(), n * sizeof(float)) != 0)) return false;
            kept += 1 + n;
        }
        return true;
    }
    void stop() {
        off_ = true;
        key_ = {};
        results_ = {};
    }

    // A flag, not a mutex: a prediction carried on by the pool's threads may end the call on another thread than
    // the one that began it.
    std::atomic<bool> busy_{false};
    std::vector<float> key_;
    std::vector<Tensor> results_;
    // Calls that never find the call before them make the memo let go of what it keeps and stop (a caller that
    // never asks a step again, such as one that keeps the decoder's output over blanks itself, would pay for
    // copying every call's inputs and for the results it holds, which are copied out again).
    KeepTrial trial_;
    bool off_ = false;
    InputProducts inputProducts_;
    RecurrentAhead recurrentAhead_;
    std::shared_ptr<DetachedProducts> detached_;
};

} // namespace coreml::mil
