// The long-audio driver: chunks planned up front and decoded on a pool of workers, each on a thread of its
// own for the whole recording that takes the next chunks itself as soon as it has finished the last (reading
// the chunks' samples itself, each chunk with a fresh decoder state; up to four at once, decoded in step, while
// many are left, then one at a time); the results are collected by chunk index
// and merged. The workers share the caller's threads, and a worker that finds no chunk left hands its threads
// to those still decoding. The calling thread starts the first chunk before it makes the other workers,
// reports progress as chunks are taken, and builds the merge's vocabulary tables while the first chunks decode.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkDecoding.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace solvane {

namespace {

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// Chunks a worker takes at most at once: it encodes them one after another and decodes them in step, their
// joint evaluations made together (each reads the joint's weights once for all of them).
constexpr std::size_t maxChunksTogether = 4;

// The chunks of one call as the workers take them: the next chunk to hand out, the results by chunk index and
// the first error. A worker takes a chunk only while the call is neither stopped nor failed.
class ChunkQueue {
  public:
    ChunkQueue(std::size_t chunks, std::stop_token stop) : slots_(chunks), stop_(std::move(stop)) {}

    // The next chunks to decode, [first, first + count): the untaken chunks' share of each of `workers`
    // workers, at least one and at most `most`, so that the last chunks are handed out one at a time. None
    // when all are taken or the call has stopped or failed.
    std::optional<std::pair<std::size_t, std::size_t>> take(std::size_t workers, std::size_t most) {
        std::pair<std::size_t, std::size_t> chunks;
        {
            const std::lock_guard lock(mutex_);
            if (taken_ == slots_.size() || error_ || stop_.stop_requested()) return std::nullopt;
            const std::size_t left = slots_.size() - taken_;
            chunks = {taken_, std::clamp<std::size_t>(left / std::max<std::size_t>(workers, 1), 1, most)};
            taken_ += chunks.second;
        }
        changed_.notify_one();
        return chunks;
    }
    // The tokens of chunks [first, first + streams' count), or their error; the first error stops every
    // worker (through `cancel`).
    void finish(std::size_t first, std::vector<std::vector<TimedToken>> streams, std::size_t count,
                std::exception_ptr error, std::stop_source& cancel) {
        const bool failed = error != nullptr;
        {
            const std::lock_guard lock(mutex_);
            if (!failed)
                for (std::size_t i = 0; i < streams.size(); ++i) slots_[first + i] = std::move(streams[i]);
            else if (!error_)
                error_ = std::move(error);
            finished_ += count;
        }
        if (failed) cancel.request_stop();
        changed_.notify_one();
    }

    // For the calling thread: waits until more chunks have been taken than `reported`, or none is in flight
    // and no more will be taken (true, once all taken are reported: the call's work has ended), or `stop` is
    // requested. `takenNow`: the chunks taken so far.
    bool wait(std::size_t reported, std::size_t& takenNow, const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        const auto ended = [&] {
            return finished_ == taken_ && (taken_ == slots_.size() || error_ || stop_.stop_requested());
        };
        changed_.wait(lock, stop, [&] { return taken_ > reported || ended(); });
        takenNow = taken_;
        return taken_ == reported && ended();
    }

    std::exception_ptr error() {
        const std::lock_guard lock(mutex_);
        return error_;
    }
    // Only once every worker has ended.
    std::vector<std::optional<std::vector<TimedToken>>>& slots() { return slots_; }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<std::optional<std::vector<TimedToken>>> slots_;
    std::size_t taken_ = 0;
    std::size_t finished_ = 0;
    std::exception_ptr error_;
    std::stop_token stop_;
};

// The threads of the workers that decode at once, which each worker's loops follow. Once every chunk has been
// taken, a worker that finds none left hands its threads on one by one, each to the worker still decoding that
// has the fewest, of those the one whose chunk came last (chunks cost alike, so it has the most left to do):
// the last chunks then run on the cores the others leave, instead of leaving them idle.
class WorkerThreads {
  public:
    explicit WorkerThreads(const std::vector<int>& shares)
        : counts_(std::make_unique<std::atomic<int>[]>(shares.size())), chunks_(shares.size(), 0),
          decoding_(shares.size(), true) {
        for (std::size_t i = 0; i < shares.size(); ++i)
            counts_[i].store(shares[i], std::memory_order_relaxed);
    }
    const std::atomic<int>& count(std::size_t worker) const { return counts_[worker]; }

