// The long-audio driver: chunks planned up front, decoded on a pool of workers (one chunk per worker at a
// time, each worker on a thread of its own for the whole recording reading its chunks' samples itself, each
// chunk with a fresh decoder state), collected by chunk index and merged. The dispatching thread only hands out
// chunk positions and collects tokens; it builds the merge's vocabulary tables while the first chunks decode.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Foundation/Channel.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkDecoding.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace solvane {

namespace {

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// What finished chunks hand back to the calling thread.
class Completions {
  public:
    struct Entry {
        std::size_t index = 0;
        std::size_t worker = 0;
        std::vector<TimedToken> tokens{};
        std::exception_ptr error{};
    };

    void push(Entry entry) {
        {
            const std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_one();
    }
    Entry pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !entries_.empty(); });
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;
};

} // namespace

ASRResult ChunkProcessor::process(AsrChunkHost& manager, std::chrono::steady_clock::time_point startTime,
                                  const ChunkProgressHandler& progressHandler, std::optional<Language> language,
                                  std::stop_token stop) const {
    const ASRConfig config = manager.chunkConfig();
    // The pool: the manager itself, then new managers over its models (none without a bundle).
    std::vector<std::shared_ptr<AsrChunkWorker>> extraWorkers;
    const int count = std::max(1, config.parallelChunkConcurrency);
    if (count > 1) {
        if (auto made = manager.makeWorkers(count - 1)) {
            extraWorkers = std::move(*made);
            logger.debug("ChunkProcessor using worker pool of size " + std::to_string(count));
        }
    }
    std::vector<AsrChunkWorker*> workers{&manager};
    for (const auto& worker : extraWorkers)
        workers.push_back(worker.get());

    const std::optional<AsrModelVersion> version = manager.chunkModelVersion();
    const int decoderLayerCount = version == AsrModelVersion::tdtCtc110m ? 1 : 2;
    if (config.dualDecodeArbitration && !config.melChunkContext && version == AsrModelVersion::v3)
        return processWithDualDecodeArbitration(manager, workers, decoderLayerCount, modelWindowSamples, version,
                                                startTime, progressHandler, language, stop);

    const ChunkLayout layout = chunkLayout(config.melChunkContext, version);
    const bool silenceAligned =
        (!config.melChunkContext && version == AsrModelVersion::v3) || layout.warmupPrefixSamples >= 1;
    const std::vector<ChunkStartDecision> plan =
        silenceAligned
            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples >= 1)
            : regularChunkStarts(layout.strideSamples);

    // Children decode with this source's token; a stop of the caller or the first error stops them all. Each
    // runs its predictions on as many threads as the caller's would.
    const int threadsPerChunk = coreml::parallelThreads();
    std::stop_source cancelAll;
    const std::stop_callback forwardStop(stop, [&] { cancelAll.request_stop(); });
    Completions completions;
    // One thread per worker for the whole recording, handed its chunks one at a time: a thread per chunk started
    // every chunk with a fresh stack and fresh per-thread buffers of the runtime, faulted in again.
    struct Job {
        std::size_t index;
        ChunkTask task;
    };
    std::vector<std::unique_ptr<foundation::Channel<Job>>> inboxes(workers.size());
    std::vector<std::jthread> threads;
    const auto inboxOf = [&](std::size_t w) -> foundation::Channel<Job>& {
        if (!inboxes[w]) {
            inboxes[w] = std::make_unique<foundation::Channel<Job>>();
            threads.emplace_back([&completions, &cancelAll, worker = workers[w], inbox = inboxes[w].get(), w,
                                  threadsPerChunk](std::stop_token ended) {
                const coreml::ThreadCountScope scope(threadsPerChunk);
                std::vector<float> window; // the model window, refilled chunk after chunk
                while (std::optional<Job> job = inbox->receive(ended)) {
                    Completions::Entry entry{.index = job->index, .worker = w};
                    try {
                        entry.tokens = decodeChunkTask(*worker, job->task, window, cancelAll.get_token());
                    } catch (...) {
                        entry.error = std::current_exception();
                    }
                    completions.push(std::move(entry));
                }
            });
        }
        return *inboxes[w];
    };
    const auto finishThreads = [&] {
        for (auto& inbox : inboxes)
            if (inbox) inbox->close();
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
    };
    std::deque<std::size_t> freeWorkers;
    for (std::size_t w = 0; w < workers.size(); ++w)
        freeWorkers.push_back(w);
    std::vector<std::optional<std::vector<TimedToken>>> slots;
    std::size_t inFlight = 0;
    std::optional<MergeTables> tables;

    const auto collectOne = [&] {
        if (inFlight < 1) return;
        // Built at the first wait, while the first chunks decode, rather than after the last.
        if (!tables) tables = mergeTables(manager.chunkVocabulary());
        Completions::Entry entry = completions.pop();
        --inFlight;
        freeWorkers.push_back(entry.worker);
        if (entry.error) std::rethrow_exception(entry.error);
        slots[entry.index] = std::move(entry.tokens);
    };

    try {
        std::size_t i = 0;
        ChunkStartDecision decision = plan.empty() ? ChunkStartDecision{totalSamples, false} : plan.front();
        while (decision.start < totalSamples) {
            checkCancellation(stop);
            const std::int64_t s = decision.start;
            const std::int64_t warm = std::min(s, layout.warmupPrefixSamples);
            const std::int64_t used = i > 0 && decision.useWarmupPrefix ? warm : 0;
            const std::int64_t length = std::max<std::int64_t>(frameSamples, layout.chunkSamples - used);
            const std::int64_t end = s + length;
            const std::int64_t clippedEnd = std::min(end, totalSamples);
            const std::int64_t context = i > 0 && used < 1 ? layout.melContextSamples : 0;
            const std::int64_t readStart = s - std::max(context, used);

            if (freeWorkers.empty()) collectOne();
            if (freeWorkers.empty()) freeWorkers.push_back(0);
            const std::size_t w = freeWorkers.front();
            freeWorkers.pop_front();
            slots.emplace_back();
            ChunkTask task{.decoderLayers = decoderLayerCount,
                           .source = sampleSource.get(),
                           // Frame 0 of the window is the first sample read, context included.
                           .globalStart = readStart,
                           .sampleCount = clippedEnd - readStart,
                           .contextSamples = context,
                           .isLastChunk = end >= totalSamples,
                           .maxModelSamples = modelWindowSamples,
                           .language = language,
                           .emitAfterFrame = used >= 1 ? std::optional<int>(static_cast<int>(s / frameSamples))
                                                       : std::nullopt};
            ++inFlight;
            inboxOf(w).send(Job{i, std::move(task)});

            if (progressHandler && end < totalSamples)
                progressHandler(std::min(std::max(static_cast<double>(clippedEnd) / static_cast<double>(totalSamples),
                                                  0.0),
                                         1.0));
            if (end >= totalSamples) break;
            ++i;
            decision = i < plan.size() ? plan[i] : ChunkStartDecision{s + layout.strideSamples, false};
            if (freeWorkers.empty() && inFlight > 0) collectOne();
        }
        while (inFlight > 0) {
            checkCancellation(stop);
            collectOne();
        }
    } catch (...) {
        cancelAll.request_stop();
        finishThreads();
        throw;
    }
    finishThreads();

    std::vector<std::vector<TimedToken>> streams;
    for (auto& slot : slots)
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
