/*
 * Wraps the streaming Sortformer Core ML model. load() compiles or opens a local model and
 * loadFromHuggingFace() fetches a named bundle through the model hub; both refuse a model lacking
 * the streaming inputs and pick compute units with recommendedComputeUnits() unless given. The
 * constructor preallocates input arrays sized from the configuration in an Inputs block that
 * copies share, and runMainModel() fills them under its mutex, runs one prediction and reads the
 * speaker predictions, the chunk's pre-encoder length and its embeddings, accepting either of two
 * names per output. embeddedConfig() reads the chunk and memory geometry the model states in its
 * metadata.
 */
#include "Solvane/Diarizer/Sortformer/SortformerModels.hpp"

#include "Platform/CoreML/CompiledModelRemoval.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/UserFolders.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/ANEMemoryOptimizer.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace solvane {
namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// A model without the streaming head's inputs and outputs (another family's model, say a VAD) would load and
// then fail every chunk: it is refused at load as a model that does not fit, naming what it lacks.
void requireStreamingInterface(const coreml::MLModel& model, const fs::path& source) {
    const auto& description = model.modelDescription();
    // Only the inputs are checked here; a missing output shows up as inferenceFailed on the first
    // run.
    for (const char* input : {"chunk", "chunk_lengths", "spkcache", "spkcache_lengths", "fifo", "fifo_lengths"})
        if (!description.inputDescriptionsByName.count(input))
            throw SortformerError::modelLoadFailed(source.string() + ": no input \"" + input +
                                                   "\", so it is no streaming Sortformer model");
}

// One logger shared by every function here, built on first use.
const AppLogger& logger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The variant's name for the memory warning; an empty view for a value outside the enumerators.
std::string_view caseName(ModelNames::Sortformer::Variant variant) {
    using V = ModelNames::Sortformer::Variant;
    switch (variant) {
    case V::fastV2:
        return "fastV2";
    case V::fastV2_1:
        return "fastV2_1";
    case V::balancedV2:
        return "balancedV2";
    case V::balancedV2_1:
        return "balancedV2_1";
    case V::highContextV2:
        return "highContextV2";
    case V::highContextV2_1:
        return "highContextV2_1";
    case V::efficientV2_1:
        return "efficientV2_1";
    }
    return "";
}

// A base-10 integer with an optional leading sign and nothing else: no blanks, no overflow.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::string_view digits = text;
    const bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    // "+12" gives 12 and "-7" gives -7, while "", "+", "-", "+-3" and "++1" are refused here, and
    // " 12", "12x" or a value past the int64 range are refused by the from_chars checks below.
    if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && (plus || digits.size() == 1)))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The named output when present with the element type and at least one element.
std::shared_ptr<MLMultiArray> output(const coreml::MLFeatureProvider& out, const std::string& name,
                                     MLMultiArrayDataType type, bool nonEmpty = false) {
    auto array = coreml::multiArrayFeature(out, name);
    // nonEmpty is set only for the length outputs, whose first element is read without a further
    // size check.
    if (!array || array->dataType() != type || (nonEmpty && array->count() == 0)) return nullptr;
    return array;
}

} // namespace

// The input arrays and the lock that every copy of one SortformerModels shares.
struct SortformerModels::Inputs {
    // Shared through inputs_, so copies of one SortformerModels write the same arrays and
    // serialize on the same mutex.
    ANEMemoryOptimizer memoryOptimizer;
    std::shared_ptr<MLMultiArray> chunkArray;
    std::shared_ptr<MLMultiArray> fifoArray;
    std::shared_ptr<MLMultiArray> spkcacheArray;
    std::shared_ptr<MLMultiArray> chunkLengthArray;
    std::shared_ptr<MLMultiArray> fifoLengthArray;
    std::shared_ptr<MLMultiArray> spkcacheLengthArray;
    std::mutex mutex;
};

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration) {
    auto inputs = std::make_shared<Inputs>();
    auto& optimizer = inputs->memoryOptimizer;
    // Shapes follow the configuration: the chunk is [1, chunkMelFrames, melFeatures], FIFO and
    // speaker cache are [1, length, preEncoderDims], and each length is a single int32.
    inputs->chunkArray = optimizer.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures},
                                                      MLMultiArrayDataType::float32);
    inputs->fifoArray = optimizer.createAlignedArray({1, config.fifoLen, config.preEncoderDims},
                                                     MLMultiArrayDataType::float32);
    inputs->spkcacheArray = optimizer.createAlignedArray({1, config.spkcacheLen, config.preEncoderDims},
                                                         MLMultiArrayDataType::float32);
    inputs->chunkLengthArray = optimizer.createAlignedArray({1}, MLMultiArrayDataType::int32);
    inputs->fifoLengthArray = optimizer.createAlignedArray({1}, MLMultiArrayDataType::int32);
    inputs->spkcacheLengthArray = optimizer.createAlignedArray({1}, MLMultiArrayDataType::int32);
    inputs_ = std::move(inputs);
}

