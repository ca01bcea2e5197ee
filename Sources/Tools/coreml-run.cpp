// coreml-run: describes a Core ML model and runs it once.
//
//   coreml-run MODEL [--describe] [--function NAME] [--inputs JSON | --inputs @FILE]
//
// MODEL is a compiled folder (X.mlmodelc), or a package (X.mlpackage) or model file (X.mlmodel), which is
// compiled into a temporary folder first and removed at the end.
// Prints one JSON object: "description" (functions, inputs, outputs, states, metadata), "weightBytes" (what the
// loaded model holds for its constants, compressed weights as stored), "residentBytes" (the process's resident
// size after loading) and, unless --describe, "outputs" (name -> {shape, dataType, values}). Inputs are a JSON
// object mapping input names to nested arrays
// (their nesting gives the shape), flat arrays (taking the model's default shape) or {"shape": [...],
// "values": [...]}; inputs not given are zero-filled at their default shape. Inputs are checked against the memory
// budget (the machine's physical memory) before they are made.
// Exit status: 0 success, 1 the model failed to run, 2 usage error, 3 the model is missing, damaged or does not
// load (the message names the file and the reason). The model is read only.
#include "Platform/CoreML/CompiledModelRemoval.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MemoryBudget.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Tools/Support/Arguments.hpp"
#include "Tools/Support/Command.hpp"
#include "Tools/Support/JsonText.hpp"
#include "Tools/Support/ExitStatus.hpp"
#include "Tools/Support/Interrupt.hpp"
#include "Tools/Support/ModelFolder.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <unistd.h>

using foundation::Json;
using namespace coreml;

namespace {

constexpr const char* kUsage =
    "usage: coreml-run MODEL.mlmodelc|MODEL.mlpackage|MODEL.mlmodel [--describe] [--function NAME]\n"
    "                  [--inputs JSON | --inputs @FILE]\n";

constexpr const char* kHelp =
    "\n"
    "Describes a Core ML model and runs it once; prints one JSON object: its description, weightBytes,\n"
    "residentBytes and, unless --describe, its outputs (name -> shape, dataType, values). A package or model\n"
    "file is compiled into a temporary folder first, removed at the end. The model is read only.\n"
    "  --describe        describe the model without running it\n"
    "  --function NAME   the function of a multi-function model to run\n"
    "  --inputs JSON     a JSON object mapping input names to nested arrays (their nesting gives the shape),\n"
    "                    flat arrays (the model's default shape) or {\"shape\": [...], \"values\": [...]};\n"
    "                    inputs not given are zero-filled. @FILE reads the object from FILE.\n"
    "Exit status: 0 success, 1 the model failed to run, 2 a bad invocation, 3 the model is missing, damaged\n"
    "or does not load.\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

Json featureJson(const MLFeatureDescription& d) {
    Json j;
    j["name"] = d.name;
    j["optional"] = d.isOptional;
    if (d.multiArrayConstraint) {
        const auto& c = *d.multiArrayConstraint;
        j["dataType"] = std::string(toString(c.dataType));
        j["shape"] = c.shape;
        if (c.shapeConstraint.type == MLMultiArrayShapeConstraint::Type::range) {
            Json r = Json::array();
            for (const auto& [lo, hi] : c.shapeConstraint.sizeRangeForDimension) r.push_back({lo, hi});
            j["shapeRange"] = r;
        } else if (c.shapeConstraint.type == MLMultiArrayShapeConstraint::Type::enumerated) {
            j["enumeratedShapes"] = c.shapeConstraint.enumeratedShapes;
        }
    }
    return j;
}

Json describe(const MLModelDescription& d) {
    Json j;
    j["function"] = d.functionName;
    j["functions"] = d.functionNames;
    j["specificationVersion"] = d.formatVersion;
    auto list = [](const std::map<std::string, MLFeatureDescription>& m, const std::vector<std::string>& order) {
        Json a = Json::array();
        if (!order.empty()) {
            for (const auto& n : order) a.push_back(featureJson(m.at(n)));
        } else {
            for (const auto& [n, f] : m) a.push_back(featureJson(f));
        }
        return a;
    };
    j["inputs"] = list(d.inputDescriptionsByName, d.inputNames);
    j["outputs"] = list(d.outputDescriptionsByName, d.outputNames);
    j["states"] = list(d.stateDescriptionsByName, {});
    j["userDefinedMetadata"] = d.userDefinedMetadata;
    j["metadata"] = d.metadata;
    return j;
}

void flatten(const Json& v, std::vector<float>& out, std::vector<std::int64_t>& shape, std::size_t depth) {
    if (v.is_array()) {
        if (shape.size() <= depth) shape.push_back(static_cast<std::int64_t>(v.size()));
        else if (shape[depth] != static_cast<std::int64_t>(v.size())) throw std::runtime_error("ragged nested array");
        for (const auto& e : v) flatten(e, out, shape, depth + 1);
    } else if (v.is_number() || v.is_boolean()) {
        if (depth != shape.size()) throw std::runtime_error("ragged nested array");
        out.push_back(v.is_boolean() ? (v.get<bool>() ? 1.0f : 0.0f) : v.get<float>());
    } else {
        throw std::runtime_error("input values must be numbers");
    }
}

// The input array, charged to `budget` (all inputs are held at once) before it is allocated; `charges`
// keeps the charges for as long as the arrays live.
std::shared_ptr<MLMultiArray> arrayFor(const MLFeatureDescription& d, const Json* given, MemoryBudget& budget,
                                       std::vector<std::shared_ptr<void>>& charges) {
    auto shape = d.multiArrayConstraint ? d.multiArrayConstraint->shape : std::vector<std::int64_t>{1};
    for (auto& s : shape)
        if (s < 0) s = 1;
    const auto type = d.multiArrayConstraint ? d.multiArrayConstraint->dataType : MLMultiArrayDataType::float32;
    const auto charge = [&](const std::vector<std::int64_t>& s) {
        charges.push_back(budget.charge(d.name, s, elementSize(type), toString(type)));
    };
    if (!given) {
        charge(shape);
        return MLMultiArray::make(shape, type);
    }
    std::vector<float> values;
    if (given->is_object()) {
        shape = given->at("shape").get<std::vector<std::int64_t>>();
        std::vector<std::int64_t> ignored;
        flatten(given->at("values"), values, ignored, 0);
    } else {
        std::vector<std::int64_t> nestedShape;
        flatten(*given, values, nestedShape, 0);
        const auto want = byteSize(shape, 1); // the model's element count, none when it overflows
        // A flat list of the right count takes the model's shape; anything else keeps its own nesting.
        if (!(nestedShape.size() == 1 && want && values.size() == *want)) shape = nestedShape;
    }
    charge(shape);
    return makeArray(shape, type, values);
}

bool needsCompiling(const std::filesystem::path& model) {
    std::error_code ec;
    return model.extension() == ".mlpackage" || model.extension() == ".mlmodel" ||
           std::filesystem::is_regular_file(model / "Manifest.json", ec);
}

// The process's resident size (VmRSS), when /proc tells it.
std::optional<std::uint64_t> residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return std::nullopt;
}