    void took(std::size_t worker, std::size_t chunk) {
        const std::lock_guard lock(mutex_);
        chunks_[worker] = chunk;
    }

    void finished(std::size_t worker) {
        const std::lock_guard lock(mutex_);
        decoding_[worker] = false;
        for (int spare = counts_[worker].exchange(0, std::memory_order_relaxed); spare > 0; --spare) {
            std::optional<std::size_t> to;
            for (std::size_t i = 0; i < decoding_.size(); ++i) {
                if (!decoding_[i]) continue;
                const int threads = counts_[i].load(std::memory_order_relaxed);
                const int fewest = to ? counts_[*to].load(std::memory_order_relaxed) : 0;
                if (!to || threads < fewest || (threads == fewest && chunks_[i] > chunks_[*to])) to = i;
            }
            if (!to) return;
            counts_[*to].fetch_add(1, std::memory_order_relaxed);
        }
    }

  private:
    std::unique_ptr<std::atomic<int>[]> counts_;
    std::mutex mutex_;
    std::vector<std::size_t> chunks_;
    std::vector<bool> decoding_;
};

} // namespace

ASRResult ChunkProcessor::process(AsrChunkHost& manager, std::chrono::steady_clock::time_point startTime,
                                  const ChunkProgressHandler& progressHandler, std::optional<Language> language,
                                  std::stop_token stop) const {
    const ASRConfig config = manager.chunkConfig();
    const int count = std::max(1, config.parallelChunkConcurrency);
    // The pool: the manager itself, then new managers over its models (none without a bundle).
    std::vector<std::shared_ptr<AsrChunkWorker>> extraWorkers;
    const auto makeExtraWorkers = [&] {
        if (count > 1) {
            if (auto made = manager.makeWorkers(count - 1)) {
                extraWorkers = std::move(*made);
                logger.debug("ChunkProcessor using worker pool of size " + std::to_string(count));
            }
        }
    };

    const std::optional<AsrModelVersion> version = manager.chunkModelVersion();
    const int decoderLayerCount = version == AsrModelVersion::tdtCtc110m ? 1 : 2;
    if (config.dualDecodeArbitration && !config.melChunkContext && version == AsrModelVersion::v3) {
        makeExtraWorkers();
        std::vector<AsrChunkWorker*> workers{&manager};
        for (const auto& worker : extraWorkers)
            workers.push_back(worker.get());
        return processWithDualDecodeArbitration(manager, workers, decoderLayerCount, modelWindowSamples, version,
                                                startTime, progressHandler, language, stop);
    }

    const ChunkLayout layout = chunkLayout(config.melChunkContext, version);
    const bool silenceAligned =
        (!config.melChunkContext && version == AsrModelVersion::v3) || layout.warmupPrefixSamples >= 1;
    const std::vector<ChunkStartDecision> plan =
        silenceAligned
            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples >= 1)
            : regularChunkStarts(layout.strideSamples);

    // Every chunk up front: what its worker decodes and the progress reported once it is taken.
    std::vector<ChunkTask> tasks;
    std::vector<std::optional<double>> progress;
    {
        std::size_t i = 0;
        ChunkStartDecision decision = plan.empty() ? ChunkStartDecision{totalSamples, false} : plan.front();
        while (decision.start < totalSamples) {
            const std::int64_t s = decision.start;
            const std::int64_t warm = std::min(s, layout.warmupPrefixSamples);
            const std::int64_t used = i > 0 && decision.useWarmupPrefix ? warm : 0;
            const std::int64_t length = std::max<std::int64_t>(frameSamples, layout.chunkSamples - used);
            const std::int64_t end = s + length;
            const std::int64_t clippedEnd = std::min(end, totalSamples);
            const std::int64_t context = i > 0 && used < 1 ? layout.melContextSamples : 0;
            const std::int64_t readStart = s - std::max(context, used);
            tasks.push_back({.decoderLayers = decoderLayerCount,
                             .source = sampleSource.get(),
                             // Frame 0 of the window is the first sample read, context included.
                             .globalStart = readStart,
                             .sampleCount = clippedEnd - readStart,
                             .contextSamples = context,
                             .isLastChunk = end >= totalSamples,
                             .maxModelSamples = modelWindowSamples,
                             .language = language,
                             .emitAfterFrame = used >= 1
                                                   ? std::optional<int>(static_cast<int>(s / frameSamples))
                                                   : std::nullopt});
            progress.push_back(
                end < totalSamples
                    ? std::optional<double>(std::min(
                          std::max(static_cast<double>(clippedEnd) / static_cast<double>(totalSamples), 0.0),
                          1.0))
                    : std::nullopt);
            if (end >= totalSamples) break;
            ++i;
            decision = i < plan.size() ? plan[i] : ChunkStartDecision{s + layout.strideSamples, false};
        }
    }

    // Children decode with this source's token; a stop of the caller or the first error stops them all.
    // The workers that decode at once share the caller's threads: each runs its predictions on its part of
    // them (the first workers take what does not divide evenly), at least one, on workers of the runtime's own
    // when it has more than one. Each with all the caller's threads, the workers' loops took the same cores
    // and one shared set of pool workers, which serves one loop at a time. A lone worker, or one without
    // others (no bundle: no extra workers), has all the caller's threads. When the shares add up to the
    // caller's threads (no more workers than threads), the threads of workers that run out of chunks go to the
    // others (WorkerThreads); each such worker therefore has workers of the runtime's own, made once it needs them.
    const int callerThreads = coreml::parallelThreads();
    const int sharing = version ? static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(count),
                                                                         std::max<std::size_t>(tasks.size(), 1)))
                                : 1;
    std::vector<int> shares;
    for (int slot = 0; slot < sharing; ++slot)
        shares.push_back(std::max(1, callerThreads / sharing + (slot < callerThreads % sharing ? 1 : 0)));
    const bool handOn = sharing > 1 && callerThreads >= sharing;
    WorkerThreads workerThreads(shares);
    int nextSlot = 0;
    std::stop_source cancelAll;
    const std::stop_callback forwardStop(stop, [&] { cancelAll.request_stop(); });
    ChunkQueue queue(tasks.size(), cancelAll.get_token());
    // One thread per worker for the whole recording: a thread per chunk started every chunk with a fresh
    // stack and fresh per-thread buffers of the runtime, faulted in again. A worker goes straight on to the
    // next chunk without waiting for the calling thread.
    std::vector<std::jthread> threads;
    const auto startWorker = [&](AsrChunkWorker& worker) {
        const auto slot = static_cast<std::size_t>(nextSlot++);
        const int share = shares[slot];
        threads.emplace_back([&queue, &tasks, &cancelAll, &worker, &workerThreads, sharing, slot, share, handOn,
                              own = sharing > 1 && (share > 1 || handOn)] {
            const coreml::ThreadCountScope scope(share);
            std::optional<coreml::OwnWorkers> workers;
            if (own) workers.emplace();
            std::optional<coreml::FollowThreadCount> follow;
            if (handOn) follow.emplace(workerThreads.count(slot));
            std::vector<std::vector<float>> windows; // the model windows, refilled chunk after chunk
            std::vector<const ChunkTask*> taken;
            while (const auto chunks = queue.take(static_cast<std::size_t>(sharing), maxChunksTogether)) {
                const auto [first, count] = *chunks;
                workerThreads.took(slot, first + count - 1);
                taken.clear();
                for (std::size_t i = 0; i < count; ++i) taken.push_back(&tasks[first + i]);
                std::vector<std::vector<TimedToken>> streams;
                std::exception_ptr error;
                try {
                    streams = decodeChunkTasks(worker, taken, windows, cancelAll.get_token());
                } catch (...) {
                    error = std::current_exception();
                }
                queue.finish(first, std::move(streams), count, std::move(error), cancelAll);
            }
            follow.reset();
            workerThreads.finished(slot);
        });
    };
    const auto finishThreads = [&] {
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
    };

    std::optional<MergeTables> tables;
    try {
        checkCancellation(stop);
        if (!tasks.empty()) {
            // The manager starts on the first chunk while the other workers are made. Workers beyond the
            // chunks' count would find none to take: they get no thread.
            startWorker(manager);
            makeExtraWorkers();
            for (const auto& worker : extraWorkers)
                if (nextSlot < sharing) startWorker(*worker);
            // Built while the first chunks decode, rather than after the last.
            if (tasks.size() >= 2) tables = mergeTables(manager.chunkVocabulary());
        }
        std::size_t reported = 0;
        for (std::size_t taken = 0; !tasks.empty();) {
            const bool ended = queue.wait(reported, taken, stop);
            checkCancellation(stop);
            for (; reported < taken; ++reported)
                if (progressHandler && progress[reported]) progressHandler(*progress[reported]);
            if (ended) break;
        }
    } catch (...) {
        cancelAll.request_stop();
        finishThreads();
        throw;
    }
    finishThreads();
    checkCancellation(stop);
    if (const std::exception_ptr error = queue.error()) std::rethrow_exception(error);

    std::vector<std::vector<TimedToken>> streams;
    for (auto& slot : queue.slots())
        if (slot) streams.push_back(std::move(*slot));
    return assembleResult(manager, streams, startTime, tables ? &*tables : nullptr);
}

