// The recognizer object: model installation, the transcription entries for samples, buffers and files,
// the progress session of long input, and the background cache work.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "Platform/AVFAudio/AVAudioFile.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Solvane/Shared/AudioSourceFactory.hpp"
#include "Solvane/Shared/MLArrayCache.hpp"

#include <cmath>

namespace solvane {

namespace {

using coreml::MLMultiArrayDataType;

// The shortest input accepted, 0.3 s of samples truncated toward zero: at 16,000 Hz, 0.3 × 16,000
// = 4,800 samples. transcribeDiskBacked rejects anything shorter as invalid audio.
std::int64_t minimumSamples(const ASRConfig& config) {
    return static_cast<std::int64_t>(0.3 * static_cast<double>(config.sampleRate));
}

// Runs `body`; on an error fails the session when `session` is set, and rethrows.
template <typename Body>
ASRResult withSession(ProgressEmitter& emitter, bool session, Body&& body) {
    // The session is opened before `body` runs, and finishSession is reached only when `body`
    // returns normally, so a failed session is never also finished.
    if (session) emitter.ensureSession();
    ASRResult result;
    try {
        result = body();
    } catch (...) {
        if (session) emitter.failSession(std::current_exception());
        throw;
    }
    if (session) emitter.finishSession();
    return result;
}

} // namespace

// The constructor needs the private Token, so creation only goes through here. std::make_shared
// lets weak_from_this in weakProgressHandler work.
std::shared_ptr<AsrManager> AsrManager::make(ASRConfig config, std::optional<AsrModels> models) {
    return std::make_shared<AsrManager>(Token{}, std::move(config), std::move(models));
}

AsrManager::AsrManager(Token, ASRConfig config, std::optional<AsrModels> models)
    : config_(std::move(config)), predictionOptions_(AsrModels::optimizedPredictionOptions()) {
    // Models are installed before the background prewarm starts. Construction does not wait for
    // the prewarm, and a failing prewarm is swallowed by runInBackground.
    if (models) install(*models);
    runInBackground([] {
        sharedMLArrayCache().prewarm({{{1, singleWindowSamples}, MLMultiArrayDataType::float32},
                                      {{1}, MLMultiArrayDataType::int32},
                                      {{2, 1, 640}, MLMultiArrayDataType::float32}});
    });
    // Opening the session now lets a caller take transcriptionProgressStream before the first long
    // transcription and receive its reports.
    progressEmitter_.ensureSession();
}

AsrManager::~AsrManager() {
    // Holding the lock keeps a concurrent runInBackground from adding a thread while the vector is
    // cleared. Destroying each jthread joins it.
    const std::lock_guard lock(backgroundMutex_);
    background_.clear(); // joins
}

void AsrManager::runInBackground(std::function<void()> work) {
    const std::lock_guard lock(backgroundMutex_);
    // Joining happens under the lock, so reset and cleanup wait for the previous cache work before
    // queuing theirs.
    background_.clear(); // the previous work is joined first, so at most one thread is kept
    background_.emplace_back([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // Cache work is best effort: a failed prewarm leaves the cache to allocate on demand.
        }
    });
}

void AsrManager::install(const AsrModels& models) {
    // A whole new snapshot is built and swapped under the lock. Calls already holding the old
    // snapshot keep using its models until they return.
    auto next = std::make_shared<Snapshot>();
    next->bundle = models;
    next->preprocessor = models.preprocessor;
    next->encoder = models.encoder;
    next->decoder = models.decoder;
    next->joint = models.joint;
    next->vocabulary = models.vocabulary;
    const std::lock_guard lock(fieldsMutex_);
    fields_ = std::move(next);
}

void AsrManager::loadModels(const AsrModels& models) {
    logger.info("Loading AsrManager with provided models");
    install(models);
    logger.info("AsrManager loaded successfully with provided models");
}

std::shared_ptr<const AsrManager::Snapshot> AsrManager::snapshot() const {
    const std::lock_guard lock(fieldsMutex_);
    return fields_;
}

bool AsrManager::isAvailable(const Snapshot& s) const {
    if (!s.decoder || !s.joint) return false;
    // Only the tdtCtc110m version may run without a separate encoder. Without a bundle, only the
    // preprocessor is checked beyond decoder and joint.
    if (s.bundle && s.bundle->version != AsrModelVersion::tdtCtc110m) return s.preprocessor && s.encoder;
    return s.preprocessor != nullptr;
}

bool AsrManager::isAvailable() const { return isAvailable(*snapshot()); }

int AsrManager::decoderLayerCount() const {
    const auto fields = snapshot();
    return fields->bundle ? decoderLayers(fields->bundle->version) : 2;
}