// The result goes straight to the descriptor: a write that fails (a full disk) is reported with its own
// reason, which a buffered stream loses by the time it is flushed.
void writeResult(const std::string& text) {
    std::cout.flush();
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw tools::ToolError(tools::ExitStatus::failed, "standard output",
                                   std::string("cannot write the result: ") + std::strerror(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
}

int run(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string folder, inputsText, function;
    bool describeOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--describe") describeOnly = true;
        else if (a == "--function" && i + 1 < argc) function = argv[++i];
        else if (a == "--inputs" && i + 1 < argc) inputsText = argv[++i];
        else if (a == "-h" || a == "--help") {
            std::cout << kUsage << kHelp;
            return 0;
        }
        else if (a == "--function" || a == "--inputs") throw tools::missingValue(a);
        else if (!a.empty() && a[0] == '-') throw tools::unknownArgument(a);
        else if (folder.empty()) folder = a;
        else throw tools::unknownArgument(a);
    }
    if (folder.empty()) return usage();
    MLModelConfiguration config;
    if (!function.empty()) config.functionName = function;
    config.describeOnly = describeOnly; // nothing of the program is evaluated to describe it
    const tools::ModelFolder source = tools::resolveModel(folder);
    std::optional<CompiledModelGuard> compiled;
    tools::InterruptCleanup removeCompiled; // an interrupted run leaves no compiled copy either
    const auto model = tools::loadModels(source, [&] {
        if (!needsCompiling(source.path)) return MLModel::load(source.path, config);
        compiled.emplace().path = MLModel::compileModel(source.path);
        removeCompiled = tools::InterruptCleanup([path = compiled->path] { removeCompiledModel(path); });
        return MLModel::load(compiled->path, config);
    });
    try {
        Json result;
        result["description"] = describe(model->modelDescription());
        result["weightBytes"] = model->weightBytes();
        if (const auto rss = residentBytes()) result["residentBytes"] = *rss;
        if (!describeOnly) {
            Json inputs = Json::object();
            if (!inputsText.empty()) {
                inputs = inputsText[0] == '@' ? foundation::json::parseFile(inputsText.substr(1))
                                              : foundation::json::parse(inputsText, "--inputs");
                if (!inputs.is_object()) throw std::runtime_error("--inputs must be a JSON object");
            }
            std::map<std::string, MLFeatureValue> features;
            MemoryBudget budget(memoryBudgetBytes(config));
            std::vector<std::shared_ptr<void>> charges;
            for (const auto& [name, d] : model->modelDescription().inputDescriptionsByName) {
                const Json* given = inputs.contains(name) ? &inputs.at(name) : nullptr;
                if (!given && d.isOptional) continue;
                features[name] = arrayFor(d, given, budget, charges);
            }
            for (const auto& [name, v] : inputs.items())
                if (!model->modelDescription().inputDescriptionsByName.count(name))
                    throw std::runtime_error("the model has no input '" + name + "'");
            auto state = model->makeState();
            auto out = model->prediction(MLDictionaryFeatureProvider(features), *state);
            Json outputs = Json::object();
            for (const auto& name : model->modelDescription().outputNames) {
                auto a = multiArrayFeature(*out, name);
                if (!a) continue;
                outputs[name] = {{"shape", a->shape()}, {"dataType", std::string(toString(a->dataType()))}, {"values", readFloats(*a)}};
            }
            result["outputs"] = outputs;
        }
        writeResult(tools::jsonText(result, 2) + "\n");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "coreml-run: " << e.what() << "\n";
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    return tools::runCommand("coreml-run", [&] { return run(argc, argv); });
}
