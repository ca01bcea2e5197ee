// A toy PocketTTS pack loaded into a store whose models are the real compiled ones behind a wrapper that
// counts predictions, can fail at one of them and can run a hook before one of them, for tests of sessions
// and of the manager that need to see or steer the calls.
#pragma once

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/PocketTtsPack.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ondrel::test {

class CountingModel final : public solvane::PocketTtsModel {
  public:
    explicit CountingModel(std::shared_ptr<solvane::PocketTtsModel> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const override {
        count(inputs);
        return inner_->prediction(inputs);
    }
    std::shared_ptr<coreml::MLFeatureProvider> statefulPrediction(const coreml::MLFeatureProvider& inputs,
                                                                  coreml::MLState& state) const override {
        count(inputs);
        return inner_->statefulPrediction(inputs, state);
    }
    std::shared_ptr<coreml::MLState> makeState() const override { return inner_->makeState(); }
    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }

    mutable std::atomic<int> calls{0};
    int failAt = -1; // this call throws "scripted failure"
    int hookAt = -1; // this call runs `hook` first
    std::function<void()> hook;
    // The inputs of every call, when asked for (the arrays are the caller's, never written afterwards).
    bool recordInputs = false;
    mutable std::vector<std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>> inputs;

  private:
    void count(const coreml::MLFeatureProvider& given) const {
        if (recordInputs) {
            auto& arrays = inputs.emplace_back();
            for (const auto& name : given.featureNames())
                arrays[name] = coreml::multiArrayFeature(given, name);
        }
        const int call = calls.fetch_add(1);
        if (call == hookAt && hook) hook();
        if (call == failAt) throw solvane::PocketTTSError::processingFailed("scripted failure");
    }

    std::shared_ptr<solvane::PocketTtsModel> inner_;
};

struct CountingPack {
    foundation::ScopedTemporaryDirectory dir;
    std::filesystem::path root;
    std::map<std::string, std::shared_ptr<CountingModel>> models; // by folder name, "<folder>:<function>"
    std::unique_ptr<solvane::PocketTtsModelStore> store;

    explicit CountingPack(const PocketTtsPackOptions& options, bool load = true) {
        root = writePocketTtsPack(dir.path(), options);
        store = std::make_unique<solvane::PocketTtsModelStore>(
            options.language, dir.path(), options.precision, options.placement,
            [this](const std::filesystem::path& folder, const coreml::MLModelConfiguration& configuration) {
                auto model = std::make_shared<CountingModel>(
                    solvane::CoreMLPocketTtsModel::load(folder, configuration));
                auto name = folder.filename().string();
                if (configuration.functionName) name += ":" + *configuration.functionName;
                models[name] = model;
                return model;
            });
        if (load) store->loadIfNeeded();
    }
    CountingModel& model(const std::string& name) { return *models.at(name); }
};

} // namespace ondrel::test
