// The runtime's one error type. `kind` separates a model folder that is broken (malformedModel: the files
// themselves are wrong and may be deleted by a cache) from everything that says nothing about the files:
// an operation this runtime does not implement, bad caller input, a failure while predicting.
#pragma once

#include <stdexcept>
#include <string>

namespace coreml {

class MLModelError : public std::runtime_error {
public:
    enum class Kind {
        malformedModel,       // folder, model.mil, weights or metadata are invalid
        unsupportedOperation, // valid model, but an op (or op form) this runtime cannot run
        invalidInput,         // caller's features do not match the description
        predictionFailed,     // an op failed at run time (shapes, indices, ...)
        allocationFailed,     // an array could not be created (bad shape, too large)
        notFound,             // the model folder or a required file does not exist
    };

    struct Context {
        std::string file;    // file inside the model folder (model.mil, weights/weight.bin, ...)
        int line = 0;        // line in model.mil, 0 when not known
        std::string op;      // op type, e.g. "conv"
        std::string feature; // feature or variable name
        Context() {}
        Context(std::string file, int line = 0, std::string op = {}, std::string feature = {})
            : file(std::move(file)), line(line), op(std::move(op)), feature(std::move(feature)) {}
    };
    static Context featureContext(std::string feature) { return Context({}, 0, {}, std::move(feature)); }

    MLModelError(Kind kind, std::string reason, Context context = {});

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }
    const Context& context() const { return context_; }
    // True when the folder's files are at fault (a cache may delete and fetch them again).
    bool isMalformedModel() const { return kind_ == Kind::malformedModel || kind_ == Kind::notFound; }

private:
    Kind kind_;
    std::string reason_;
    Context context_;
};

const char* toString(MLModelError::Kind kind);

} // namespace coreml
