// A reusable bundle and loader for a per-language Parakeet transducer model set. The repository, file
// names, blank id and log category come from a traits type whose members are all static:
//
//   struct MyFamily {
//       static constexpr int blankId = 3072;
//       static constexpr solvane::Repo repo = solvane::Repo::parakeetJa;
//       static constexpr std::string_view displayName = "Parakeet JA";
//       static constexpr std::string_view logCategory = "ParakeetJa";
//       static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
//       static constexpr std::string_view encoderFile = "Encoder.mlmodelc";   // the int8 one with variants
//       static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
//       static constexpr std::string_view vocabularyFile = "vocab.json";
//       static constexpr std::optional<std::string_view> jointFile = "Jointerv2.mlmodelc";
//       static constexpr bool hasEncoderVariants = false;
//       static constexpr std::optional<std::string_view> fp32EncoderFile = std::nullopt;
//   };
//   auto models = solvane::ParakeetLanguageModels<MyFamily>::downloadAndLoad();
//
// All models of a set are asked of the catalogue in one call. Models are addressed in the repository
// folder of the given folder (its parent joined with the repository's folder name); the vocabulary and
// the presence check look in the given folder itself. Errors are AsrModelsError, file errors and the
// catalogue's errors, passed on unchanged.
#pragma once

#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrVocabulary.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include <concepts>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace solvane {

template <typename T>
concept ParakeetLanguageModelConfig = requires {
    { T::blankId } -> std::convertible_to<int>;
    { T::repo } -> std::convertible_to<Repo>;
    { T::displayName } -> std::convertible_to<std::string_view>;
    { T::logCategory } -> std::convertible_to<std::string_view>;
    { T::preprocessorFile } -> std::convertible_to<std::string_view>;
    { T::encoderFile } -> std::convertible_to<std::string_view>;
    { T::decoderFile } -> std::convertible_to<std::string_view>;
    { T::vocabularyFile } -> std::convertible_to<std::string_view>;
    { T::jointFile } -> std::convertible_to<std::optional<std::string_view>>;
    { T::hasEncoderVariants } -> std::convertible_to<bool>;
    { T::fp32EncoderFile } -> std::convertible_to<std::optional<std::string_view>>;
};

