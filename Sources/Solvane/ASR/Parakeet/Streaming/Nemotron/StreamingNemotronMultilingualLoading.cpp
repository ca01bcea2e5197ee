// Loading of the multilingual recognizer: bundle location and package compilation, compute-unit overrides,
// prediction options with output backings, the folder load, the shared model set and warm-up.
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Platform/CoreML/CompiledModelRemoval.hpp"
#include "Platform/CoreML/MemoryBudget.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronLoadChecks.hpp"
#include "Solvane/Shared/Download/FolderAccess.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <unistd.h>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Level = AppLogger::Level;

bool itemExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Out-of-range values are clamped rather than wrapped: 3000000000 becomes 2147483647, and -5 stays
// -5, so a bad id in metadata.json cannot turn into an unrelated token.
std::int32_t narrow32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

// Each char goes through unsigned char before std::toupper, because passing a negative char value
// (any non-ASCII byte) to it is undefined.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Same unsigned-char conversion as upper; used to match the smart-spec switch regardless of case.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Dimension 1 of the batched joint's "encoder_proj" input, when it gives a window width.
std::optional<std::int64_t> batchedJointWidth(const coreml::MLModel& joint) {
    // Reads the declared input shape, so no prediction is needed: a shape of [1, 4, 640] gives 4.
    // A missing input, a non-array input, a rank below 2 or a dimension below 1 gives nullopt, and
    // the caller then keeps its current width.
    const auto& inputs = joint.modelDescription().inputDescriptionsByName;
    const auto it = inputs.find("encoder_proj");
    if (it == inputs.end() || !it->second.multiArrayConstraint) return std::nullopt;
    const auto& shape = it->second.multiArrayConstraint->shape;
    if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
    return shape[1];
}

// A blank id the joint cannot produce never ends a frame's decoding and, fed back as the first token,
// makes every chunk fail: refuse the bundle at load instead. Only models whose "logits" width is fixed
// can be checked (the arg-max layouts give ids).
void checkBlankIndex(std::int64_t blank, std::initializer_list<const coreml::MLModel*> joints) {
    // Absent joints arrive as null and are skipped, so callers can pass every slot whether the
    // bundle has it or not.
    for (const auto* joint : joints) {
        if (!joint) continue;
        const auto& outputs = joint->modelDescription().outputDescriptionsByName;
        const auto it = outputs.find("logits");
        // Outputs without a fixed "logits" shape cannot bound the id and pass unchecked.
        if (it == outputs.end() || !it->second.multiArrayConstraint || it->second.multiArrayConstraint->shape.empty())
            continue;
        // The last dimension is the output width: with 1025 outputs, blank ids 0 to 1024 pass and
        // 1025 or -1 throws.
        const std::int64_t width = it->second.multiArrayConstraint->shape.back();
        // A width of zero or below gives no bound, so such a joint never rejects the id.
        if (width > 0 && (blank < 0 || blank >= width)) {
            throw ASRError::processingFailed("blank_idx " + std::to_string(blank) + " in metadata.json is outside the joint's " +
                                             std::to_string(width) + " outputs (0 to " + std::to_string(width - 1) + ")");
        }
    }
}

// Every model that takes the decoder's state must take it at metadata.json's size.
void checkDecoderStates(const NemotronMultilingualStreamingConfig& config,
                        std::initializer_list<const coreml::MLModel*> decoders) {
    // Each listed slot, absent ones included, goes to nemotronchecks with the layer count and
    // hidden size from the config; "metadata.json" is passed as the label for where those sizes
    // came from.
    for (const auto* decoder : decoders)
        nemotronchecks::checkDecoderState(decoder, config.decoderLayers, config.decoderHidden, "metadata.json");
}

// Any declared state marks the model as stateful; callers then create an MLState for it.
bool declaresStates(const coreml::MLModel& model) { return !model.modelDescription().stateDescriptionsByName.empty(); }

// Warm-up inputs are built through EncoderCacheManager::createZeroArray with the given shape and
// element type.
std::shared_ptr<MLMultiArray> zeroArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    return EncoderCacheManager::createZeroArray(shape, type);
}

