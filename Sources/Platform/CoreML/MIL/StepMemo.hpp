#pragma once
// The last call of one node kept with its results, for a node that a caller often runs again on the same inputs:
// a transducer's decoder after a blank is asked the same step again for the next frame, with the same token and
// the same state. Inputs equal bit for bit to the kept ones give the kept results, which are the results a new
// call would make (the node's other inputs are constants). The results are held, not copied: values are never
// written once made, and a held result is not handed to the caller as an output (it is copied out instead).
#include "Platform/CoreML/MIL/Tensor.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace coreml::mil {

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
            if (!memo_ || memo_->results_.empty() || memo_->key_.size() != keyLength_) return nullptr;
            const float* kept = memo_->key_.data();
            for (std::size_t i = 0; i < count_; ++i) {
                const Tensor& t = *inputs_[i];
                const auto n = static_cast<std::size_t>(t.count());
                if (*kept != static_cast<float>(n) || (n > 0 && std::memcmp(kept + 1, t.f(), n * sizeof(float)) != 0)) return nullptr;
                kept += 1 + n;
            }
            return &memo_->results_;
        }
        // Keeps this call's inputs (copied) and results for the next.
        void keep(std::vector<Tensor> results) {
            if (!memo_) return;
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
            memo_->results_ = std::move(results);
        }

    private:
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
    // A flag, not a mutex: a prediction carried on by the pool's threads may end the call on another thread than
    // the one that began it.
    std::atomic<bool> busy_{false};
    std::vector<float> key_;
    std::vector<Tensor> results_;
};

} // namespace coreml::mil