ChunkProcessor::MergeTables ChunkProcessor::mergeTables(AsrVocabulary vocabulary) {
    MergeTables tables;
    tables.spliceSafe = spliceSafeTokenIds(vocabulary);
    tables.caseVariants = caseVariantCanonicalIds(vocabulary);
    tables.vocabulary = std::move(vocabulary);
    return tables;
}

ASRResult ChunkProcessor::assembleResult(AsrChunkHost& manager, const std::vector<std::vector<TimedToken>>& streams,
                                         std::chrono::steady_clock::time_point startTime,
                                         const MergeTables* prepared) const {
    const auto byFrame = [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; };
    std::vector<TimedToken> tokens;
    std::optional<MergeTables> built;
    if (streams.size() >= 2 && !prepared) prepared = &built.emplace(mergeTables(manager.chunkVocabulary()));
    if (streams.size() == 1) {
        tokens = streams.front();
        std::stable_sort(tokens.begin(), tokens.end(), byFrame);
    } else if (streams.size() >= 2) {
        tokens = mergeChunkStreams(streams, prepared->spliceSafe, prepared->caseVariants);
        std::stable_sort(tokens.begin(), tokens.end(), byFrame);
        tokens = collapseSeamWordDuplicates(tokens, prepared->vocabulary);
    }
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();

    std::vector<int> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const TimedToken& token : tokens) {
        ids.push_back(static_cast<int>(token.token));
        timestamps.push_back(static_cast<int>(token.timestamp));
        confidences.push_back(token.confidence);
        durations.push_back(static_cast<int>(token.duration));
    }
    const AsrVocabulary words = streams.size() >= 2 ? prepared->vocabulary : manager.chunkVocabulary();
    ASRResult result;
    result.text = AsrManager::convertTokensToText(words, ids);
    result.tokenTimings = AsrManager::createTokenTimings(words, ids, timestamps, confidences, durations);
    result.confidence = AsrManager::calculateConfidence(AppLogger("ASR"), static_cast<int>(ids.size()),
                                                        foundation::text::trimmingWhitespace(result.text).empty(),
                                                        confidences);
    result.duration = static_cast<double>(totalSamples) / static_cast<double>(manager.chunkConfig().sampleRate);
    result.processingTime = processingTime;
    return result;
}

} // namespace solvane