// Only element 0 is written, which fills the whole array for the shapes {1} and {1, 1} used here.
// The value passes through double, which holds every int32 id or length exactly.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value, std::vector<std::int64_t> shape) {
    auto a = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    a->setValue(0, static_cast<double>(value));
    return a;
}

// Inputs are taken by value and moved into the provider; options default to empty, so no output
// backings are used unless the caller passes them.
void predictIgnoringErrors(const std::shared_ptr<coreml::MLModel>& model,
                           std::map<std::string, coreml::MLFeatureValue> inputs,
                           const coreml::MLPredictionOptions& options = {}) {
    // Only std::exception is caught; the result of a successful prediction is dropped.
    try {
        model->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), options);
    } catch (const std::exception&) {
        // Warm-up results and failures are of no interest.
    }
}

} // namespace

// An unset variable returns base itself, the same shared pointer. Values are upper-cased first, so
// SOLVANE_ENCODER_CU=cpu_and_gpu selects cpuAndGPU, and both "cpu" and "CPU_ONLY" select cpuOnly.
std::shared_ptr<coreml::MLModelConfiguration> StreamingNemotronMultilingualAsrManager::computeUnitOverride(
    const std::string& name, const std::shared_ptr<coreml::MLModelConfiguration>& base, const AppLogger& logger) {
    const auto value = foundation::environment::get(name);
    if (!value) return base;
    const std::string v = upper(*value);
    std::optional<coreml::MLComputeUnits> units;
    if (v == "CPU" || v == "CPU_ONLY") units = coreml::MLComputeUnits::cpuOnly;
    else if (v == "CPU_AND_GPU") units = coreml::MLComputeUnits::cpuAndGPU;
    else if (v == "ALL") units = coreml::MLComputeUnits::all;
    else if (v == "CPU_AND_NE") units = coreml::MLComputeUnits::cpuAndNeuralEngine;
    // An unrecognised value is logged and base is kept, so a mistyped override never stops a load.
    if (!units) {
        log(logger, Level::warning, "Unknown value for " + name + ": " + v + "; ignoring");
        return base;
    }
    // A fresh default configuration, not a copy of base: only computeUnits is set, so other
    // settings of base, such as allowLowPrecisionAccumulationOnGPU from preloadShared, are not
    // carried over.
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = *units;
    log(logger, Level::info, name + "=" + v + " \u2192 MLComputeUnits." + std::to_string(coreml::rawValue(*units)));
    return configuration;
}

// A function-local static, built once on first call, with initialisation that C++ makes
// thread-safe. makePredictionOptions gives these outputs no preallocated backing.
const std::set<std::string>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
    static const std::set<std::string> names{"h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out",
                                             "mel_cache_out"};
    return names;
}