std::optional<AsrModels> AsrManager::asrModels() const { return snapshot()->bundle; }

AsrVocabulary AsrManager::vocabulary() const { return snapshot()->vocabulary; }

std::optional<AsrModelVersion> AsrManager::chunkModelVersion() const {
    const auto fields = snapshot();
    if (!fields->bundle) return std::nullopt;
    return fields->bundle->version;
}

// Each worker is a new manager with the same configuration and bundle, so it has its own pipeline
// lock, and windows on different workers can run in parallel. A count of zero or less gives an
// empty list.
std::optional<std::vector<std::shared_ptr<AsrChunkWorker>>> AsrManager::makeWorkers(int count) {
    const auto bundle = asrModels();
    if (!bundle) return std::nullopt;
    std::vector<std::shared_ptr<AsrChunkWorker>> workers;
    for (int i = 0; i < count; ++i)
        workers.push_back(make(config_, bundle));
    return workers;
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

void AsrManager::reset() {
    runInBackground([] { sharedMLArrayCache().clear(); });
}

void AsrManager::cleanup() {
    {
        // The vocabulary stays; models and bundle go.
        const std::lock_guard lock(fieldsMutex_);
        // The vocabulary is carried over so text conversion of tokens already decoded keeps
        // working after the models are dropped.
        auto next = std::make_shared<Snapshot>();
        next->vocabulary = fields_->vocabulary;
        fields_ = std::move(next);
    }
    runInBackground([] { sharedMLArrayCache().clear(); });
    logger.info("AsrManager resources cleaned up");
}

std::function<void(double)> AsrManager::weakProgressHandler() {
    // The callback holds the manager weakly, so chunk work does not keep it alive. Reports
    // arriving after the manager is gone are dropped.
    return [weak = weak_from_this()](double progress) {
        if (const auto manager = weak.lock()) manager->progressEmitter_.report(progress);
    };
}

ASRResult AsrManager::processChunked(std::shared_ptr<const AudioSampleSource> source, std::int64_t totalSamples,
                                     std::chrono::steady_clock::time_point startTime,
                                     std::optional<Language> language, std::stop_token stop) {
    const ChunkProcessor processor{std::move(source), totalSamples, AppLogger("ChunkProcessor"), 2.0, 1280, 0};
    return processor.process(*this, startTime, weakProgressHandler(), language, std::move(stop));
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    // A session is opened only beyond one window: 240,000 samples gets none, while 240,001 gets
    // one.
    const bool session = static_cast<std::int64_t>(samples.size()) > singleWindowSamples;
    return withSession(progressEmitter_, session,
                       [&] { return transcribeWithState(samples, decoderState, language, stop); });
}

ASRResult AsrManager::transcribe(const avf::AVAudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    // The buffer is resampled to the configured rate before the sample overload runs.
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language, std::move(stop));
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    if (config_.streamingEnabled) {
        const avf::AVAudioFile file(url);
        // The estimate is the sample count after resampling. For example, a 44,100 Hz file of
        // 441,000 frames at a configured 16,000 Hz gives ceil(16,000 / 44,100 × 441,000) =
        // 160,000. Only an estimate strictly above the threshold goes disk-backed.
        const double estimate = std::ceil(static_cast<double>(config_.sampleRate) /
                                          file.processingFormat().sampleRate() * static_cast<double>(file.length()));
        if (static_cast<double>(config_.streamingThreshold) < estimate)
            return transcribeDiskBacked(url, decoderState, language, std::move(stop));
    }
    return transcribe(audioConverter_.resampleAudioFile(url), decoderState, language, std::move(stop));
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language, std::stop_token stop) {
    // Availability is checked before the temporary file is written, so a manager without models
    // creates no file.
    if (!isAvailable()) throw ASRError::notInitialized();
    // The start time is taken before conversion, so the reported timing includes writing the
    // temporary file.
    const auto startTime = std::chrono::steady_clock::now();
    auto made = AudioSourceFactory().makeDiskBackedSource(url, config_.sampleRate);
    const auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(made.source));
    // The guard is declared right after the source, so the temporary file is removed on every
    // exit, including errors from sampleCount or the chunking.
    struct RemoveFile {
        const DiskBackedAudioSampleSource& source;
        ~RemoveFile() { source.cleanup(); }
    } removeFile{*source};
    const std::int64_t n = source->sampleCount();
    // The length check follows the conversion because only the converted file gives the exact
    // sample count.
    if (n < minimumSamples(config_)) throw ASRError::invalidAudioData();
    // As with samples, only input longer than one window runs under a progress session.
    return withSession(progressEmitter_, n > singleWindowSamples,
                       [&] { return processChunked(source, n, startTime, language, stop); });
}

} // namespace solvane