template <ParakeetLanguageModelConfig Config> struct ParakeetLanguageModels {
    using Model = std::shared_ptr<coreml::MLModel>;

    Model preprocessor;
    Model encoder;
    Model decoder;
    Model joint; // null for a family without a separate joint
    std::shared_ptr<coreml::MLModelConfiguration> configuration;
    AsrVocabulary vocabulary;
    int blankId = 0;

    // Loads the set with the configuration's compute units (a null configuration: defaultConfiguration()).
    static ParakeetLanguageModels load(const std::filesystem::path& from, bool useInt8Encoder = true,
                                       std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                                       const ProgressHandler& progressHandler = {}) {
        const AppLogger log = logger();
        log.info("Loading " + name() + " models from: " + from.string());
        if (!configuration) configuration = defaultConfiguration();
        const std::string encoderName = chosenEncoder(useInt8Encoder);
        std::vector<std::string> files{std::string(Config::preprocessorFile), encoderName,
                                       std::string(Config::decoderFile)};
        const std::optional<std::string_view> jointName = Config::jointFile;
        if (jointName) files.emplace_back(*jointName);
        auto loaded =
            ModelHub::loadModels(Config::repo, files, repositoryFolder(from, Config::repo).parent_path(),
                                 configuration->computeUnits, std::nullopt, progressHandler);

        ParakeetLanguageModels models;
        models.preprocessor = loaded[files[0]];
        models.encoder = loaded[files[1]];
        models.decoder = loaded[files[2]];
        if (!models.preprocessor || !models.encoder || !models.decoder) {
            throw AsrModelsError::loadingFailed("Failed to load " + name() +
                                                " models (preprocessor, encoder, or decoder missing)");
        }
        if (jointName) {
            models.joint = loaded[std::string(*jointName)];
            if (!models.joint)
                throw AsrModelsError::loadingFailed("Failed to load " + name() + " joint model");
        }
        log.info("Loaded preprocessor, encoder (" + encoderLabel(useInt8Encoder) + "), decoder" +
                 (models.joint ? ", and joint" : ""));
        models.vocabulary = loadVocabulary(from);
        log.info("Successfully loaded " + name() + " models with " +
                 std::to_string(models.vocabulary.size()) + " tokens");
        models.configuration = std::move(configuration);
        models.blankId = Config::blankId;
        return models;
    }

    // Brings the set into the repository folder of `to` (default: defaultCacheDirectory()), compiling each
    // model once with cpuAndNeuralEngine; returns `to` as given. With `force` the repository folder is
    // deleted first (never a differently named folder the caller gave); without it a folder for which
    // modelsExist holds is returned at once. A missing vocabulary is not fetched here.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const ProgressHandler& progressHandler = {}) {
        const AppLogger log = logger();
        const std::filesystem::path target = to.value_or(defaultCacheDirectory());
        log.info("Preparing " + name() + " models at: " + target.string());
        const std::filesystem::path filled = repositoryFolder(target, Config::repo);
        if (force) {
            std::error_code ec;
            if (std::filesystem::symlink_status(filled, ec).type() != std::filesystem::file_type::not_found) {
                std::filesystem::remove_all(filled, ec);
                if (ec) throw std::filesystem::filesystem_error("cannot delete the model folder", filled, ec);
            }
        } else if (modelsExist(target)) {
            log.info(name() + " models already present at: " + target.string());
            return target;
        }

        std::vector<std::string> files{std::string(Config::preprocessorFile),
                                       std::string(Config::decoderFile)};
        const std::optional<std::string_view> fp32 = Config::fp32EncoderFile;
        if (Config::hasEncoderVariants) {
            files.push_back(chosenEncoder(useInt8Encoder));
            if (downloadBothEncoders && fp32) {
                files.emplace_back(useInt8Encoder ? *fp32 : Config::encoderFile);
            }
        } else {
            files.emplace_back(Config::encoderFile);
        }
        const std::optional<std::string_view> jointName = Config::jointFile;
        if (jointName) files.emplace_back(*jointName);
        ModelHub::loadModels(Config::repo, files, filled.parent_path(),
                             coreml::MLComputeUnits::cpuAndNeuralEngine, std::nullopt, progressHandler);
        log.info("Successfully downloaded " + name() + " models");
        return target;
    }

    // `download` (one encoder, no force), then `load` from the folder it returns.
    static ParakeetLanguageModels
    downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt, bool useInt8Encoder = true,
                    std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
                    const ProgressHandler& progressHandler = {}) {
        const std::filesystem::path folder = download(to, useInt8Encoder, false, false, progressHandler);
        return load(folder, useInt8Encoder, std::move(configuration), progressHandler);
    }

    // Whether `at` itself holds the preprocessor, an encoder (with variants: either file), the decoder,
    // the joint when the family has one, and the vocabulary. Never throws.
    static bool modelsExist(const std::filesystem::path& at) {
        const auto present = [&](std::string_view file) {
            std::error_code ec;
            return std::filesystem::exists(at / file, ec);
        };
        const std::optional<std::string_view> fp32 = Config::fp32EncoderFile;
        const bool encoderChecked = Config::hasEncoderVariants && fp32;
        if (encoderChecked && !present(Config::encoderFile) && !present(*fp32)) return false;
        std::vector<std::string_view> files{Config::preprocessorFile, Config::decoderFile};
        if (!encoderChecked) files.push_back(Config::encoderFile);
        const std::optional<std::string_view> jointName = Config::jointFile;
        if (jointName) files.push_back(*jointName);
        for (const std::string_view file : files) {
            if (!present(file)) return false;
        }
        return present(Config::vocabularyFile);
    }

    static std::filesystem::path defaultCacheDirectory() {
        return MLModelConfigurationUtils::defaultModelsDirectory(Config::repo);
    }

    // cpuAndNeuralEngine, low-precision GPU accumulation allowed.
    static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration() {
        return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
    }

  private:
    static std::string name() { return std::string(Config::displayName); }
    static AppLogger logger() { return AppLogger(std::string(Config::logCategory)); }

    // With variants and int8 not asked for: the full-precision file when the family names one.
    static std::string chosenEncoder(bool useInt8Encoder) {
        const std::optional<std::string_view> fp32 = Config::fp32EncoderFile;
        if (Config::hasEncoderVariants && !useInt8Encoder && fp32) return std::string(*fp32);
        return std::string(Config::encoderFile);
    }
    static std::string encoderLabel(bool useInt8Encoder) {
        if (!Config::hasEncoderVariants) return "default";
        return useInt8Encoder ? "int8" : "fp32";
    }

    static AsrVocabulary loadVocabulary(const std::filesystem::path& from) {
        const std::filesystem::path file = from / Config::vocabularyFile;
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) throw AsrModelsError::modelNotFound("vocab.json", file);
        const std::string text = foundation::readFile(file, 16 * 1024 * 1024); // well under 1 MB when real
        std::optional<AsrVocabulary> vocabulary;
        try {
            vocabulary = parseVocabulary(text, file.string());
        } catch (const foundation::json::ParseError&) {
        }
        if (!vocabulary) {
            throw AsrModelsError::loadingFailed(
                "Failed to parse vocab.json - expected array or dictionary format");
        }
        checkVocabularyCoverage(*vocabulary, Config::blankId, file);
        logger().info("Loaded " + name() + " vocabulary with " + std::to_string(vocabulary->size()) +
                      " tokens from " + file.string());
        return std::move(*vocabulary);
    }
};

} // namespace solvane