// Returns nullopt for a null model. Otherwise it adds one preallocated backing per multi-array
// output that has a fixed shape, is outside the loopback set, and fits the model's memory budget.
std::optional<coreml::MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::shared_ptr<coreml::MLModel>& model) {
    if (!model) return std::nullopt;
    coreml::MLPredictionOptions options;
    for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
        if (loopbackOutputNames().count(name) || !description.multiArrayConstraint) continue;
        const auto& shape = description.multiArrayConstraint->shape;
        // A dimension below 1 means the size is not fixed, so no array can be preallocated for it.
        if (std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 1; })) continue;
        try {
            // A size the model's memory budget refuses gets no backing; its prediction then fails with the reason.
            const auto type = description.multiArrayConstraint->dataType;
            // The budget is derived from the model's own configuration; check throws when the
            // array is too large, and the catch below skips that output.
            coreml::MemoryBudget(coreml::memoryBudgetBytes(model->configuration()))
                .check(name, shape, coreml::elementSize(type), coreml::toString(type));
            options.outputBackings[name] = MLMultiArray::make(shape, type);
        } catch (const std::exception&) {
            continue;
        }
    }
    // Nullopt rather than empty options, so callers can tell that no output received a backing.
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// Prefers name.mlmodelc. Otherwise it compiles name.mlpackage and tries to keep the result as
// name.mlmodelc beside it, so later loads skip compilation; a failure to keep it still loads from
// the temporary copy.
std::shared_ptr<coreml::MLModel> StreamingNemotronMultilingualAsrManager::loadModelBundle(
    const AppLogger& logger, const fs::path& in, const std::string& name, const coreml::MLModelConfiguration& configuration) {
    const std::string compiled = name + ".mlmodelc", uncompiled = name + ".mlpackage";
    const fs::path target = in / compiled;
    // An existing compiled folder is loaded as it is; its contents are not checked here.
    if (itemExists(target)) return coreml::MLModel::load(target, configuration);
    const fs::path package = in / uncompiled;
    if (!itemExists(package)) {
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + in.string());
    }
    log(logger, Level::info, "Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    const fs::path temporary = coreml::MLModel::compileModel(package);
    // The temporary copy goes once this load is over, kept beside the package or not: a loaded model
    // keeps no file of its folder open by name (weights stay mapped).
    struct RemoveWhenDone {
        // Holds a reference to temporary, which is declared earlier and so outlives this guard.
        // The destructor therefore runs after the load on every return path and when an exception
        // is thrown.
        const fs::path& compiled;
        ~RemoveWhenDone() { coreml::removeCompiledModel(compiled); }
    } remove{temporary};
    // A folder that is not to be written keeps no compiled copy.
    if (!ModelHub::folderAccess(in).mayWrite()) return coreml::MLModel::load(temporary, configuration);
    // Copy into a fresh folder beside the target, so that keeping it is a rename on one file system.
    std::error_code ec;
    // The process id in the name keeps two processes compiling the same model from sharing one
    // staging folder; the leading dot keeps it out of plain listings.
    const fs::path staging = in / ("." + compiled + ".staging-" + std::to_string(::getpid()));
    // Clears a staging folder left by an earlier run with the same id; its error is ignored and
    // cleared before the copy.
    fs::remove_all(staging, ec);
    ec.clear();
    fs::copy(temporary, staging, fs::copy_options::recursive, ec);
    if (!ec) {
        // A target that appeared meanwhile, for example one written by another process, is removed
        // first so the rename of the directory can take its place.
        if (itemExists(target)) fs::remove_all(target, ec);
        if (!ec) fs::rename(staging, target, ec);
    }
    // On success the model loads from the kept copy, not from the temporary one.
    if (!ec) return coreml::MLModel::load(target, configuration);
    // Any failed step leaves the staging folder removed and falls back to the temporary copy.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    log(logger, Level::warning, "Could not cache compiled model next to .mlpackage (" + ec.message() + "); using temp path.");
    return coreml::MLModel::load(temporary, configuration);
}

// Without a batched joint, or when its width cannot be read, jointNoEncProjBatchedK_ keeps its
// previous value. loadFromShared passes false, so only loadModels logs the width.
void StreamingNemotronMultilingualAsrManager::adoptBatchedJointWidth(bool logLine) {
    if (!models_.jointNoEncProjBatched) return;
    if (const auto k = batchedJointWidth(*models_.jointNoEncProjBatched)) {
        jointNoEncProjBatchedK_ = *k;
        if (logLine) {
            log(Level::info, "Smart-spec K = " + std::to_string(*k) + " (from joint_noencproj_batched encoder_proj input shape)");
        }
    }
}