SortformerModels::MainModelOutput
SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                               std::span<const float> spkcache, std::int64_t spkcacheLength,
                               std::span<const float> fifo, std::int64_t fifoLength,
                               const SortformerConfig&) const {
    Inputs& in = *inputs_;
    // The lock spans filling the arrays, the prediction and the readback, since each call
    // overwrites the same shared arrays.
    std::lock_guard lock(in.mutex);
    in.memoryOptimizer.optimizedCopy(chunk, *in.chunkArray, 0, true);
    in.memoryOptimizer.optimizedCopy(fifo, *in.fifoArray, 0, true);
    in.memoryOptimizer.optimizedCopy(spkcache, *in.spkcacheArray, 0, true);
    // Lengths are narrowed to int32 to match the arrays' element type and passed through setValue
    // as doubles.
    in.chunkLengthArray->setValue(0, static_cast<double>(static_cast<std::int32_t>(chunkLength)));
    in.fifoLengthArray->setValue(0, static_cast<double>(static_cast<std::int32_t>(fifoLength)));
    in.spkcacheLengthArray->setValue(0, static_cast<double>(static_cast<std::int32_t>(spkcacheLength)));

    const coreml::MLDictionaryFeatureProvider features({
        {"chunk", in.chunkArray},
        {"chunk_lengths", in.chunkLengthArray},
        {"spkcache", in.spkcacheArray},
        {"spkcache_lengths", in.spkcacheLengthArray},
        {"fifo", in.fifoArray},
        {"fifo_lengths", in.fifoLengthArray},
    });
    const auto out = mainModel_->prediction(features);

    MainModelOutput result;
    // Each output is looked up under its "_out" name first and under the plain name second, with a
    // type check; the first match wins.
    auto preds = output(*out, "speaker_preds_out", MLMultiArrayDataType::float32);
    if (!preds) preds = output(*out, "speaker_preds", MLMultiArrayDataType::float32);
    if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    result.predictions = coreml::readFloats(*preds);

    auto lengths = output(*out, "chunk_pre_encoder_lengths_out", MLMultiArrayDataType::int32, true);
    if (!lengths) lengths = output(*out, "chunk_pre_encoder_lengths", MLMultiArrayDataType::int32, true);
    if (!lengths)
        throw SortformerError::inferenceFailed(
            "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    result.chunkLength = lengths->int32Value(0);

    // Half-precision embeddings are accepted under the "_out" name only.
    auto embs = output(*out, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float32);
    if (!embs) embs = output(*out, "chunk_pre_encoder_embs", MLMultiArrayDataType::float32);
    if (!embs) embs = output(*out, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float16);
    if (!embs) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    result.chunkEmbeddings = coreml::readFloats(*embs);
    return result;
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    const auto& metadata = mainModel_->modelDescription().userDefinedMetadata;
    // All five keys must be present and parse as integers; one missing or malformed value gives
    // none for the whole geometry, which is read in the order chunk length, left context, right
    // context, FIFO length, speaker-cache length.
    std::int64_t values[5] = {};
    const char* keys[5] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len",
                           "spkcache_len"};
    for (int i = 0; i < 5; ++i) {
        const auto it = metadata.find(keys[i]);
        if (it == metadata.end()) return std::nullopt;
        const auto value = parseInteger(it->second);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    // Physical memory is pages times page size; if sysconf reports either as unknown the total is
    // 0.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    const std::uint64_t bytes = pages > 0 && pageSize > 0
                                    ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                                    : 0;
    return recommendedComputeUnits(config, bytes);
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                         std::uint64_t physicalMemoryBytes) {
    using V = ModelNames::Sortformer::Variant;
    // A highContextV2 or highContextV2_1 head in fp16 gets cpuOnly with 6 GiB and all with 16 GiB;
    // every other variant, an absent variant or another precision gets all before the variant is
    // dereferenced.
    const bool large = config.modelVariant == V::highContextV2 || config.modelVariant == V::highContextV2_1;
    if (!large || config.precision != ModelNames::Sortformer::ModelPrecision::fp16)
        return MLComputeUnits::all;
    // Bytes become GiB by dividing by 2^30; a memory size of 0 falls under 8 and so yields
    // cpuOnly.
    const double gib = static_cast<double>(physicalMemoryBytes) / 1073741824.0;
    if (gib >= 8.0) return MLComputeUnits::all;
    logger().warning("Loading large fp16 " + std::string(caseName(*config.modelVariant)) + " head on a " +
                     fixed(gib, 1) +
                     "GB device with .cpuOnly to avoid the multi-minute ANE compile hang. Use "
                     "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
                     "computeUnits explicitly to override.");
    return MLComputeUnits::cpuOnly;
}

coreml::MLModelConfiguration SortformerModels::defaultConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // The presence of the CI environment variable selects CPU and Neural Engine instead of all
    // units.
    configuration.computeUnits =
        foundation::environment::get("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return configuration;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    logger().info("Compiling main model...");

    coreml::MLModelConfiguration configuration;
    // An explicit computeUnits is used as given; recommendedComputeUnits is still called to build
    // the fallback argument.
    configuration.computeUnits = computeUnits.value_or(recommendedComputeUnits(config));
    std::shared_ptr<coreml::MLModel> model;
    // A compiled .mlmodelc bundle loads as it is; anything else is compiled first and loaded from
    // the compiled path, which the guard holds until the end of this branch, also when load
    // throws.
    if (mainModelPath.extension() == ".mlmodelc") {
        model = coreml::MLModel::load(mainModelPath, configuration);
    } else {
        const fs::path compiled = coreml::MLModel::compileModel(mainModelPath);
        const coreml::CompiledModelGuard remove{compiled};
        model = coreml::MLModel::load(compiled, configuration);
    }

    // Checked after loading, so a model of another kind ends in modelLoadFailed and no
    // SortformerModels is built.
    requireStreamingInterface(*model, mainModelPath);
    logger().info("Loaded main Sortformer model (computeUnits=" +
                  std::to_string(static_cast<int>(configuration.computeUnits)) + ")");
    const double elapsed = secondsSince(start);
    logger().info("Models loaded in " + fixed(elapsed, 2) + "s");
    // The elapsed time covers compiling and loading and is kept as the compilation duration.
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       std::optional<MLComputeUnits> computeUnits,
                                                       const ProgressHandler& progressHandler,
                                                       const std::stop_token& stop) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    // Without a cache directory the models go under the application-support folder in
    // Solvane/Models.
    const fs::path base =
        cacheDirectory.value_or(foundation::folders::applicationSupport() / "Solvane" / "Models");
    // Without a variant there is no file name to fetch, so the load fails before any download.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string name = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + name + "...");
    const MLComputeUnits units = computeUnits.value_or(recommendedComputeUnits(config));

    // The hub is asked for the one bundle name; a result that lacks it or holds a null model is a
    // load failure.
    const auto models =
        ModelHub::loadModels(Repo::sortformer, {name}, base, units, name, progressHandler, stop);
    const auto it = models.find(name);
    if (it == models.end() || !it->second)
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    // The interface check names the downloaded model's location in its error.
    requireStreamingInterface(*it->second, it->second->url());
    const double elapsed = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + fixed(elapsed, 2) + "s");
    return SortformerModels(config, it->second, elapsed);
}

} // namespace solvane