// Holds mutex_ for the whole load. Steps run in order: config, mel front ends, encoder, decoders
// and joints, id and state checks, tokenizer, state reset, prediction options, then warm-up. A
// throw partway leaves the fields assigned up to that point.
void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& from) {
    std::lock_guard lock(mutex_);
    log(Level::info, "Loading Nemotron multilingual CoreML models from " + from.string() + "...");

    const fs::path metadata = from / "metadata.json";
    if (!itemExists(metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    }
    // Parsed first, because the blank id, prompt id and mel feature count used below all come from
    // it.
    config_ = NemotronMultilingualStreamingConfig(metadata);
    // Decoding starts from the blank id as the previous token.
    lastToken_ = narrow32(config_.blankIdx);
    currentPromptId_ = narrow32(config_.defaultPromptId);
    log(Level::info, "Loaded multilingual config: " + std::to_string(config_.chunkMs) + "ms chunks, vocab=" +
                         std::to_string(config_.vocabSize) + ", " + std::to_string(config_.numPrompts) +
                         " prompts, default=" + std::to_string(config_.defaultPromptId));

    // Two front ends: the chunk being decoded and the next-chunk prefetch compute at the same time.
    melExtractor_ = NemotronMelExtractor::make(static_cast<int>(config_.melFeatures));
    prefetchMelExtractor_ = NemotronMelExtractor::make(static_cast<int>(config_.melFeatures));

    {
        const auto configuration = computeUnitOverride("SOLVANE_ENCODER_CU", mlConfiguration_, logger_);
        models_.encoder = loadModelBundle(logger_, from, "encoder", *configuration);
    }
    // A stateful encoder receives one MLState per manager here.
    if (declaresStates(*models_.encoder)) {
        encoderState_ = models_.encoder->makeState();
        log(Level::info, "Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }

    // Either form counts as present; loadModelBundle chooses between them.
    const auto present = [&](const std::string& name) {
        return itemExists(from / (name + ".mlmodelc")) || itemExists(from / (name + ".mlpackage"));
    };
    // A null overrideName uses mlConfiguration_ unchanged; a null line logs nothing.
    const auto loadOptional = [&](const std::string& name, const char* overrideName, const char* line) {
        const auto configuration =
            overrideName ? computeUnitOverride(overrideName, mlConfiguration_, logger_) : mlConfiguration_;
        auto model = loadModelBundle(logger_, from, name, *configuration);
        if (line) log(Level::info, line);
        return model;
    };
    if (present("decoder")) models_.decoder = loadOptional("decoder", "SOLVANE_DECODER_CU", nullptr);
    if (present("joint")) models_.joint = loadOptional("joint", "SOLVANE_JOINT_CU", nullptr);
    // Fused models are exclusive, in priority order: decoder_joint_argmax, then
    // decoder_joint_noencproj, then decoder_joint. At most one is loaded, while the bare decoder
    // and joint load independently of them.
    if (present("decoder_joint_argmax")) {
        models_.decoderJointArgmax = loadOptional("decoder_joint_argmax", "SOLVANE_DECODERJOINT_CU",
                                                  "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
    }
    if (!models_.decoderJointArgmax && present("decoder_joint_noencproj")) {
        models_.decoderJointNoEncProj = loadOptional("decoder_joint_noencproj", nullptr,
                                                     "Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
    }
    if (!models_.decoderJointArgmax && !models_.decoderJointNoEncProj && present("decoder_joint")) {
        models_.decoderJoint =
            loadOptional("decoder_joint", nullptr, "Loaded decoder_joint \u2014 using merged inner-loop path");
    }
    if (present("joint_noencproj_batched")) {
        models_.jointNoEncProjBatched =
            loadOptional("joint_noencproj_batched", "SOLVANE_JOINT_BATCHED_CU",
                         "Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
    }
    // Runs after the batched joint is loaded, so K reflects its input shape.
    adoptBatchedJointWidth(true);

    const auto value = foundation::environment::get("SOLVANE_ENABLE_SMART_SPECULATIVE");
    // Only "0", "false" or "no", in any case, count as disabled; any other value, "1" included,
    // does not. Here the setting only chooses the log line.
    const bool disabled = value && (lower(*value) == "0" || lower(*value) == "false" || lower(*value) == "no");
    if (disabled) {
        log(Level::info, "Smart-spec: explicitly disabled via SOLVANE_ENABLE_SMART_SPECULATIVE=" + *value);
    } else if (!models_.jointNoEncProjBatched) {
        // Warning when the variable is set but the assets are absent; info when it is unset.
        log(value ? Level::warning : Level::info,
            "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop");
    } else {
        log(Level::info, "Smart-spec: enabled (default-on; assets present; K=" + std::to_string(jointNoEncProjBatchedK_) + ")");
    }

    // Both checks run after every model has loaded, so each joint and decoder that is present is
    // checked before the manager is used.
    checkBlankIndex(config_.blankIdx, {models_.joint.get(), models_.decoderJoint.get(), models_.decoderJointNoEncProj.get()});
    checkDecoderStates(config_, {models_.decoder.get(), models_.decoderJoint.get(), models_.decoderJointArgmax.get(),
                                 models_.decoderJointNoEncProj.get()});

    // The tokenizer receives the language-tag ids from metadata.json.
    tokenizer_ = std::make_shared<const NemotronMultilingualTokenizer>(from / "tokenizer.json", config_.langTagTokenIds);
    // Ids up to the larger of vocabSize and blankIdx + 1 are allowed: with vocab 1024 and blank
    // 1024, the bound is 1025.
    nemotronchecks::checkTokenizer(tokenizer_->base().vocabulary(), config_.vocabSize,
                                   std::max(config_.vocabSize, config_.blankIdx + 1),
                                   {models_.joint.get(), models_.decoderJoint.get(), models_.decoderJointNoEncProj.get()},
                                   from / "tokenizer.json");
    // Published bundles may leave ids out on purpose, so this is no error; but ids without a piece
    // decode to nothing, which is worth one line when the text comes out short.
    const auto& vocabulary = tokenizer_->base().vocabulary();
    // Counts vocabulary entries with ids in [0, vocabSize): with 1000 of 1024, the warning below
    // reports 1000.
    const auto known = std::count_if(vocabulary.begin(), vocabulary.end(), [this](const auto& entry) {
        return entry.first >= 0 && entry.first < config_.vocabSize;
    });
    if (known < config_.vocabSize) {
        log(Level::warning, "tokenizer.json has " + std::to_string(known) + " of the model's " +
                                std::to_string(config_.vocabSize) + " token ids; the others decode to nothing");
    }
    // Warm-up needs cacheChannel_, cacheTime_, cacheLen_, hState_ and cState_ to be non-null, so
    // states are reset before it.
    resetStatesLocked();
    // Must come before warmupModels, which passes options_.jointNoEncProjBatched to the batched
    // joint.
    prepareOptionsAndBuffers();
    warmupModels();
    log(Level::info, "Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// Absent models give nullopt options, because makePredictionOptions returns nullopt for a null
// model.
void StreamingNemotronMultilingualAsrManager::prepareOptionsAndBuffers() {
    options_.encoder = makePredictionOptions(models_.encoder);
    options_.decoder = makePredictionOptions(models_.decoder);
    options_.joint = makePredictionOptions(models_.joint);
    options_.decoderJoint = makePredictionOptions(models_.decoderJoint);
    options_.decoderJointArgmax = makePredictionOptions(models_.decoderJointArgmax);
    options_.decoderJointNoEncProj = makePredictionOptions(models_.decoderJointNoEncProj);
    options_.jointNoEncProjBatched = makePredictionOptions(models_.jointNoEncProjBatched);

    // An allocation failure leaves a buffer null instead of aborting the load.
    try {
        encoderStepBuf_ = MLMultiArray::make({1, config_.encoderDim, 1}, MLMultiArrayDataType::float32);
    } catch (const std::exception&) {
        encoderStepBuf_.reset();
    }
    try {
        encoderProjStepBuf_ = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    } catch (const std::exception&) {
        encoderProjStepBuf_.reset();
    }
    try {
        tokenInputBuf_ = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    } catch (const std::exception&) {
    }
    // The length array is set to 1 and assigned to tokenLenBuf_ only after that write succeeds.
    try {
        auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        length->setValue(0, 1);
        tokenLenBuf_ = std::move(length);
    } catch (const std::exception&) {
    }
}

// Does nothing unless the encoder and all five state arrays exist. Every prediction failure is
// swallowed, so warm-up can never fail a load.
void StreamingNemotronMultilingualAsrManager::warmupModels() {
    if (!models_.encoder || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
    try {
        // The encoder runs on one full window of zero mel frames, with the current caches and the
        // current prompt id.
        predictIgnoringErrors(models_.encoder,
                              {{"mel", zeroArray({1, config_.melFeatures, config_.totalMelFrames}, MLMultiArrayDataType::float32)},
                               {"mel_length", int32Scalar(config_.totalMelFrames, {1})},
                               {"cache_channel", cacheChannel_},
                               {"cache_time", cacheTime_},
                               {"cache_len", cacheLen_},
                               {"prompt_id", int32Scalar(currentPromptId_, {1})}});
    } catch (const std::exception&) {
    }
    std::shared_ptr<MLMultiArray> token, length, frame;
    // If any decoder input cannot be built, all decoder warm-ups are skipped.
    try {
        token = int32Scalar(config_.blankIdx, {1, 1});
        length = int32Scalar(1, {1});
        frame = zeroArray({1, config_.encoderDim, 1}, MLMultiArrayDataType::float32);
    } catch (const std::exception&) {
        return;
    }
    const std::map<std::string, coreml::MLFeatureValue> fused{
        {"token", token}, {"token_length", length}, {"h_in", hState_}, {"c_in", cState_}, {"encoder", frame}};
    // Warms decoder_joint_argmax if present, else decoder_joint, else the bare decoder and joint
    // pair; decoder_joint_noencproj is not warmed here.
    if (models_.decoderJointArgmax) {
        predictIgnoringErrors(models_.decoderJointArgmax, fused);
    } else if (models_.decoderJoint) {
        predictIgnoringErrors(models_.decoderJoint, fused);
    } else if (models_.decoder && models_.joint) {
        predictIgnoringErrors(models_.decoder, {{"token", token}, {"token_length", length}, {"h_in", hState_}, {"c_in", cState_}});
        try {
            predictIgnoringErrors(models_.joint,
                                  {{"encoder", frame}, {"decoder", zeroArray({1, 640, 1}, MLMultiArrayDataType::float32)}});
        } catch (const std::exception&) {
        }
    }
    // The batched joint runs on K zero frames with its own prediction options, so its preallocated
    // backings are used during warm-up.
    if (models_.jointNoEncProjBatched) {
        try {
            predictIgnoringErrors(models_.jointNoEncProjBatched,
                                  {{"encoder_proj", zeroArray({1, jointNoEncProjBatchedK_, 640}, MLMultiArrayDataType::float32)},
                                   {"decoder", zeroArray({1, 640, 1}, MLMultiArrayDataType::float32)}},
                                  options_.jointNoEncProjBatched.value_or(coreml::MLPredictionOptions{}));
        } catch (const std::exception&) {
        }
    }
    log(Level::info, "Model warm-up complete");
}

// With no configuration given, uses CPU and Neural Engine with low-precision GPU accumulation
// allowed. The returned set holds models, config and tokenizer that many managers take through
// loadFromShared.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& from, std::shared_ptr<coreml::MLModelConfiguration> configuration) {
    if (!configuration) {
        configuration = std::make_shared<coreml::MLModelConfiguration>();
        configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        configuration->allowLowPrecisionAccumulationOnGPU = true;
    }
    const AppLogger logger("NemotronMultilingualStreaming");
    log(logger, Level::info, "Preloading shared Nemotron multilingual models from " + from.string() + "...");
    const fs::path metadata = from / "metadata.json";
    if (!itemExists(metadata)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    SharedNemotronMultilingualModels set;
    set.config = NemotronMultilingualStreamingConfig(metadata);
    log(logger, Level::info, "Loaded multilingual config: " + std::to_string(set.config.chunkMs) + "ms chunks, vocab=" +
                                 std::to_string(set.config.vocabSize) + ", " + std::to_string(set.config.numPrompts) + " prompts");
    set.encoder = loadModelBundle(logger, from, "encoder", *configuration);
    set.encoderIsStateful = declaresStates(*set.encoder);
    if (set.encoderIsStateful) {
        log(logger, Level::info, "Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
    }
    // Returns nullptr when neither form exists, so an absent model is no error at this point.
    const auto optional = [&](const std::string& name,
                              const coreml::MLModelConfiguration& with) -> std::shared_ptr<coreml::MLModel> {
        if (!itemExists(from / (name + ".mlmodelc")) && !itemExists(from / (name + ".mlpackage"))) return nullptr;
        auto model = loadModelBundle(logger, from, name, with);
        log(logger, Level::info, "Loaded shared " + name);
        return model;
    };
    const auto present = [&](const std::string& name) {
        return itemExists(from / (name + ".mlmodelc")) || itemExists(from / (name + ".mlpackage"));
    };
    set.decoder = optional("decoder", *configuration);
    set.joint = optional("joint", *configuration);
    // Same fused-model priority as loadModels, so at most one fused model is loaded.
    if (present("decoder_joint_argmax")) set.decoderJointArgmax = optional("decoder_joint_argmax", *configuration);
    else if (present("decoder_joint_noencproj")) set.decoderJointNoEncProj = optional("decoder_joint_noencproj", *configuration);
    else if (present("decoder_joint")) set.decoderJoint = optional("decoder_joint", *configuration);
    // Only the batched joint honours a compute-unit override here; every other model uses
    // configuration.
    const auto batchedConfiguration = computeUnitOverride("SOLVANE_JOINT_BATCHED_CU", configuration, logger);
    set.jointNoEncProjBatched = optional("joint_noencproj_batched", *batchedConfiguration);

    // A bundle needs a fused model or both bare models: a decoder without a joint and no fused
    // model throws.
    const bool fused = set.decoderJointArgmax || set.decoderJointNoEncProj || set.decoderJoint;
    const bool bare = set.decoder && set.joint;
    if (!fused && !bare) {
        throw ASRError::processingFailed("No decode path in " + from.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.");
    }
    // The batched joint is accepted only when the bare decoder and joint are both present.
    if (set.jointNoEncProjBatched && !bare) {
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. Either "
            "add them or remove the smart-spec asset.");
    }
    // Logs only for a bundle that has a fused model and neither bare model.
    if (!set.jointNoEncProjBatched && fused && !set.decoder && !set.joint) {
        log(logger, Level::info, "Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    }
    checkBlankIndex(set.config.blankIdx, {set.joint.get(), set.decoderJoint.get(), set.decoderJointNoEncProj.get()});
    checkDecoderStates(set.config, {set.decoder.get(), set.decoderJoint.get(), set.decoderJointArgmax.get(),
                                    set.decoderJointNoEncProj.get()});
    set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(from / "tokenizer.json", set.config.langTagTokenIds);
    nemotronchecks::checkTokenizer(set.tokenizer->base().vocabulary(), set.config.vocabSize,
                                   std::max(set.config.vocabSize, set.config.blankIdx + 1),
                                   {set.joint.get(), set.decoderJoint.get(), set.decoderJointNoEncProj.get()},
                                   from / "tokenizer.json");
    // Kept so that every manager loading from this set copies it into mlConfiguration_.
    set.mlConfiguration = configuration;
    log(logger, Level::info, "Shared models preload complete \u2014 ready for N consumers");
    return set;
}

// Requires an encoder and a tokenizer. Models and tokenizer are shared by pointer, while mel
// extractors, MLState, buffers and options are created per manager. Checks and warm-up are not
// repeated here.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    std::lock_guard lock(mutex_);
    if (!shared.encoder || !shared.tokenizer) throw ASRError::notInitialized();
    mlConfiguration_ = shared.mlConfiguration;
    config_ = shared.config;
    lastToken_ = narrow32(config_.blankIdx);
    currentPromptId_ = narrow32(config_.defaultPromptId);
    melExtractor_ = NemotronMelExtractor::make(static_cast<int>(config_.melFeatures));
    prefetchMelExtractor_ = NemotronMelExtractor::make(static_cast<int>(config_.melFeatures));
    // Brace order must match the member order of models_: encoder, decoder, joint, decoderJoint,
    // decoderJointArgmax, decoderJointNoEncProj, jointNoEncProjBatched.
    models_ = {shared.encoder, shared.decoder, shared.joint, shared.decoderJoint, shared.decoderJointArgmax,
               shared.decoderJointNoEncProj, shared.jointNoEncProjBatched};
    tokenizer_ = shared.tokenizer;
    adoptBatchedJointWidth(false);
    // Each manager gets its own MLState from the shared encoder, so streams never share encoder
    // cache state.
    if (shared.encoderIsStateful) encoderState_ = models_.encoder->makeState();
    resetStatesLocked();
    prepareOptionsAndBuffers();
    log(Level::info, "Nemotron multilingual manager initialized from shared models (" + std::to_string(config_.chunkMs) +
                         "ms chunks).");
}

} // namespace solvane
