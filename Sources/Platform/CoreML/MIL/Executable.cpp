#include "Platform/CoreML/MIL/Executable.hpp"

#include "Platform/CoreML/MIL/BlobStorage.hpp"
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/Int8Matmul.hpp"
#include "Platform/CoreML/MIL/ModelMetadata.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"
#include "Platform/CoreML/MIL/PanelArena.hpp"
#include "Platform/CoreML/MIL/RowMemo.hpp"
#include "Platform/CoreML/MIL/StepMemo.hpp"
#include "Platform/CoreML/MIL/WeightPacking.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MemoryBudget.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/Environment.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <sys/mman.h>
#include <unistd.h>

namespace coreml::mil {

namespace fs = std::filesystem;
using Kind = MLModelError::Kind;

MLMultiArrayDataType arrayTypeFor(DType dtype) {
    switch (dtype) {
    case DType::fp16: return MLMultiArrayDataType::float16;
    case DType::fp64: return MLMultiArrayDataType::float64;
    case DType::fp32:
    case DType::bf16: return MLMultiArrayDataType::float32;
    default: return MLMultiArrayDataType::int32;
    }
}

namespace {

// A text file of the folder, read only when it is a regular file of at most `maxBytes` (a damaged folder's
// link to a device or a huge file is malformed, not read through).
std::string readText(const fs::path& path, std::uint64_t maxBytes) {
    try {
        return foundation::readFile(path, maxBytes);
    } catch (const foundation::FileReadError& e) {
        // The context names the file; the reason alone follows it.
        std::string reason = e.what();
        const std::string named = "cannot read " + path.string() + ": ";
        if (reason.rfind(named, 0) == 0) reason.erase(0, named.size());
        throw MLModelError(Kind::malformedModel, reason, MLModelError::Context(path.filename().string()));
    }
}

// "@model_path/weights/weight.bin" -> <folder>/weights/weight.bin, refusing anything that leaves the folder.
fs::path resolveBlobPath(const fs::path& folder, const std::string& blobPath, int line) {
    const std::string prefix = "@model_path/";
    if (blobPath.rfind(prefix, 0) != 0)
        throw MLModelError(Kind::malformedModel, "BLOBFILE path must start with @model_path/: " + blobPath,
                           MLModelError::Context("model.mil", line));
    const fs::path rel = fs::path(blobPath.substr(prefix.size())).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
        throw MLModelError(Kind::malformedModel, "BLOBFILE path leaves the model folder: " + blobPath,
                           MLModelError::Context("model.mil", line));
    return folder / rel;
}

// Ops of image classifiers and detectors, which this runtime does not run.
bool isImageModelOp(std::string_view type) {
    return type == "classify" || type == "non_maximum_suppression" || type == "crop_resize" || type == "affine" ||
           type == "resample";
}

} // namespace

// Turns one parsed function into nodes over numbered slots. Weight-file constants are read, and constexpr_*
// expansions run, only when something needs their value: a weight that a linear or matmul kernel reads in its
// stored form is never widened.
class Planner : private ConstantSource {
public:
    Planner(const fs::path& folder, Executable& exe, bool int8Arithmetic = false, bool describeOnly = false)
        : folder_(folder), exe_(exe), int8Arithmetic_(int8Arithmetic), describeOnly_(describeOnly) {}

    void plan(const Function& fn) {
        std::vector<std::int32_t> defined;
        std::vector<Ref> keep;
        for (const auto& p : fn.params) {
            Executable::Param param{p.name, p.type, newVar(), p.type.kind == ValueType::Kind::state, nullptr, {}};
            if (!p.type.isTensor() && !param.isState)
                throw MLModelError(Kind::unsupportedOperation, "function parameter of type " + typeString(p.type),
                                   MLModelError::Context("model.mil", fn.line, std::string(), p.name));
            bind(p.name, Ref{param.slot, false}, fn.line);
            types_[p.name] = p.type;
            defined.push_back(param.slot);
            if (param.isState) keep.push_back(Ref{param.slot, false});
            exe_.params_.push_back(std::move(param));
        }
        for (const auto& op : fn.operations) planOp(op, exe_.nodes_, defined);
        if (describeOnly_) {
            describeOutputs(fn);
            return;
        }
        std::vector<Ref> results;
        for (const auto& name : fn.outputs)
            if (auto it = names_.find(name); it != names_.end()) results.push_back(it->second);
        fuseGatedUnits(exe_.nodes_, results);
        fuseScaledSilus(exe_.nodes_, results);
        fuseSoftmaxMaxima(exe_.nodes_, results);
        fuseDepthwiseScaledSilus(exe_.nodes_, results);
        foldTransposes(exe_.nodes_, results);
        const std::size_t firstOutput = exe_.outputs_.size();
        addOutputs(fn);
        for (std::size_t i = firstOutput; i < exe_.outputs_.size(); ++i) keep.push_back(exe_.outputs_[i].ref);
        prepareWeights();
        linkStackedLstms(exe_.nodes_);
        tabulateTableInputs(exe_.nodes_);
        fuseResiduals(exe_.nodes_, keep);
        fuseFeedForwards(exe_.nodes_, keep);
        fuseConvChains(exe_.nodes_, keep);
        fusePointwiseDepthwise(exe_.nodes_, keep);
        fuseCachedTimeConvs(exe_.nodes_, keep);
        fuseProductSums(exe_.nodes_, keep);
        fuseAttentionHeads(exe_.nodes_, keep);
        fuseProductPairs(exe_.nodes_, keep);
        quantizeNorms(exe_.nodes_, keep);
        joinReadyProducts(exe_.nodes_);
        foldReshapes(exe_.nodes_, keep);
        foldInputReshapes(exe_.nodes_, keep, defined);
        computeLiveness(exe_.nodes_, defined, keep);
    }

private:
    std::int32_t newVar() { return exe_.varCount_++; }

    // The function's outputs, each defined and a tensor.
    void addOutputs(const Function& fn) {
        for (const auto& name : fn.outputs) {
            auto it = names_.find(name);
            if (it == names_.end())
                throw MLModelError(Kind::malformedModel, "function output is not defined", MLModelError::Context("model.mil", fn.line, std::string(), name));
            if (!types_[name].isTensor())
                throw MLModelError(Kind::unsupportedOperation, "function output of type " + typeString(types_[name]),
                                   MLModelError::Context("model.mil", fn.line, std::string(), name));
            exe_.outputs_.push_back({name, it->second, types_[name].dtype});
        }
    }

    // The function's outputs without anything planned for running them; every weight-file literal is checked where
    // it lies in its file (a damaged file fails as at any load), but nothing is read, widened or evaluated.
    void describeOutputs(const Function& fn) {
        addOutputs(fn);
        std::vector<std::int32_t> blobs;
        for (const auto& [index, pending] : pending_) blobs.push_back(index);
        for (const std::int32_t index : blobs) stored(Ref{index, true});
    }

    void bind(const std::string& name, Ref ref, int line) {
        if (!names_.emplace(name, ref).second)
            throw MLModelError(Kind::malformedModel, "variable defined twice", MLModelError::Context("model.mil", line, std::string(), name));
        if (blockNames_) blockNames_->push_back(name);
    }

    Ref lookup(const std::string& name, const MLModelError::Context& where, const std::string& what) const {
        auto it = names_.find(name);
        if (it == names_.end()) throw MLModelError(Kind::malformedModel, what, where);
        return it->second;
    }

    // A nested block: its parameters and every value it defines are visible inside it only; values of the
    // blocks around it are read in place.
    PlannedBlock planBlock(const Block& block, const std::string& opType) {
        PlannedBlock planned;
        std::vector<std::string> names;
        std::vector<std::string>* outer = blockNames_;
        blockNames_ = &names;
        for (const auto& in : block.inputs) {
            const std::int32_t slot = newVar();
            bind(in.name, Ref{slot, false}, block.line);
            types_[in.name] = in.type;
            planned.inputs.push_back(slot);
            planned.inputTypes.push_back(in.type);
            planned.locals.push_back(slot);
        }
        for (const auto& op : block.operations) planOp(op, planned.nodes, planned.locals);
        for (const auto& name : block.outputs)
            planned.outputs.push_back(lookup(name, MLModelError::Context("model.mil", block.line, opType, name), "block output is not defined"));
        if (describeOnly_) {
            blockNames_ = outer;
            for (const auto& name : names) names_.erase(name);
            return planned;
        }
        fuseGatedUnits(planned.nodes, planned.outputs);
        fuseScaledSilus(planned.nodes, planned.outputs);
        fuseSoftmaxMaxima(planned.nodes, planned.outputs);
        fuseDepthwiseScaledSilus(planned.nodes, planned.outputs);
        foldTransposes(planned.nodes, planned.outputs);
        computeLiveness(planned.nodes, planned.locals, planned.outputs);
        blockNames_ = outer;
        for (const auto& name : names) names_.erase(name);
        return planned;
    }

    Ref addConst(Tensor t) {
        exe_.consts_.push_back(std::move(t));
        return Ref{static_cast<std::int32_t>(exe_.consts_.size() - 1), true};
    }

    const BlobFile& blobFile(const std::string& blobPath, int line) {
        auto it = blobs_.find(blobPath);
        if (it != blobs_.end()) return *it->second;
        const fs::path path = resolveBlobPath(folder_, blobPath, line);
        const std::string display = fs::path(blobPath.substr(std::string("@model_path/").size())).lexically_normal().string();
        std::error_code ec;
        if (!fs::is_regular_file(path, ec))
            throw MLModelError(Kind::malformedModel, "weight file is missing", MLModelError::Context(display, line));
        auto file = std::make_unique<BlobFile>(path, display);
        return *blobs_.emplace(blobPath, std::move(file)).first->second;
    }

    // A literal as a constant; a weight-file literal is only checked and read when its value is needed.
    Ref addLiteral(const Literal& lit, int line, const std::string& name = std::string()) {
        if (!lit.isBlob || lit.isComposite) return addConst(literalValue(lit, line));
        const Ref ref = addConst(Tensor{});
        pending_.emplace(ref.index, PendingBlob{&blobFile(lit.blobPath, line), lit, line, name, std::nullopt});
        return ref;
    }

    template <class F>
    static auto atLine(int line, F&& f) {
        try {
            return f();
        } catch (const MLModelError& e) {
            if (e.context().line != 0) throw;
            throw MLModelError(e.kind(), e.reason() + " (model.mil line " + std::to_string(line) + ")",
                               MLModelError::Context(e.context().file, 0));
        }
    }

    // The value of a constant: reads a pending weight-file literal, runs a deferred expansion.
    const Tensor& value(Ref ref) override {
        const auto index = ref.index;
        const auto pending = pending_.find(index);
        const auto deferred = deferred_.find(index);
        if (pending == pending_.end() && deferred == deferred_.end()) return exe_.consts_[static_cast<std::size_t>(index)];
        // Budget errors name this constant, then the value being planned again.
        const std::string& planning = MemoryBudget::currentLabel();
        if (pending != pending_.end()) {
            const PendingBlob p = pending->second;
            pending_.erase(pending);
            MemoryBudget::label(labels_.emplace_back(p.name));
            Tensor t = atLine(p.line, [&] { return p.file->read(p.literal.blobOffset, p.literal.type.dtype, p.literal.type.dims); });
            t.dtype = p.literal.type.dtype;
            exe_.consts_[static_cast<std::size_t>(index)] = std::move(t);
        } else {
            Node node = std::move(deferred->second);
            deferred_.erase(deferred);
            MemoryBudget::label(labels_.emplace_back(node.outputNames.at(0)));
            exe_.consts_[static_cast<std::size_t>(index)] = evaluate(node).at(0);
        }
        MemoryBudget::label(planning);
        return exe_.consts_[static_cast<std::size_t>(index)];
    }

    const StoredBlob* stored(Ref ref) override {
        auto it = pending_.find(ref.index);
        if (it == pending_.end()) return nullptr;
        PendingBlob& p = it->second;
        if (!p.stored)
            p.stored = atLine(p.line, [&] { return p.file->stored(p.literal.blobOffset, p.literal.type.dtype, p.literal.type.dims); });
        return &*p.stored;
    }

    const Node* producer(Ref ref) override {
        auto it = deferred_.find(ref.index);
        return it == deferred_.end() ? nullptr : &it->second;
    }

    Shape shape(Ref ref) override {
        if (auto it = pending_.find(ref.index); it != pending_.end()) return it->second.literal.type.dims;
        if (auto d = deferred_.find(ref.index); d != deferred_.end()) return d->second.outputTypes.at(0).dims;
        return exe_.consts_[static_cast<std::size_t>(ref.index)].shape;
    }

    // An lstm's settings when every input they come from is a constant, read now; else (or when they are wrong,
    // which its predictions report) null.
    std::shared_ptr<const LstmSettings> constantLstmSettings(const Node& node) {
        static constexpr std::string_view kSettings[] = {"direction", "output_sequence", "recurrent_activation",
                                                         "cell_activation", "activation", "clip"};
        for (const auto& a : node.args)
            if (std::find(std::begin(kSettings), std::end(kSettings), a.name) != std::end(kSettings))
                for (const auto& r : a.refs) {
                    if (!r.isConst) return nullptr;
                    value(r);
                }
        std::vector<Tensor> noVars, out(node.outputTypes.size());
        OpContext ctx(node, exe_.consts_, noVars, out, nullptr);
        try {
            return prepareLstmSettings(ctx);
        } catch (const MLModelError&) {
            return nullptr;
        }
    }

    // Runs a node whose inputs are all constants.
    std::vector<Tensor> evaluate(const Node& node) {
        for (const auto& a : node.args)
            for (const auto& r : a.refs) value(r);
        std::vector<Tensor> noVars;
        std::vector<Tensor> out(node.outputTypes.size());
        OpContext ctx(node, exe_.consts_, noVars, out, nullptr);
        node.kernel(ctx);
        finishOutputs(node, out);
        return out;
    }

    static bool anyIntegerProduct(const std::vector<Node>& nodes) {
        return std::any_of(nodes.begin(), nodes.end(), [](const Node& node) {
            return (node.packedWeight && node.packedWeight->int8Arithmetic()) ||
                   std::any_of(node.blocks.begin(), node.blocks.end(),
                               [](const PlannedBlock& b) { return anyIntegerProduct(b.nodes); });
        });
    }

    // Stacked lstm layers run a step a call (a decoder's): a layer whose input is the output of one before it (that
    // one's new h, its state at the next call) makes that layer's next recurrent products beside its own (see
    // lstmOp), so that a call of both runs one loop of products rather than two. The products are taken only by
    // a state equal bit for bit to the input they were made from.
    static void linkStackedLstms(std::vector<Node>& nodes) {
        const auto prepared = [](const Node& n) {
            return n.type == "lstm" && n.packedWeight && n.packedRecurrentWeight && n.stepMemo;
        };
        for (auto& node : nodes) {
            if (!prepared(node)) continue;
            const auto x = std::find_if(node.args.begin(), node.args.end(), [](const NodeArg& a) { return a.name == "x"; });
            if (x == node.args.end() || x->refs.size() != 1 || x->refs[0].isConst || !x->perm.empty()) continue;
            for (const auto& before : nodes) {
                if (&before == &node) break;
                if (prepared(before) && !before.outputs.empty() && before.outputs[0] == x->refs[0].index &&
                    before.packedRecurrentWeight->K == node.packedWeight->K) {
                    node.aheadMemo = before.stepMemo;
                    node.aheadWeight = before.packedRecurrentWeight;
                }
            }
        }
    }

    // An lstm step with integer products whose input is one row of a constant table chosen by a gather (a decoder's
    // token embedding) gets the input products of every row of the table, made now (TableProducts): its steps take
    // their token's products where the row lies, with no look-up and none made, from the first time a token comes.
    // A few-row integer product gives each row the bits it has alone, so the rows are multiplied kFewRows at a
    // time. Float weights are left to the step's own memo (their few-row products' rounding depends on how many
    // rows run together), and so are tables whose products would pass TableProducts::kMostBytes.
    void tabulateTableInputs(std::vector<Node>& nodes) {
        const auto arg = [](const Node& n, std::string_view name) -> const NodeArg* {
            for (const auto& a : n.args)
                if (a.name == name) return &a;
            return nullptr;
        };
        const auto constant = [&](const Node& n, std::string_view name) -> const Tensor* {
            const NodeArg* a = arg(n, name);
            if (!a || a->refs.size() != 1 || !a->refs[0].isConst || !a->perm.empty()) return nullptr;
            return &value(a->refs[0]);
        };
        for (auto& node : nodes) {
            const PackedWeight* wih = node.packedWeight.get();
            const PackedWeight* whh = node.packedRecurrentWeight.get();
            if (node.type != "lstm" || !wih || !whh || !wih->int8Arithmetic() || wih->N != 4 * whh->K || whh->N != wih->N ||
                !node.stepMemo || arg(node, "peephole"))
                continue;
            const NodeArg* x = arg(node, "x");
            if (!x || x->refs.size() != 1 || x->refs[0].isConst || !x->perm.empty()) continue;
            const auto gather = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) {
                return n.type == "gather" && !n.outputs.empty() && n.outputs[0] == x->refs[0].index;
            });
            if (gather == nodes.end() || gather->outputTypes.empty()) continue;
            const Tensor* table = constant(*gather, "x");
            const Tensor* axis = constant(*gather, "axis");
            const Tensor* batchDims = constant(*gather, "batch_dims");
            if (!table || !table->isFloat() || !table->data || table->rank() != 2 || table->shape[1] != wih->K ||
                (axis && (axis->count() != 1 || (axis->number(0) != 0 && axis->number(0) != -2))) ||
                (!axis && arg(*gather, "axis")) || (batchDims && batchDims->number(0) != 0) ||
                (!batchDims && arg(*gather, "batch_dims")))
                continue;
            // One row a step: the gather's result is a view of the table.
            const Shape& rowShape = gather->outputTypes[0].dims;
            if (std::any_of(rowShape.begin(), rowShape.end(), [](std::int64_t d) { return d < 0; }) ||
                elementCount(rowShape) != wih->K)
                continue;
            const std::int64_t rows = table->shape[0], G = wih->N;
            const Tensor* bias = constant(node, "bias");
            if ((!bias && arg(node, "bias")) || (bias && (!bias->isFloat() || bias->count() != G)) || rows <= 0 ||
                static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(G) * sizeof(float) > TableProducts::kMostBytes)
                continue;
            std::vector<float> products(static_cast<std::size_t>(rows * G));
            for (std::int64_t r = 0; r < rows; r += kFewRows)
                weightProduct(table->f() + r * wih->K, std::min(kFewRows, rows - r), *wih, bias ? bias->f() : nullptr,
                              products.data() + r * G);
            node.tableProducts = std::make_shared<const TableProducts>(table->data, table->f(), rows, wih->K, std::move(products));
        }
    }

    // A model whose weight products run in integers (its user took their rounding) takes its products of two values
    // with bf16 inputs (attention's, where the kernels take them: see matmulOp); a model of float weights, or one
    // loaded without integer arithmetic, keeps float arithmetic throughout.
    static void allowBf16ValueProducts(std::vector<Node>& nodes) {
        for (auto& node : nodes) {
            if (node.type == "matmul" && !node.packedWeight) node.bf16Values = true;
            for (auto& block : node.blocks) allowBf16ValueProducts(block.nodes);
        }
    }

    // Linear and matmul nodes (at any depth) with a constant weight get it in their kernel's form; every other
    // constant a node, a block or the function reads is made now, and the rest (read only by load-time work:
    // folded ops, tables copied into packed weights) let go. Weight-file literals nothing reads still have their
    // records checked.
    void prepareWeights() {
        std::vector<bool> used(exe_.consts_.size(), false);
        auto need = [&](Ref r) {
            if (!r.isConst) return;
            value(r);
            used[static_cast<std::size_t>(r.index)] = true;
        };
        PanelArena panels; // the reordered weights of the whole model, filled by all threads at once
        std::function<void(std::vector<Node>&)> walk = [&](std::vector<Node>& nodes) {
            for (auto& node : nodes) {
                const NodeArg* weight = packableWeightArg(node, *this);
                const NodeArg* recurrent = nullptr;
                if (weight) {
                    node.packedWeight = packNodeWeight(node, *this, int8Arithmetic_, &panels);
                    if (node.packedWeight && node.packedWeight->int8Arithmetic() && (node.type == "linear" || node.type == "matmul"))
                        node.rowMemo = std::make_shared<RowMemo>();
                } else if (const auto [ih, hh] = packableRecurrentArgs(node, *this); ih) {
                    // An lstm's two products, each step's a single row: both or neither prepared.
                    auto input = packNodeWeight(node, *this, int8Arithmetic_, &panels, ih);
                    auto hidden = input ? packNodeWeight(node, *this, int8Arithmetic_, &panels, hh) : nullptr;
                    if (input && hidden) {
                        node.packedWeight = std::move(input);
                        node.packedRecurrentWeight = std::move(hidden);
                        node.stepMemo = std::make_shared<StepMemo>();
                        node.lstmSettings = constantLstmSettings(node);
                        weight = ih;
                        recurrent = hh;
                    }
                }
                for (const auto& a : node.args)
                    if (!(node.packedWeight && (&a == weight || &a == recurrent)))
                        for (const auto& r : a.refs) need(r);
                for (auto& block : node.blocks) {
                    walk(block.nodes);
                    for (const auto& r : block.outputs) need(r);
                }
            }
        };
        walk(exe_.nodes_);
        if (anyIntegerProduct(exe_.nodes_)) allowBf16ValueProducts(exe_.nodes_);
        panels.fill();
        mapInPlaceWeights();
        for (const auto& o : exe_.outputs_) need(o.ref);
        for (auto& [index, p] : pending_) stored(Ref{index, true});
        for (std::size_t i = 0; i < used.size(); ++i)
            if (!used[i]) exe_.consts_[i] = Tensor{};
    }

    // The weights products read in place from the mapped weight files, mapped in now by all threads at once, 2 MiB
    // a piece (one page table each): the first prediction would otherwise fault them in page by page, several
    // threads of a product in the same page table. Each page is also read once, as a hypervisor that maps guest
    // pages lazily charges the first read of a page even when its entry is made.
    void mapInPlaceWeights() {
        std::vector<std::pair<const std::uint8_t*, std::size_t>> pieces;
        const auto add = [&](const std::shared_ptr<const PackedWeight>& w) {
            if (!w || !w->mapped || w->int8Arithmetic() || !w->data) return;
            const std::size_t size = static_cast<std::size_t>(w->N * w->rowBytes);
            for (std::size_t at = 0; at < size; at += PanelArena::kBlock)
                pieces.emplace_back(w->data + at, std::min(PanelArena::kBlock, size - at));
        };
        std::function<void(const std::vector<Node>&)> walk = [&](const std::vector<Node>& nodes) {
            for (const auto& node : nodes) {
                add(node.packedWeight);
                add(node.packedRecurrentWeight);
                for (const auto& block : node.blocks) walk(block.nodes);
            }
        };
        walk(exe_.nodes_);
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        parallelForEach(static_cast<std::int64_t>(pieces.size()), pieces.size() > 1, [&](std::int64_t i) {
            const auto [data, size] = pieces[static_cast<std::size_t>(i)];
            const auto begin = reinterpret_cast<std::uintptr_t>(data) / page * page;
            const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
            std::uint8_t sum = 0;
            for (auto p = begin; p < end; p += page)
                sum ^= *reinterpret_cast<const volatile std::uint8_t*>(std::max(p, reinterpret_cast<std::uintptr_t>(data)));
            static_cast<void>(sum);
        });
    }

    Tensor literalValue(const Literal& lit, int line) {
        if (lit.isComposite)
            throw MLModelError(Kind::unsupportedOperation, "composite literal as an operation input", MLModelError::Context("model.mil", line));
        if (!lit.isBlob) return lit.value;
        const BlobFile& file = blobFile(lit.blobPath, line);
        try {
            return file.read(lit.blobOffset, lit.type.dtype, lit.type.dims);
        } catch (const MLModelError& e) {
            if (e.context().line != 0) throw;
            throw MLModelError(e.kind(), e.reason() + " (model.mil line " + std::to_string(line) + ")",
                               MLModelError::Context(e.context().file, 0));
        }
    }

    void planOp(const Operation& op, std::vector<Node>& into, std::vector<std::int32_t>& defined) {
        const MLModelError::Context where("model.mil", op.line, op.type);
        if (!op.outputs.empty()) MemoryBudget::label(op.outputs.front().name);
        if (op.type == "const") {
            const Literal* val = nullptr;
            for (const auto& [k, v] : op.attributes)
                if (k == "val") val = &v;
            if (!val || op.outputs.size() != 1)
                throw MLModelError(Kind::malformedModel, "const needs one result and a val attribute", where);
            if (val->isBlob) {
                bind(op.outputs[0].name, addLiteral(*val, op.line, op.outputs[0].name), op.line);
            } else {
                Tensor t = literalValue(*val, op.line);
                t.dtype = val->type.dtype;
                bind(op.outputs[0].name, addConst(std::move(t)), op.line);
            }
            types_[op.outputs[0].name] = op.outputs[0].type;
            return;
        }
        const Kernel kernel = findKernel(op.type);
        if (!kernel)
            throw MLModelError(Kind::unsupportedOperation,
                               isImageModelOp(op.type) ? "unsupported operation (used by image classifiers and detectors only)"
                                                       : "unknown operation",
                               where);

        Node node;
        node.type = op.type;
        node.line = op.line;
        node.kernel = kernel;
        bool allConst = !isStatefulOp(op.type) && op.blocks.empty();
        for (const auto& arg : op.inputs) {
            NodeArg a{arg.name, {}, arg.isList, {}};
            for (const auto& b : arg.values) {
                if (b.isLiteral()) {
                    a.refs.push_back(addLiteral(b.literal, op.line));
                } else {
                    auto it = names_.find(b.name);
                    if (it == names_.end())
                        throw MLModelError(Kind::malformedModel, "input '" + arg.name + "' uses undefined variable",
                                           MLModelError::Context("model.mil", op.line, op.type, b.name));
                    a.refs.push_back(it->second);
                    allConst &= it->second.isConst;
                }
            }
            node.args.push_back(std::move(a));
        }
        for (const auto& [k, v] : op.attributes) {
            if (k == "name" || v.isComposite) continue;
            node.args.push_back(NodeArg{k, {addLiteral(v, op.line)}, false, {}});
        }
        std::sort(node.args.begin(), node.args.end(), [](const NodeArg& a, const NodeArg& b) { return a.name < b.name; });
        for (const auto& block : op.blocks) node.blocks.push_back(planBlock(block, op.type));
        for (const auto& o : op.outputs) {
            node.outputTypes.push_back(o.type);
            node.outputNames.push_back(o.name);
            types_[o.name] = o.type;
        }
        if (allConst && describeOnly_) {
            // Described, not run: its results are left unmade.
            for (const auto& name : node.outputNames) bind(name, addConst(Tensor{}), op.line);
            return;
        }
        if (allConst && isWeightExpansion(op.type) && node.outputTypes.size() == 1) {
            // Run when its value is needed: a kernel may read the compressed form instead.
            const Ref ref = addConst(Tensor{});
            bind(node.outputNames[0], ref, op.line);
            deferred_.emplace(ref.index, std::move(node));
            return;
        }
        if (allConst) {
            // Evaluate now; the results become constants.
            std::vector<Tensor> out = evaluate(node);
            for (std::size_t i = 0; i < out.size(); ++i) bind(node.outputNames[i], addConst(std::move(out[i])), op.line);
            return;
        }
        for (const auto& name : node.outputNames) {
            const std::int32_t slot = newVar();
            node.outputs.push_back(slot);
            defined.push_back(slot);
            bind(name, Ref{slot, false}, op.line);
        }
        if (node.type == "slice_by_index" && !describeOnly_) node.slicePlan = constantSlice(node, op);
        into.push_back(std::move(node));
    }

    // A slice_by_index's view when its x has dimensions known at load and its other inputs are constants, worked out
    // now; else (or when they are wrong, which its predictions report) null.
    std::shared_ptr<const SlicePlan> constantSlice(const Node& node, const Operation& op) {
        const ValueType* x = nullptr;
        for (const auto& arg : op.inputs)
            if (arg.name == "x" && arg.values.size() == 1 && !arg.values[0].isLiteral()) x = &types_[arg.values[0].name];
        if (!x || !isStaticTensor(*x)) return nullptr;
        for (const auto& a : node.args)
            for (const auto& r : a.refs) {
                if (a.name == "x") continue;
                if (!r.isConst) return nullptr;
                value(r);
            }
        std::vector<Tensor> noVars, out(node.outputTypes.size());
        OpContext ctx(node, exe_.consts_, noVars, out, nullptr);
        try {
            return prepareSlice(ctx, x->dims);
        } catch (const MLModelError&) {
            return nullptr;
        }
    }

    // The axis order of a transpose node whose input is a variable, normalised; empty when it is not one.
    std::vector<std::int64_t> transposeOrder(const Node& node) {
        if (node.type != "transpose" || node.outputs.size() != 1) return {};
        const NodeArg* x = nullptr;
        const NodeArg* perm = nullptr;
        for (const auto& a : node.args) {
            if (a.name == "x") x = &a;
            if (a.name == "perm") perm = &a;
        }
        if (!x || !perm || x->refs.size() != 1 || x->refs[0].isConst || !x->perm.empty() || perm->refs.size() != 1 ||
            !perm->refs[0].isConst)
            return {};
        const Tensor& p = value(perm->refs[0]);
        if (isString(p.dtype) || p.rank() != 1) return {};
        std::vector<std::int64_t> order = p.toInts();
        const auto r = static_cast<std::int64_t>(order.size());
        std::vector<bool> seen(order.size(), false);
        for (auto& a : order) {
            if (a < -r || a >= r) return {};
            if (a < 0) a += r;
            if (seen[static_cast<std::size_t>(a)]) return {};
            seen[static_cast<std::size_t>(a)] = true;
        }
        return order;
    }

    static const NodeArg* argOf(const Node& node, std::string_view name) {
        for (const auto& a : node.args)
            if (a.name == name) return &a;
        return nullptr;
    }

    // A 1-D convolution with a constant kernel of width 1 (a pointwise one) reads and writes time-major values.
    bool isPointwiseConv(const Node& node, const std::vector<std::int64_t>& order) {
        const NodeArg* w = argOf(node, "weight");
        if (node.type != "conv" || order != std::vector<std::int64_t>{0, 2, 1} || !w || w->refs.size() != 1 || !w->refs[0].isConst)
            return false;
        const Shape s = shape(w->refs[0]);
        return s.size() == 3 && s[2] == 1;
    }

    // A 1-D depthwise convolution (one channel a group) with a constant kernel.
    bool isDepthwiseConv1d(const Node& node) {
        const NodeArg* w = argOf(node, "weight");
        const NodeArg* groups = argOf(node, "groups");
        if (node.type != "conv" || !w || w->refs.size() != 1 || !w->refs[0].isConst || !groups || groups->refs.size() != 1 ||
            !groups->refs[0].isConst)
            return false;
        const Shape s = shape(w->refs[0]);
        const Tensor& g = value(groups->refs[0]);
        return s.size() == 3 && s[1] == 1 && !isString(g.dtype) && g.count() == 1 && g.toInts()[0] == s[0];
    }

    // Such a convolution reads and writes time-major values: a vector of channels per step.
    bool isDepthwiseTimeConv(const Node& node, const std::vector<std::int64_t>& order) {
        return order == std::vector<std::int64_t>{0, 2, 1} && isDepthwiseConv1d(node);
    }

    // Attention reads its inputs, and writes its result, by rows of the last axis at any stride.
    static bool isAttention(const Node& node, const std::vector<std::int64_t>& order) {
        return node.type == "scaled_dot_product_attention" && order.size() >= 3 &&
               order.back() == static_cast<std::int64_t>(order.size() - 1);
    }

    // Whether `node` reads input `arg` through `order` in place: a pointwise convolution its time-major input,
    // attention its inputs, a product of two values (no prepared weight: y a variable, or a constant not made into
    // one, such as an attention's position term of a batch of heads) an operand in any order that keeps one of its
    // last two axes last (rows of one stride, read transposed or not).
    bool readsThrough(const Node& node, const NodeArg& arg, const std::vector<std::int64_t>& order) {
        const std::size_t r = order.size();
        if (arg.refs.size() != 1 || !arg.perm.empty()) return false;
        if (arg.name == "x" && (isPointwiseConv(node, order) || isDepthwiseTimeConv(node, order))) return true;
        if (isAttention(node, order)) return arg.name == "query" || arg.name == "key" || arg.name == "value";
        if (node.type != "matmul" || (arg.name != "x" && arg.name != "y") || r < 2) return false;
        const NodeArg* y = argOf(node, "y");
        if (!y || y->refs.empty() || (y->refs[0].isConst && packableWeightArg(node, *this))) return false;
        const auto last = static_cast<std::int64_t>(r - 1);
        return order[r - 1] == last || order[r - 2] == last;
    }

    // Whether `node` writes its result through `order`: a pointwise or depthwise convolution time-major, attention
    // or a product of two variables in any order that keeps the result's last axis last.
    bool writesThrough(const Node& node, const std::vector<std::int64_t>& order) {
        const std::size_t r = order.size();
        if (node.outputs.size() != 1 || !node.outputPerm.empty() || node.outputTypes[0].dims.size() != r) return false;
        if (isPointwiseConv(node, order) || isDepthwiseTimeConv(node, order) || isAttention(node, order)) return true;
        const NodeArg* y = argOf(node, "y");
        if (node.type != "matmul" || r < 3 || !y || y->refs.empty() || y->refs[0].isConst) return false;
        return order[r - 1] == static_cast<std::int64_t>(r - 1);
    }

    // The axis a slice_by_index node cuts of a value of shape `dims` and the range [from, to) it keeps of it, when
    // it keeps every other axis whole, with steps of 1 and no axis squeezed; none otherwise.
    std::optional<std::tuple<std::size_t, std::int64_t, std::int64_t>> sliceRange(const Node& node, const Shape& dims) {
        const auto ints = [&](std::string_view name) -> std::optional<std::vector<std::int64_t>> {
            const NodeArg* a = argOf(node, name);
            if (!a) return std::vector<std::int64_t>{};
            if (a->refs.size() != 1 || !a->refs[0].isConst) return std::nullopt;
            const Tensor& t = value(a->refs[0]);
            if (isString(t.dtype) || t.rank() > 1) return std::nullopt;
            return t.toInts();
        };
        const auto begin = ints("begin"), end = ints("end"), stride = ints("stride"), beginMask = ints("begin_mask"),
                   endMask = ints("end_mask"), squeezeMask = ints("squeeze_mask");
        const std::size_t r = dims.size();
        const auto fits = [r](const std::optional<std::vector<std::int64_t>>& v, bool optional) {
            return v && (v->size() == r || (optional && v->empty()));
        };
        if (!fits(begin, false) || !fits(end, false) || !fits(stride, true) || !fits(beginMask, true) ||
            !fits(endMask, true) || !fits(squeezeMask, true))
            return std::nullopt;
        std::optional<std::tuple<std::size_t, std::int64_t, std::int64_t>> cut;
        for (std::size_t d = 0; d < r; ++d) {
            const std::int64_t D = dims[d];
            if ((!stride->empty() && (*stride)[d] != 1) || (!squeezeMask->empty() && (*squeezeMask)[d] != 0)) return std::nullopt;
            std::int64_t b = (*begin)[d], e = (*end)[d];
            b = !beginMask->empty() && (*beginMask)[d] ? 0 : b < 0 ? std::max<std::int64_t>(b + D, 0) : std::min(b, D);
            e = !endMask->empty() && (*endMask)[d] ? D : e < 0 ? std::max<std::int64_t>(e + D, 0) : std::min(e, D);
            if (b == 0 && e == D) continue;
            if (cut || e <= b) return std::nullopt;
            cut = std::tuple{d, b, e};
        }
        return cut;
    }

    // Where each variable of a level is made (node, result index) and how many times it is read there, a result
    // of the level counting as a read: what the fusions below need to know that only their chain reads a value.
    struct Readers {
        std::unordered_map<std::int32_t, int> reads;
        std::unordered_map<std::int32_t, std::pair<std::size_t, std::size_t>> producer;
        Readers(const std::vector<Node>& nodes, const std::vector<Ref>& results) {
            for (std::size_t n = 0; n < nodes.size(); ++n) {
                forEachUse(nodes[n], [&](std::int32_t slot) { ++reads[slot]; });
                for (std::size_t i = 0; i < nodes[n].outputs.size(); ++i) producer[nodes[n].outputs[i]] = {n, i};
            }
            for (const auto& r : results)
                if (!r.isConst) ++reads[r.index];
        }
        // Whether a node of the level made `slot` and only one op reads it.
        bool soleReader(std::int32_t slot) {
            const auto it = reads.find(slot);
            return it != reads.end() && it->second == 1 && producer.count(slot);
        }
        // The node after `from` that reads `slot`, the only one that does.
        std::optional<std::size_t> readerAfter(const std::vector<Node>& nodes, std::int32_t slot, std::size_t from) {
            if (!soleReader(slot)) return std::nullopt;
            for (std::size_t n = from + 1; n < nodes.size(); ++n) {
                bool reads = false;
                forEachUse(nodes[n], [&](std::int32_t s) { reads = reads || s == slot; });
                if (reads) return n;
            }
            return std::nullopt;
        }
    };

    // The one variable input "x" of a node, read as stored.
    static std::optional<std::int32_t> onlyInput(const Node& node) {
        const NodeArg* x = argOf(node, "x");
        if (!x || x->refs.size() != 1 || x->refs[0].isConst || !x->perm.empty() || !node.blocks.empty()) return std::nullopt;
        return x->refs[0].index;
    }

    static bool isFp32Tensor(const ValueType& t) { return t.isTensor() && t.dtype == DType::fp32; }

    // A tensor of numbers whose every dimension is known when the model is loaded.
    static bool isStaticTensor(const ValueType& t) {
        return t.isTensor() && !isString(t.dtype) && std::none_of(t.dims.begin(), t.dims.end(), [](std::int64_t d) { return d < 0; });
    }

    // An fp32 tensor whose every dimension is known when the model is loaded.
    static bool isStaticFp32Tensor(const ValueType& t) { return isFp32Tensor(t) && isStaticTensor(t); }

    // Drops the nodes marked removed, keeping the others in order.
    static void dropRemoved(std::vector<Node>& nodes, const std::vector<bool>& removed) {
        std::size_t kept = 0;
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            if (removed[n]) continue;
            if (kept != n) nodes[kept] = std::move(nodes[n]);
            ++kept;
        }
        nodes.resize(kept);
    }

    // mul(value, sigmoid(gate)) where value and gate are the two halves of one fp32 variable along an axis (two
    // slice_by_index or one split), and nothing else reads the halves or the sigmoids, becomes one node that
    // reads the variable once (gatedUnitOp) in place of four that copy the halves and pass over them twice.
    void fuseGatedUnits(std::vector<Node>& nodes, const std::vector<Ref>& results) {
        Readers readers(nodes, results);
        auto& producer = readers.producer;
        const auto fp32 = isFp32Tensor;
        const auto soleReader = [&](std::int32_t slot) { return readers.soleReader(slot); };
        // Of a half of a variable: the variable, the axis, and whether it is the first half.
        struct Half {
            std::int32_t source;
            std::size_t axis;
            bool first;
            std::size_t node;
        };
        const auto halfOf = [&](std::int32_t slot) -> std::optional<Half> {
            if (!soleReader(slot)) return std::nullopt;
            const auto [n, index] = producer[slot];
            const Node& node = nodes[n];
            const auto source = onlyInput(node);
            if (!source || !producer.count(*source)) return std::nullopt;
            const auto [sn, si] = producer[*source];
            const ValueType& type = nodes[sn].outputTypes[si];
            const Shape& dims = type.dims;
            if (!fp32(type) || std::any_of(dims.begin(), dims.end(), [](std::int64_t v) { return v < 0; }) ||
                !fp32(node.outputTypes[index]))
                return std::nullopt;
            if (node.type == "slice_by_index" && node.outputs.size() == 1) {
                const auto cut = sliceRange(node, dims);
                if (!cut) return std::nullopt;
                const auto [axis, from, to] = *cut;
                const std::int64_t D = dims[axis];
                if (D % 2 != 0 || to - from != D / 2) return std::nullopt;
                return Half{*source, axis, from == 0, n};
            }
            if (node.type == "split" && node.outputs.size() == 2) {
                const NodeArg* axisArg = argOf(node, "axis");
                if (!axisArg || axisArg->refs.size() != 1 || !axisArg->refs[0].isConst) return std::nullopt;
                const Tensor& a = value(axisArg->refs[0]);
                if (isString(a.dtype) || a.count() != 1) return std::nullopt;
                auto axis = a.toInts()[0];
                const auto rank = static_cast<std::int64_t>(dims.size());
                if (axis < -rank || axis >= rank) return std::nullopt;
                if (axis < 0) axis += rank;
                const std::int64_t D = dims[static_cast<std::size_t>(axis)];
                if (D % 2 != 0) return std::nullopt;
                if (const NodeArg* sizes = argOf(node, "split_sizes")) {
                    if (sizes->refs.size() != 1 || !sizes->refs[0].isConst) return std::nullopt;
                    const Tensor& t = value(sizes->refs[0]);
                    if (isString(t.dtype) || t.toInts() != std::vector<std::int64_t>{D / 2, D / 2}) return std::nullopt;
                } else if (const NodeArg* count = argOf(node, "num_splits")) {
                    if (count->refs.size() != 1 || !count->refs[0].isConst) return std::nullopt;
                    const Tensor& t = value(count->refs[0]);
                    if (isString(t.dtype) || t.count() != 1 || t.toInts()[0] != 2) return std::nullopt;
                }
                return Half{*source, static_cast<std::size_t>(axis), index == 0, n};
            }
            return std::nullopt;
        };
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            Node& mul = nodes[n];
            if (mul.type != "mul" || mul.outputs.size() != 1 || !fp32(mul.outputTypes[0]) || mul.args.size() != 2) continue;
            const NodeArg& x = mul.args[0];
            const NodeArg& y = mul.args[1];
            if (x.name != "x" || y.name != "y" || x.refs.size() != 1 || y.refs.size() != 1 || x.refs[0].isConst ||
                y.refs[0].isConst || !x.perm.empty() || !y.perm.empty() || x.refs[0].index == y.refs[0].index)
                continue;
            for (const bool sigmoidIsY : {true, false}) {
                const std::int32_t sigmoidSlot = (sigmoidIsY ? y : x).refs[0].index;
                const std::int32_t valueSlot = (sigmoidIsY ? x : y).refs[0].index;
                if (!soleReader(sigmoidSlot)) continue;
                const std::size_t sn = producer[sigmoidSlot].first;
                const Node& sigmoid = nodes[sn];
                const auto gateSlot = onlyInput(sigmoid);
                if (sigmoid.type != "sigmoid" || removed[sn] || sigmoid.outputs.size() != 1 || !fp32(sigmoid.outputTypes[0]) ||
                    !gateSlot)
                    continue;
                const auto gate = halfOf(*gateSlot);
                const auto values = halfOf(valueSlot);
                if (!gate || !values || gate->source != values->source || gate->axis != values->axis ||
                    gate->first == values->first || removed[gate->node] || removed[values->node])
                    continue;
                // One split gives both halves; two slices each give one.
                if ((gate->node == values->node) != (nodes[gate->node].type == "split")) continue;
                mul.type = "gated_unit";
                mul.kernel = gatedUnitOp;
                mul.args = {NodeArg{"axis", {addConst(Tensor::scalarInt(static_cast<std::int32_t>(gate->axis)))}, false, {}},
                            NodeArg{"gate", {addConst(Tensor::scalarInt(gate->first ? 0 : 1))}, false, {}},
                            NodeArg{"x", {Ref{gate->source, false}}, false, {}}};
                removed[sn] = removed[gate->node] = removed[values->node] = true;
                break;
            }
        }
        dropRemoved(nodes, removed);
    }

    // silu(add(mul(v, scale), shift)) with fp32 constants that are each one value or one per entry of one axis
    // of v (a batch norm's scale and shift), where only the chain reads the product and the sum, becomes one node
    // (scaledSiluOp) that makes each value in one pass: three passes over the values and two arrays fewer.
    void fuseScaledSilus(std::vector<Node>& nodes, const std::vector<Ref>& results) {
        Readers readers(nodes, results);
        // The constant and the variable of a two-operand op (x, y), the variable read as stored.
        const auto split = [&](const Node& node) -> std::optional<std::pair<Ref, std::int32_t>> {
            if (!plainOperands(node) || !isFp32Tensor(node.outputTypes[0])) return std::nullopt;
            const NodeArg& x = node.args[0];
            const NodeArg& y = node.args[1];
            if (x.refs[0].isConst == y.refs[0].isConst) return std::nullopt;
            const NodeArg& c = x.refs[0].isConst ? x : y;
            const NodeArg& v = x.refs[0].isConst ? y : x;
            return std::pair{c.refs[0], v.refs[0].index};
        };
        // The axis a constant runs along against values of shape `dims` (-1: one value), when it is one value or
        // one per entry of an axis; none otherwise.
        const auto alongAxis = [&](Ref c, const Shape& dims) -> std::optional<std::int64_t> {
            const Shape cs = shape(c);
            if (cs.size() > dims.size()) return std::nullopt;
            const Tensor& t = value(c);
            if (t.dtype != DType::fp32) return std::nullopt;
            std::optional<std::int64_t> axis = -1;
            for (std::size_t i = 0; i < cs.size(); ++i) {
                const std::size_t d = dims.size() - cs.size() + i;
                if (cs[i] == 1) continue;
                if (cs[i] != dims[d] || *axis >= 0) return std::nullopt;
                axis = static_cast<std::int64_t>(d);
            }
            return axis;
        };
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            Node& silu = nodes[n];
            const auto sumSlot = onlyInput(silu);
            if (silu.type != "silu" || silu.outputs.size() != 1 || !isFp32Tensor(silu.outputTypes[0]) || !sumSlot ||
                !readers.soleReader(*sumSlot))
                continue;
            const std::size_t an = readers.producer[*sumSlot].first;
            const auto add = split(nodes[an]);
            if (nodes[an].type != "add" || removed[an] || !add || !readers.soleReader(add->second)) continue;
            const std::size_t mn = readers.producer[add->second].first;
            const auto mul = split(nodes[mn]);
            if (nodes[mn].type != "mul" || removed[mn] || !mul || !readers.producer.count(mul->second)) continue;
            const auto [vn, vi] = readers.producer[mul->second];
            const ValueType& v = nodes[vn].outputTypes[vi];
            const Shape& dims = v.dims;
            if (!isStaticFp32Tensor(v) || dims.empty() ||
                nodes[mn].outputTypes[0].dims != dims || nodes[an].outputTypes[0].dims != dims || silu.outputTypes[0].dims != dims)
                continue;
            const auto scaleAxis = alongAxis(mul->first, dims), shiftAxis = alongAxis(add->first, dims);
            if (!scaleAxis || !shiftAxis || (*scaleAxis >= 0 && *shiftAxis >= 0 && *scaleAxis != *shiftAxis)) continue;
            const std::int64_t axis = std::max({*scaleAxis, *shiftAxis, std::int64_t{0}});
            silu.type = "scaled_silu";
            silu.kernel = scaledSiluOp;
            silu.args = {NodeArg{"axis", {addConst(Tensor::scalarInt(static_cast<std::int32_t>(axis)))}, false, {}},
                         NodeArg{"scale", {mul->first}, false, {}}, NodeArg{"shift", {add->first}, false, {}},
                         NodeArg{"x", {Ref{mul->second, false}}, false, {}}};
            removed[an] = removed[mn] = true;
        }
        dropRemoved(nodes, removed);
    }

    // reduce_max over the last axis of a softmax over the last axis of an fp32 value, where nothing else reads the
    // softmax (a transducer joint's best token's share), becomes one node (softmaxMaxOp) that finds each row's
    // largest share without writing the shares: one pass over the row and no array of them.
    void fuseSoftmaxMaxima(std::vector<Node>& nodes, const std::vector<Ref>& results) {
        Readers readers(nodes, results);
        // Whether the constant int argument `name` (absent: `absent`) names only the last of `rank` axes.
        const auto lastAxis = [&](const Node& node, const char* name, bool absent, std::int64_t rank) {
            const NodeArg* a = argOf(node, name);
            if (!a) return absent;
            if (a->refs.size() != 1 || !a->refs[0].isConst) return false;
            const Tensor& t = value(a->refs[0]);
            if (isString(t.dtype) || t.isFloat() || t.count() != 1) return false;
            const std::int64_t axis = t.toInts()[0];
            return axis == -1 || axis == rank - 1;
        };
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            Node& max = nodes[n];
            const auto sharesSlot = onlyInput(max);
            if (max.type != "reduce_max" || max.outputs.size() != 1 || !isFp32Tensor(max.outputTypes[0]) || !sharesSlot ||
                !readers.soleReader(*sharesSlot))
                continue;
            const std::size_t sn = readers.producer[*sharesSlot].first;
            const Node& softmax = nodes[sn];
            const auto xSlot = onlyInput(softmax);
            if (softmax.type != "softmax" || removed[sn] || softmax.outputs.size() != 1 || !xSlot) continue;
            const ValueType& shares = softmax.outputTypes[0]; // the shape of x
            const auto rank = static_cast<std::int64_t>(shares.dims.size());
            if (!isStaticFp32Tensor(shares) || rank == 0 || shares.dims.back() == 0 || !lastAxis(softmax, "axis", true, rank) ||
                !lastAxis(max, "axes", false, rank))
                continue;
            const NodeArg* keep = argOf(max, "keep_dims");
            if (keep && (keep->refs.size() != 1 || !keep->refs[0].isConst)) continue;
            std::vector<NodeArg> args;
            if (keep) args.push_back(*keep);
            args.push_back(NodeArg{"x", {Ref{*xSlot, false}}, false, {}});
            max.type = "softmax_max";
            max.kernel = softmaxMaxOp;
            max.args = std::move(args);
            removed[sn] = true;
        }
        dropRemoved(nodes, removed);
    }

    // A scaled silu (a batch norm's scale and shift and a silu, see fuseScaledSilus) over the channels of a 1-D
    // depthwise convolution's fp32 result, which nothing else reads, is done by the convolution as it makes each
    // step's values (Node::fusedSilu, its "scale" and "shift" inputs): the values are made and finished while in L1,
    // and one pass and one array fewer.
    void fuseDepthwiseScaledSilus(std::vector<Node>& nodes, const std::vector<Ref>& results) {
        Readers readers(nodes, results);
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            Node& silu = nodes[n];
            const auto convSlot = onlyInput(silu);
            if (silu.type != "scaled_silu" || !convSlot || !readers.soleReader(*convSlot)) continue;
            const auto [cn, ci] = readers.producer[*convSlot];
            Node& conv = nodes[cn];
            const NodeArg* axis = argOf(silu, "axis");
            const NodeArg* scale = argOf(silu, "scale");
            const NodeArg* shift = argOf(silu, "shift");
            if (removed[cn] || !isDepthwiseConv1d(conv) || conv.outputs.size() != 1 || conv.fusedSilu || !conv.outputPerm.empty() ||
                !isStaticFp32Tensor(conv.outputTypes[0]) || conv.outputTypes[0].dims.size() != 3 || !axis || !scale || !shift ||
                axis->refs.size() != 1 || scale->refs.size() != 1 || shift->refs.size() != 1 || !axis->refs[0].isConst ||
                !scale->refs[0].isConst || !shift->refs[0].isConst)
                continue;
            // The constants run along the channels (axis 1), or are one value each.
            const auto single = [&](const NodeArg* a) { return value(a->refs[0]).count() == 1; };
            if (!(single(scale) && single(shift)) && value(axis->refs[0]).toInts()[0] != 1) continue;
            conv.args.push_back(NodeArg{"scale", scale->refs, false, {}});
            conv.args.push_back(NodeArg{"shift", shift->refs, false, {}});
            std::sort(conv.args.begin(), conv.args.end(), [](const NodeArg& a, const NodeArg& b) { return a.name < b.name; });
            conv.fusedSilu = true;
            conv.outputs[0] = silu.outputs[0];
            conv.outputNames[0] = silu.outputNames[0];
            conv.outputTypes[0] = silu.outputTypes[0];
            removed[n] = true;
        }
        dropRemoved(nodes, removed);
    }

    // add(r, p) and add(r, mul(p, c)), where p is the result of a linear or matmul with a packed weight that only
    // the chain reads, c a scalar fp32 constant and r a value made before the product with p's shape, become the
    // product alone, which adds r + c · p as it writes its outputs (Node::residualFactor): the add's pass over the
    // values and its array are saved. Each product by c is rounded before the sum, as the mul rounds it.
    void fuseResiduals(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        Readers readers(nodes, keep);
        const auto readerOf = [&](std::int32_t slot, std::size_t from) { return readers.readerAfter(nodes, slot, from); };
        // The other operand of a two-operand op one of whose operands is `slot`.
        const auto otherOperand = [](const Node& node, std::int32_t slot) -> std::optional<Ref> {
            if (!plainOperands(node)) return std::nullopt;
            const Ref x = node.args[0].refs[0], y = node.args[1].refs[0];
            if (!x.isConst && x.index == slot && !(!y.isConst && y.index == slot)) return y;
            if (!y.isConst && y.index == slot && !(!x.isConst && x.index == slot)) return x;
            return std::nullopt;
        };
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            Node& product = nodes[n];
            if (!product.packedWeight || (product.type != "linear" && product.type != "matmul") ||
                product.outputs.size() != 1 || !product.outputPerm.empty() || !product.blocks.empty() ||
                !isStaticFp32Tensor(product.outputTypes[0]) || argOf(product, "residual"))
                continue;
            const Shape& dims = product.outputTypes[0].dims;
            std::int32_t summand = product.outputs[0];
            auto at = readerOf(summand, n);
            if (!at || removed[*at]) continue;
            std::optional<std::size_t> mul;
            float factor = 1.0f;
            if (nodes[*at].type == "mul") {
                const auto c = otherOperand(nodes[*at], summand);
                if (!c || !c->isConst || !shape(*c).empty() || nodes[*at].outputTypes[0].dims != dims) continue;
                const Tensor& t = value(*c);
                if (t.dtype != DType::fp32 || !t.shape.empty()) continue;
                factor = t.f()[0];
                mul = at;
                summand = nodes[*at].outputs[0];
                at = readerOf(summand, *at);
                if (!at || removed[*at]) continue;
            }
            Node& add = nodes[*at];
            const auto r = add.type == "add" ? otherOperand(add, summand) : std::nullopt;
            if (!r || r->isConst || !isStaticFp32Tensor(add.outputTypes[0]) || add.outputTypes[0].dims != dims) continue;
            const auto made = readers.producer.find(r->index);
            if (made == readers.producer.end() || made->second.first >= n ||
                nodes[made->second.first].outputTypes[made->second.second].dims != dims ||
                !isFp32Tensor(nodes[made->second.first].outputTypes[made->second.second]))
                continue;
            product.args.push_back(NodeArg{"residual", {*r}, false, {}});
            std::sort(product.args.begin(), product.args.end(), [](const NodeArg& a, const NodeArg& b) { return a.name < b.name; });
            product.residualFactor = factor;
            product.outputs[0] = add.outputs[0];
            product.outputNames[0] = add.outputNames[0];
            product.outputTypes[0] = add.outputTypes[0];
            readers.producer[add.outputs[0]] = {n, 0};
            removed[*at] = true;
            if (mul) removed[*mul] = true;
        }
        dropRemoved(nodes, removed);
    }

    // linear(act(linear(x))), act relu or silu, where both linears have weights prepared for integer products over
    // panels, only the activation reads the first result and only the second linear its own (as its x): one node
    // (feedForwardOp) that runs many rows a block at a time, so that the hidden rows (a conformer's 4,096 a row,
    // 12 MiB for 750 rows) go from the first product through their quantisation into the second while in cache,
    // never written whole. The second linear's residual (fuseResiduals) comes along. A result of known shape with
    // few rows keeps the ops: they run over the panels of few rows, where nothing is gained.
    void fuseFeedForwards(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        Readers readers(nodes, keep);
        const auto integerLinear = [](const Node& node) {
            const PackedWeight* w = node.packedWeight.get();
            return node.type == "linear" && w && w->int8Arithmetic() && w->int8Matmul && w->int8Matmul->panels() && w->K > 0 &&
                   w->N > 0 && node.outputs.size() == 1 && node.outputPerm.empty() && node.blocks.empty() &&
                   isFp32Tensor(node.outputTypes[0]);
        };
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            const Node& first = nodes[n];
            const auto x = onlyInput(first);
            if (removed[n] || !integerLinear(first) || !x || argOf(first, "residual")) continue;
            const Shape& hiddenDims = first.outputTypes[0].dims;
            if (std::none_of(hiddenDims.begin(), hiddenDims.end(), [](std::int64_t d) { return d < 0; })) {
                std::int64_t rows = 1;
                for (std::size_t i = 0; i + 1 < hiddenDims.size(); ++i) rows *= hiddenDims[i];
                if (rows <= kFewRows) continue;
            }
            const auto actAt = readers.readerAfter(nodes, first.outputs[0], n);
            if (!actAt || removed[*actAt]) continue;
            const Node& act = nodes[*actAt];
            if ((act.type != "relu" && act.type != "silu") || act.args.size() != 1 || onlyInput(act) != first.outputs[0] ||
                act.outputs.size() != 1 || !isFp32Tensor(act.outputTypes[0]))
                continue;
            const auto secondAt = readers.readerAfter(nodes, act.outputs[0], *actAt);
            if (!secondAt || removed[*secondAt]) continue;
            Node& second = nodes[*secondAt];
            if (!integerLinear(second) || onlyInput(second) != act.outputs[0] || second.packedWeight->K != first.packedWeight->N)
                continue;
            std::vector<NodeArg> args;
            for (const NodeArg& a : second.args)
                if (a.name == "bias" || a.name == "residual") args.push_back(a);
            for (const NodeArg& a : first.args)
                if (a.name == "x" || a.name == "bias") {
                    args.push_back(a);
                    if (a.name == "bias") args.back().name = "hidden_bias";
                }
            std::sort(args.begin(), args.end(), [](const NodeArg& l, const NodeArg& r) { return l.name < r.name; });
            second.type = "feed_forward";
            second.kernel = feedForwardOp;
            second.args = std::move(args);
            second.packedSecondWeight = second.packedWeight;
            second.packedWeight = first.packedWeight;
            second.hiddenSilu = act.type == "silu";
            second.rowMemo.reset();
            removed[n] = removed[*actAt] = true;
        }
        dropRemoved(nodes, removed);
    }

    // A layer_norm over the last axis of many rows (more than the few-row products take) whose result only
    // linears and feed-forward nodes read, each as its x and each over the panels of integer products as deep,
    // makes its result as their quantised input rows (Node::codesDepth): each row is normalised in cache and
    // quantised as the products would quantise it, and neither the rows nor their quantisation are written or
    // read again in between (the products take the codes as they are; any that would quantise the rows otherwise
    // has their values made again).
    void quantizeNorms(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        std::unordered_map<std::int32_t, std::vector<std::size_t>> readers;
        for (std::size_t n = 0; n < nodes.size(); ++n)
            forEachUse(nodes[n], [&](std::int32_t slot) { readers[slot].push_back(n); });
        for (const auto& r : keep)
            if (!r.isConst) readers[r.index].push_back(nodes.size()); // read past the nodes
        for (Node& norm : nodes) {
            if (norm.type != "layer_norm" || norm.outputs.size() != 1 || !norm.blocks.empty() || !norm.outputPerm.empty() ||
                !isStaticFp32Tensor(norm.outputTypes[0]) || norm.outputTypes[0].dims.empty() || !onlyInput(norm))
                continue;
            const Shape& dims = norm.outputTypes[0].dims;
            const std::int64_t K = dims.back();
            std::int64_t rows = 1;
            for (std::size_t i = 0; i + 1 < dims.size(); ++i) rows *= dims[i];
            const NodeArg* axes = argOf(norm, "axes");
            if (rows <= kFewRows || K <= 0 || !axes || axes->refs.size() != 1 || !axes->refs[0].isConst) continue;
            const Tensor& axis = value(axes->refs[0]);
            if (axis.count() != 1 || isString(axis.dtype)) continue;
            const auto last = static_cast<std::int64_t>(axis.number(0));
            if (last != -1 && last != static_cast<std::int64_t>(dims.size()) - 1) continue;
            const auto it = readers.find(norm.outputs[0]);
            if (it == readers.end()) continue;
            std::int64_t depth = 0;
            bool products = true;
            for (const std::size_t r : it->second) {
                const Node* reader = r < nodes.size() ? &nodes[r] : nullptr;
                const PackedWeight* w = reader ? reader->packedWeight.get() : nullptr;
                int uses = 0;
                if (reader) forEachUse(*reader, [&](std::int32_t slot) { uses += slot == norm.outputs[0]; });
                products = products && reader && (reader->type == "linear" || reader->type == "feed_forward") &&
                           onlyInput(*reader) == norm.outputs[0] && uses == 1 && w && w->int8Arithmetic() && w->int8Matmul &&
                           w->int8Matmul->panels() && w->K == K && (depth == 0 || depth == w->int8Matmul->panelDepth());
                if (products) depth = w->int8Matmul->panelDepth();
            }
            if (products && depth >= K) norm.codesDepth = depth;
        }
    }

    // Linears over integer weights prepared over panels whose inputs are all made before the first of them (a
    // conformer layer's queries, keys and values) become one node in the first one's place (linearGroupOp, the
    // linears kept in Node::joined): the products they run over the panels are handed to the threads as one loop,
    // with one wait for its end, instead of a loop each. Only linears whose rows the loop takes: a known few (more
    // than one: a single row goes through its node's memo of it), or many read from a concat (a context cached from
    // the steps before and a step's new rows), of which the node's memo leaves only the new ones to multiply.
    void joinReadyProducts(std::vector<Node>& nodes) {
        constexpr std::size_t kLookAhead = 64, kMostJoined = 4;
        std::unordered_map<std::int32_t, std::size_t> madeAt;
        for (std::size_t n = 0; n < nodes.size(); ++n)
            for (const std::int32_t slot : nodes[n].outputs) madeAt[slot] = n;
        const auto joinable = [&](const Node& node) {
            const PackedWeight* w = node.packedWeight.get();
            const auto x = onlyInput(node);
            if (node.type != "linear" || !w || !w->int8Arithmetic() || !w->int8Matmul || !w->int8Matmul->panels() || w->K <= 0 ||
                w->N <= 0 || !x || node.outputs.size() != 1 || !node.outputPerm.empty() || !isStaticFp32Tensor(node.outputTypes[0]) ||
                node.outputTypes[0].dims.empty())
                return false;
            const Shape& dims = node.outputTypes[0].dims;
            std::int64_t rows = 1;
            for (std::size_t i = 0; i + 1 < dims.size(); ++i) rows *= dims[i];
            if (rows > 1 && rows <= kFewRows) return true;
            const auto at = madeAt.find(*x);
            return rows > kFewRows && node.rowMemo && at != madeAt.end() && nodes[at->second].type == "concat";
        };
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            if (removed[n] || !joinable(nodes[n])) continue;
            std::vector<std::size_t> members{n};
            for (std::size_t m = n + 1; m < nodes.size() && m <= n + kLookAhead && members.size() < kMostJoined; ++m) {
                if (removed[m] || !joinable(nodes[m])) continue;
                bool ready = true;
                forEachUse(nodes[m], [&](std::int32_t slot) {
                    const auto at = madeAt.find(slot);
                    ready = ready && (at == madeAt.end() || at->second < n);
                });
                if (ready) members.push_back(m);
            }
            if (members.size() < 2) continue;
            Node group;
            group.type = "linear_group";
            group.line = nodes[n].line;
            group.kernel = linearGroupOp;
            for (std::size_t i = 0; i < members.size(); ++i) {
                Node& member = nodes[members[i]];
                for (NodeArg a : member.args) {
                    a.name = std::to_string(i) + "." + a.name;
                    group.args.push_back(std::move(a));
                }
                group.outputs.insert(group.outputs.end(), member.outputs.begin(), member.outputs.end());
                group.outputTypes.insert(group.outputTypes.end(), member.outputTypes.begin(), member.outputTypes.end());
                group.outputNames.insert(group.outputNames.end(), member.outputNames.begin(), member.outputNames.end());
                for (const std::int32_t slot : member.outputs) madeAt[slot] = n;
                if (i > 0) removed[members[i]] = true;
                group.joined.push_back(std::move(member));
            }
            std::sort(group.args.begin(), group.args.end(), [](const NodeArg& a, const NodeArg& b) { return a.name < b.name; });
            nodes[n] = std::move(group);
        }
        dropRemoved(nodes, removed);
    }

    // The input of a reshape to dimensions known at load whose "shape" is one constant (the reshapes the two folds
    // below may take); nothing for any other node.
    static std::optional<std::int32_t> constantReshapeInput(const Node& reshape) {
        if (reshape.type != "reshape" || reshape.outputs.size() != 1 || !isStaticTensor(reshape.outputTypes[0])) return std::nullopt;
        const NodeArg* shape = argOf(reshape, "shape");
        if (!shape || shape->refs.size() != 1 || !shape->refs[0].isConst) return std::nullopt;
        return onlyInput(reshape);
    }

    // Whether such a reshape leaves a value of type `from` as it is but for its dimensions: `from` known at load, of
    // the same type and as many elements, and the constant "shape" naming the dimensions as they are (no 0 or -1).
    bool storesUnchanged(const Node& reshape, const ValueType& from) {
        const ValueType& wanted = reshape.outputTypes[0];
        if (!isStaticTensor(from) || from.dtype != wanted.dtype || elementCount(from.dims) != elementCount(wanted.dims)) return false;
        const Tensor& requested = value(argOf(reshape, "shape")->refs[0]);
        return !isString(requested.dtype) && requested.toInts() == wanted.dims;
    }

    // A reshape of a value only it reads, to the dimensions it declares, is done by the node that makes the value:
    // that node stores its result in the reshape's slot with the reshape's dimensions, once checked against its own
    // declared type, and the reshape goes. Only where both shapes are known at load, hold as many elements of the
    // same type, and the reshape's constant "shape" names its dimensions as they are (no 0 or -1 to resolve).
    void foldReshapes(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        Readers readers(nodes, keep);
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            const Node& reshape = nodes[n];
            const auto slot = constantReshapeInput(reshape);
            if (!slot || !readers.soleReader(*slot)) continue;
            // Not a structured binding: clang 16 cannot capture one in a lambda under OpenMP.
            const auto producedBy = readers.producer[*slot];
            const std::size_t p = producedBy.first, i = producedBy.second;
            if (p >= n || removed[p]) continue;
            Node& producer = nodes[p];
            if (!storesUnchanged(reshape, producer.outputTypes[i])) continue;
            producer.outputs[i] = reshape.outputs[0];
            removed[n] = true;
            std::erase_if(producer.storedShapes, [&](const auto& s) { return s.first == i; });
            producer.storedShapes.emplace_back(i, reshape.outputTypes[0].dims);
            readers.producer[reshape.outputs[0]] = {p, i};
        }
        dropRemoved(nodes, removed);
    }

    // A reshape of a function input that only it reads, as foldReshapes takes them: no node of its own; the input is
    // bound to the reshape's slot with the reshape's dimensions (Param::boundShape).
    void foldInputReshapes(std::vector<Node>& nodes, const std::vector<Ref>& keep, std::vector<std::int32_t>& defined) {
        Readers readers(nodes, keep);
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            const Node& reshape = nodes[n];
            const auto slot = constantReshapeInput(reshape);
            if (!slot) continue;
            const auto reads = readers.reads.find(*slot);
            if (reads == readers.reads.end() || reads->second != 1) continue;
            const auto param = std::find_if(exe_.params_.begin(), exe_.params_.end(),
                                            [&](const Executable::Param& p) { return p.slot == *slot && !p.isState; });
            if (param == exe_.params_.end() || !storesUnchanged(reshape, param->type)) continue;
            std::replace(defined.begin(), defined.end(), param->slot, reshape.outputs[0]);
            param->slot = reshape.outputs[0];
            param->boundShape = reshape.outputTypes[0].dims;
            removed[n] = true;
        }
        dropRemoved(nodes, removed);
    }

    // A conv's "groups": 1 where it has none, nothing where it is not one constant integer.
    std::optional<std::int64_t> constGroups(const Node& node) {
        const NodeArg* a = argOf(node, "groups");
        if (!a) return 1;
        if (a->refs.size() != 1 || !a->refs[0].isConst) return std::nullopt;
        const Tensor& t = value(a->refs[0]);
        if (isString(t.dtype) || t.count() != 1) return std::nullopt;
        return t.toInts()[0];
    }

    // The conv at `n` (checked by the caller) read only by a relu, read only by a depthwise conv of `channels` groups
    // whose constant weight [channels, 1, kh, kw] `fits`: the depthwise conv becomes one node of `type` (`kernel`) that
    // reads the first conv's weight prepared and its other inputs as "source_" ones; the conv and the relu go.
    void joinReluDepthwise(std::vector<Node>& nodes, Readers& readers, std::vector<bool>& removed, std::size_t n,
                           std::int64_t channels, const char* type, Kernel kernel, const std::function<bool(const Shape&)>& fits) {
        const Node& first = nodes[n];
        const auto reluAt = readers.readerAfter(nodes, first.outputs[0], n);
        if (!reluAt || removed[*reluAt] || nodes[*reluAt].type != "relu" || onlyInput(nodes[*reluAt]) != first.outputs[0] ||
            nodes[*reluAt].outputs.size() != 1 || !isFp32Tensor(nodes[*reluAt].outputTypes[0]))
            return;
        const auto convAt = readers.readerAfter(nodes, nodes[*reluAt].outputs[0], *reluAt);
        if (!convAt || removed[*convAt]) return;
        Node& depthwise = nodes[*convAt];
        const NodeArg* w = argOf(depthwise, "weight");
        if (depthwise.type != "conv" || depthwise.packedWeight || onlyInput(depthwise) != nodes[*reluAt].outputs[0] ||
            !depthwise.outputPerm.empty() || depthwise.outputs.size() != 1 || !isFp32Tensor(depthwise.outputTypes[0]) || !w ||
            w->refs.size() != 1 || !w->refs[0].isConst || constGroups(depthwise) != channels)
            return;
        const Shape ws = shape(w->refs[0]);
        if (ws.size() != 4 || ws[0] != channels || ws[1] != 1 || !fits(ws)) return;
        std::vector<NodeArg> args;
        for (const NodeArg& a : depthwise.args)
            if (a.name != "x") args.push_back(a);
        for (const NodeArg& a : first.args) {
            if (a.name == "weight") continue; // read prepared
            args.push_back(a);
            if (a.name != "x") args.back().name = "source_" + a.name;
        }
        std::sort(args.begin(), args.end(), [](const NodeArg& l, const NodeArg& r) { return l.name < r.name; });
        depthwise.type = type;
        depthwise.kernel = kernel;
        depthwise.args = std::move(args);
        depthwise.packedWeight = first.packedWeight;
        removed[n] = removed[*reluAt] = true;
    }

    // depthwise_conv(relu(conv(x))), where the first conv is 2-D with one input channel and its weight prepared
    // (fp32 values of any stored form), only the relu reads its result and only the depthwise conv (one channel a
    // group, a constant weight) the relu's, becomes one node (convDepthwiseOp) that never writes the first result
    // whole: it is the largest value of a convolutional front end (256 channels at a quarter of the input's size),
    // written and read again from memory between the two. Only where the products run the AVX-512 kernels (the set in
    // force at load: a narrower one named by ONDREL_GEMM_KERNELS plans as a CPU without them does): the node's plain
    // loop makes each first value again for every depthwise value that reads it, slower than the two ops.
    void fuseConvChains(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        if (gemmKernels() != GemmKernels::avx512) return;
        Readers readers(nodes, keep);
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            const Node& first = nodes[n];
            const NodeArg* x = argOf(first, "x");
            if (first.type != "conv" || !first.packedWeight || first.packedWeight->convShape.size() != 4 ||
                first.packedWeight->convShape[1] != 1 || constGroups(first) != 1 || first.outputs.size() != 1 ||
                !first.outputPerm.empty() || !isStaticFp32Tensor(first.outputTypes[0]) || !x || x->refs.size() != 1 ||
                x->refs[0].isConst || !x->perm.empty())
                continue;
            joinReluDepthwise(nodes, readers, removed, n, first.packedWeight->convShape[0], "conv_depthwise", convDepthwiseOp,
                              [](const Shape&) { return true; });
        }
        dropRemoved(nodes, removed);
    }

    // depthwise_conv(relu(conv(x))), where the first conv is a 1x1 2-D convolution of one group with its fp32 weight
    // prepared in the blocked kernel's panels, only the relu reads its result and only the depthwise conv (one channel a
    // group, a constant 2-D weight) the relu's: one node (pointwiseDepthwiseOp) that never writes the first result
    // whole. A convolutional front end's second stage is such a chain (256 channels, 12 MB between the two ops).
    void fusePointwiseDepthwise(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        if (gemmKernels() != GemmKernels::avx512) return; // as fuseConvChains
        Readers readers(nodes, keep);
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            const Node& first = nodes[n];
            const PackedWeight* w = first.packedWeight.get();
            const NodeArg* x = argOf(first, "x");
            if (first.type != "conv" || !w || w->convShape.size() != 4 || w->convShape[2] != 1 || w->convShape[3] != 1 ||
                w->form != PackedWeight::Form::fp32 || w->rowPanels.empty() || constGroups(first) != 1 || first.outputs.size() != 1 ||
                !first.outputPerm.empty() || !isStaticFp32Tensor(first.outputTypes[0]) || first.outputTypes[0].dims.size() != 4 ||
                !x || x->refs.size() != 1 || x->refs[0].isConst || !x->perm.empty())
                continue;
            // (A kernel of one row over planes of one row is a convolution over time, which the conv op runs otherwise.)
            const bool overTime = first.outputTypes[0].dims[2] == 1;
            joinReluDepthwise(nodes, readers, removed, n, w->convShape[0], "pointwise_depthwise", pointwiseDepthwiseOp,
                              [overTime](const Shape& ws) { return !(overTime && ws[2] == 1); });
        }
        dropRemoved(nodes, removed);
    }

    // depthwise_conv(concat(before, transpose(frames))) along time, where frames are time-major steps [N, T, C] (a
    // conformer's convolution module: the steps cached from the chunk before, then the chunk's own), only the concat
    // reads the transpose, and the convolution (one channel a group, its other inputs constants) and at most one slice
    // of the joined steps along time (the cache the next chunk takes) read the concat: one node (cachedTimeConvOp) in
    // the concat's place that reads both parts where they lie and makes the slice as its second result. The
    // transpose, the concat and the slice each copied the steps once more, in three nodes of a few microseconds.
    void fuseCachedTimeConvs(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        Readers readers(nodes, keep);
        std::vector<bool> removed(nodes.size(), false);
        const std::vector<std::int64_t> swapped{0, 2, 1};
        const auto constInt = [&](const Node& node, std::string_view name) -> std::optional<std::int64_t> {
            const NodeArg* a = argOf(node, name);
            if (!a || a->refs.size() != 1 || !a->refs[0].isConst) return std::nullopt;
            const Tensor& t = value(a->refs[0]);
            if (isString(t.dtype) || t.count() != 1) return std::nullopt;
            return t.toInts()[0];
        };
        for (std::size_t c = 0; c < nodes.size(); ++c) {
            const Node& concat = nodes[c];
            const NodeArg* values = argOf(concat, "values");
            if (removed[c] || concat.type != "concat" || concat.outputs.size() != 1 || !concat.outputPerm.empty() || !concat.blocks.empty() ||
                !isStaticFp32Tensor(concat.outputTypes[0]) || concat.outputTypes[0].dims.size() != 3 || !values || values->refs.size() != 2 ||
                values->refs[0].isConst || values->refs[1].isConst || !values->perm.empty())
                continue;
            const auto axis = constInt(concat, "axis");
            if (!axis || (*axis != 2 && *axis != -1) || (argOf(concat, "interleave") && constInt(concat, "interleave") != 0)) continue;
            // The second part: time-major frames transposed here, for the concat alone.
            const std::int32_t joined = concat.outputs[0], transposed = values->refs[1].index;
            const auto t = readers.producer.find(transposed);
            if (t == readers.producer.end() || t->second.first >= c || removed[t->second.first] || !readers.soleReader(transposed) ||
                transposeOrder(nodes[t->second.first]) != swapped)
                continue;
            // Its readers: one depthwise convolution over time of constant inputs, and at most one slice along time.
            std::optional<std::size_t> convAt, sliceAt;
            int reads = 0;
            bool others = false;
            for (std::size_t n = c + 1; n < nodes.size() && !others; ++n) {
                int here = 0;
                forEachUse(nodes[n], [&](std::int32_t s) { here += s == joined; });
                if (here == 0) continue;
                reads += here;
                const Node& r = nodes[n];
                const bool conv = r.type == "conv" && isDepthwiseConv1d(r) && !r.packedWeight && onlyInput(r) == joined &&
                                  r.outputs.size() == 1 && (r.outputPerm.empty() || r.outputPerm == swapped) &&
                                  std::all_of(r.args.begin(), r.args.end(), [](const NodeArg& a) {
                                      return a.name == "x" || std::all_of(a.refs.begin(), a.refs.end(), [](const Ref& f) { return f.isConst; });
                                  });
                const auto cut = r.type == "slice_by_index" ? sliceRange(r, concat.outputTypes[0].dims) : std::nullopt;
                const bool slice = cut && std::get<0>(*cut) == 2 && r.args.size() == 3 && argOf(r, "begin") && argOf(r, "end") &&
                                   onlyInput(r) == joined && r.outputs.size() == 1 && r.outputPerm.empty();
                if (here == 1 && conv && !convAt) convAt = n;
                else if (here == 1 && slice && !sliceAt) sliceAt = n;
                else others = true;
            }
            const auto total = readers.reads.find(joined);
            if (others || !convAt || total == readers.reads.end() || total->second != reads || removed[*convAt] || (sliceAt && removed[*sliceAt]))
                continue;
            const Node& conv = nodes[*convAt];
            Node fused;
            fused.type = "cached_time_conv";
            fused.line = conv.line;
            fused.kernel = cachedTimeConvOp;
            for (const NodeArg& a : conv.args)
                if (a.name != "x") fused.args.push_back(a);
            // The weight [C, 1, kW] by kernel position, the channels of a position side by side, as the kernel reads it.
            const Tensor& stored = value(argOf(conv, "weight")->refs[0]);
            const Tensor w = stored.isFloat() ? stored : convertTo(stored, DType::fp32);
            const std::int64_t C = w.shape[0], kW = w.shape[2];
            Tensor taps = Tensor::make(DType::fp32, {kW, C});
            for (std::int64_t ch = 0; ch < C; ++ch)
                for (std::int64_t k = 0; k < kW; ++k) taps.f()[k * C + ch] = w.f()[ch * kW + k];
            fused.args.push_back(NodeArg{"taps", {addConst(std::move(taps))}, false, {}});
            fused.args.push_back(NodeArg{"before", {values->refs[0]}, false, {}});
            // Frames a gated unit over their channels makes for the transpose alone are made here from its input, each
            // block of channels by the thread that joins them (the gated unit ran on its caller alone).
            const Ref frames = argOf(nodes[t->second.first], "x")->refs[0];
            const auto gatedAt = frames.isConst ? readers.producer.end() : readers.producer.find(frames.index);
            const Node* gated = gatedAt == readers.producer.end() ? nullptr : &nodes[gatedAt->second.first];
            if (gated && gated->type == "gated_unit" && !removed[gatedAt->second.first] && readers.soleReader(frames.index) &&
                gated->outputs.size() == 1 && isStaticFp32Tensor(gated->outputTypes[0]) && constInt(*gated, "axis") == 2 &&
                constInt(*gated, "gate") && argOf(*gated, "x")->perm.empty()) {
                fused.args.push_back(NodeArg{"gated", {argOf(*gated, "x")->refs[0]}, false, {}});
                fused.args.push_back(*argOf(*gated, "gate"));
                removed[gatedAt->second.first] = true;
            } else {
                fused.args.push_back(NodeArg{"frames", {frames}, false, {}});
            }
            fused.outputs = conv.outputs;
            fused.outputTypes = conv.outputTypes;
            fused.outputNames = conv.outputNames;
            fused.outputPerm = conv.outputPerm;
            fused.fusedSilu = conv.fusedSilu;
            if (sliceAt) {
                const Node& slice = nodes[*sliceAt];
                for (const char* bound : {"begin", "end"}) {
                    fused.args.push_back(*argOf(slice, bound));
                    fused.args.back().name = std::string("cut_") + bound;
                }
                fused.outputs.push_back(slice.outputs[0]);
                fused.outputTypes.push_back(slice.outputTypes[0]);
                fused.outputNames.push_back(slice.outputNames[0]);
                removed[*sliceAt] = true;
            }
            std::sort(fused.args.begin(), fused.args.end(), [](const NodeArg& l, const NodeArg& r) { return l.name < r.name; });
            removed[t->second.first] = removed[*convAt] = true;
            nodes[c] = std::move(fused);
        }
        dropRemoved(nodes, removed);
    }

    // add(p, q) and mul(add(p, q), c), where p and q are the results of matmuls of two values (no prepared weight)
    // that only the add reads, c a scalar fp32 constant, and nothing broadcasts: the later product adds the earlier
    // one's result (its "sum" input) and multiplies by c as it writes its outputs (Node::fusedScale), each step
    // rounded as the ops round it. An attention's content and position scores are summed and scaled so, without
    // the add's pass over them.
    void fuseProductSums(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        Readers readers(nodes, keep);
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            const Node& add = nodes[n];
            if (add.type != "add" || !plainOperands(add) || add.args[0].refs[0].isConst || add.args[1].refs[0].isConst ||
                !isStaticFp32Tensor(add.outputTypes[0]))
                continue;
            const Shape& dims = add.outputTypes[0].dims;
            // The node of each operand, when it is a matmul of two values with this result.
            std::optional<std::size_t> made[2];
            for (int i = 0; i < 2; ++i) {
                const std::int32_t slot = add.args[static_cast<std::size_t>(i)].refs[0].index;
                const auto p = readers.producer.find(slot);
                if (p == readers.producer.end() || !readers.soleReader(slot)) break;
                const Node& product = nodes[p->second.first];
                if (product.type != "matmul" || product.packedWeight || product.outputs.size() != 1 || removed[p->second.first] ||
                    product.outputTypes[0].dims != dims || !isFp32Tensor(product.outputTypes[0]) || argOf(product, "sum"))
                    break;
                made[i] = p->second.first;
            }
            if (!made[0] || !made[1] || *made[0] == *made[1]) continue;
            const std::size_t later = std::max(*made[0], *made[1]), earlier = std::min(*made[0], *made[1]);
            if (!nodes[later].outputPerm.empty()) continue;
            // A mul of the sum by a scalar constant, the only reader of the sum.
            std::size_t last = n;
            float factor = 1.0f;
            if (const auto at = readers.readerAfter(nodes, add.outputs[0], n); at && !removed[*at] && nodes[*at].type == "mul" &&
                                                                              plainOperands(nodes[*at]) &&
                                                                              nodes[*at].outputTypes[0].dims == dims) {
                const Node& mul = nodes[*at];
                const Ref c = mul.args[0].refs[0].isConst ? mul.args[0].refs[0] : mul.args[1].refs[0];
                if (c.isConst && shape(c).empty() && value(c).dtype == DType::fp32 && value(c).shape.empty()) {
                    factor = value(c).f()[0];
                    last = *at;
                }
            }
            Node& product = nodes[later];
            product.args.push_back(NodeArg{"sum", {Ref{nodes[earlier].outputs[0], false}}, false, {}});
            std::sort(product.args.begin(), product.args.end(), [](const NodeArg& a, const NodeArg& b) { return a.name < b.name; });
            product.fusedScale = factor != 1.0f ? Node::FusedScale::result : Node::FusedScale::none;
            product.fusedFactor = factor;
            product.outputs[0] = nodes[last].outputs[0];
            product.outputNames[0] = nodes[last].outputNames[0];
            product.outputTypes[0] = nodes[last].outputTypes[0];
            readers.producer[nodes[last].outputs[0]] = {later, 0};
            removed[n] = true;
            removed[last] = true;
        }
        dropRemoved(nodes, removed);
    }

    // matmul(softmax(s), v) over batch entries, where s is a matmul of two values (with a sum of another such product
    // and a scale folded in: fuseProductSums, or neither), the softmax runs over the last axis and each of s, the
    // softmax and the sum has one reader, the next: one node (attentionHeadsOp) that takes each batch entry (an
    // attention head) through the products, the softmax and the second product on one thread, instead of three or
    // four loops handed out one after another with their results written whole and read again by other threads. A
    // transpose that only these products read is read through its order. Only for products of up to
    // kSmallProductMacs a head (a streaming chunk's 7 frames against 77), whose loops cost more to hand out than
    // their arithmetic; larger heads keep the ops, each shared among the threads as it needs.
    void fuseAttentionHeads(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        Readers readers(nodes, keep);
        // A constant flag of a node: false when absent, none when not a constant.
        const auto flag = [&](const Node& node, std::string_view name) -> std::optional<bool> {
            const NodeArg* a = argOf(node, name);
            if (!a) return false;
            if (a->refs.size() != 1 || !a->refs[0].isConst) return std::nullopt;
            const Tensor& t = value(a->refs[0]);
            if (isString(t.dtype) || t.count() != 1) return std::nullopt;
            return t.toInts()[0] != 0;
        };
        // A matmul of two values (no prepared weight) with one fp32 result of known shape (written as laid out unless
        // `permuted`), and no inputs but x, y, their transpose flags and `extra`.
        const auto valueProduct = [&](const Node& node, std::string_view extra, bool permuted = false) {
            if (node.type != "matmul" || node.packedWeight || node.outputs.size() != 1 || (!permuted && !node.outputPerm.empty()) ||
                !isStaticFp32Tensor(node.outputTypes[0]) || node.outputTypes[0].dims.size() < 3 || !node.blocks.empty())
                return false;
            for (const NodeArg& a : node.args)
                if (a.name != "x" && a.name != "y" && a.name != "transpose_x" && a.name != "transpose_y" && a.name != extra) return false;
            const NodeArg* x = argOf(node, "x");
            const NodeArg* y = argOf(node, "y");
            return x && y && x->refs.size() == 1 && y->refs.size() == 1 && flag(node, "transpose_x") && flag(node, "transpose_y");
        };
        // The depth of a product: the last axis of x as it reads it (its transpose flag false), when known.
        const auto depth = [&](const Node& product) -> std::optional<std::int64_t> {
            const NodeArg* x = argOf(product, "x");
            if (*flag(product, "transpose_x")) return std::nullopt;
            Shape dims;
            if (x->refs[0].isConst) {
                dims = shape(x->refs[0]);
            } else {
                const auto p = readers.producer.find(x->refs[0].index);
                if (p == readers.producer.end()) return std::nullopt;
                dims = nodes[p->second.first].outputTypes[p->second.second].dims;
            }
            if (dims.size() < 2) return std::nullopt;
            const auto last = x->perm.empty() ? static_cast<std::int64_t>(dims.size() - 1) : x->perm.back();
            const std::int64_t k = dims[static_cast<std::size_t>(last)];
            if (k < 0) return std::nullopt;
            return k;
        };
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            Node& mix = nodes[n];
            if (!valueProduct(mix, "", true) || *flag(mix, "transpose_x")) continue;
            const NodeArg& probabilities = *argOf(mix, "x");
            if (probabilities.refs[0].isConst || !probabilities.perm.empty() || !readers.soleReader(probabilities.refs[0].index)) continue;
            const std::size_t sn = readers.producer[probabilities.refs[0].index].first;
            const Node& softmax = nodes[sn];
            const auto scoresSlot = onlyInput(softmax);
            // The product's shape as computed (its result may be written through a folded transpose).
            Shape out = mix.outputTypes[0].dims;
            const std::size_t r = out.size();
            if (!mix.outputPerm.empty()) {
                if (mix.outputPerm.size() != r) continue;
                for (std::size_t i = 0; i < r; ++i) out[static_cast<std::size_t>(mix.outputPerm[i])] = mix.outputTypes[0].dims[i];
            }
            if (softmax.type != "softmax" || removed[sn] || softmax.outputs.size() != 1 || !scoresSlot ||
                !readers.soleReader(*scoresSlot) || !isStaticFp32Tensor(softmax.outputTypes[0]))
                continue;
            const NodeArg* axis = argOf(softmax, "axis");
            if (axis) {
                if (axis->refs.size() != 1 || !axis->refs[0].isConst) continue;
                const Tensor& t = value(axis->refs[0]);
                if (isString(t.dtype) || t.count() != 1 || (t.toInts()[0] != -1 && t.toInts()[0] != static_cast<std::int64_t>(r - 1))) continue;
            }
            const std::size_t cn = readers.producer[*scoresSlot].first;
            const Node& scores = nodes[cn];
            if (removed[cn] || !valueProduct(scores, "sum")) continue;
            const Shape& dims = scores.outputTypes[0].dims;
            if (dims != softmax.outputTypes[0].dims || dims.size() != r || !std::equal(out.begin(), out.end() - 1, dims.begin())) continue;
            // The scores' sum: another product of two values, or none.
            std::optional<std::size_t> pn;
            if (const NodeArg* sum = argOf(scores, "sum")) {
                if (sum->refs.size() != 1 || sum->refs[0].isConst || !readers.soleReader(sum->refs[0].index)) continue;
                pn = readers.producer[sum->refs[0].index].first;
                if (removed[*pn] || !valueProduct(nodes[*pn], "") || nodes[*pn].outputTypes[0].dims != dims) continue;
            } else if (scores.fusedScale != Node::FusedScale::none) {
                continue;
            }
            const std::int64_t M = dims[r - 2], N = dims[r - 1], D = out[r - 1];
            const auto K = depth(scores);
            const auto positionK = pn ? depth(nodes[*pn]) : std::optional<std::int64_t>(0);
            if (!K || !positionK || M * N * std::max(*K, *positionK) > kSmallProductMacs || M * D * N > kSmallProductMacs) continue;
            // The fused node's inputs, renamed.
            std::vector<NodeArg> args;
            const auto take = [&](const Node& from, std::string_view name, std::string as) {
                if (const NodeArg* a = argOf(from, name)) {
                    args.push_back(*a);
                    args.back().name = std::move(as);
                }
            };
            for (const char* name : {"x", "y", "transpose_x", "transpose_y"}) {
                take(scores, name, name);
                if (pn) take(nodes[*pn], name, std::string("sum_") + name);
            }
            take(mix, "y", "values");
            take(mix, "transpose_y", "values_transpose");
            // Transposes of variables read only here, read through their order (one of the last two axes kept last).
            for (NodeArg& a : args) {
                if (a.refs[0].isConst || !a.perm.empty() || (a.name != "x" && a.name != "y" && a.name != "sum_x" && a.name != "sum_y" && a.name != "values")) continue;
                const std::int32_t slot = a.refs[0].index;
                const auto p = readers.producer.find(slot);
                if (p == readers.producer.end()) continue;
                const std::vector<std::int64_t> order = transposeOrder(nodes[p->second.first]);
                const auto uses = std::count_if(args.begin(), args.end(), [&](const NodeArg& b) { return !b.refs[0].isConst && b.refs[0].index == slot; });
                const auto last = static_cast<std::int64_t>(order.size()) - 1;
                if (order.size() < 2 || removed[p->second.first] || readers.reads[slot] != uses || (order.back() != last && order[order.size() - 2] != last)) continue;
                const Ref source = argOf(nodes[p->second.first], "x")->refs[0];
                for (NodeArg& b : args)
                    if (!b.refs[0].isConst && b.refs[0].index == slot) {
                        b.refs[0] = source;
                        b.perm = order;
                    }
                removed[p->second.first] = true;
            }
            std::sort(args.begin(), args.end(), [](const NodeArg& a, const NodeArg& b) { return a.name < b.name; });
            mix.type = "attention_heads";
            mix.kernel = attentionHeadsOp;
            mix.args = std::move(args);
            mix.fusedScale = scores.fusedScale;
            mix.fusedFactor = scores.fusedFactor;
            mix.bf16Values = scores.bf16Values;
            removed[sn] = removed[cn] = true;
            if (pn) removed[*pn] = true;
        }
        dropRemoved(nodes, removed);
    }

    // A matmul of two values with bf16 inputs (allowBf16ValueProducts) whose "sum" (fuseProductSums, where
    // fuseAttentionHeads left it) is another such product that only it reads: one node that takes both (one's inputs
    // renamed "sum_x", "sum_y", "sum_transpose_x" and "sum_transpose_y"), making each batch entry's two products
    // together where its kernels allow, so that the first is never written whole and read back (matmulOp). A constant
    // y (an attention's position term) is made into the bf16 kernel's panels now rather than at every prediction.
    void fuseProductPairs(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        Readers readers(nodes, keep);
        // A matmul of two values (no prepared weight, no nested blocks, one result) with no inputs but x, y, their
        // transpose flags and `extra`.
        const auto valueProduct = [](const Node& node, std::string_view extra) {
            if (node.type != "matmul" || node.packedWeight || node.outputs.size() != 1 || !node.blocks.empty()) return false;
            for (const NodeArg& a : node.args)
                if (a.name != "x" && a.name != "y" && a.name != "transpose_x" && a.name != "transpose_y" && a.name != extra) return false;
            return argOf(node, "x") && argOf(node, "y");
        };
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            Node& later = nodes[n];
            const NodeArg* sum = argOf(later, "sum");
            if (!sum || !later.bf16Values || !valueProduct(later, "sum") || !later.outputPerm.empty() || sum->refs.size() != 1 || sum->refs[0].isConst ||
                !readers.soleReader(sum->refs[0].index))
                continue;
            const std::size_t en = readers.producer[sum->refs[0].index].first;
            const Node& earlier = nodes[en];
            if (removed[en] || !valueProduct(earlier, "") || !earlier.outputPerm.empty() || earlier.fusedScale != Node::FusedScale::none ||
                earlier.bf16Values != later.bf16Values || earlier.outputTypes[0].dims != later.outputTypes[0].dims)
                continue;
            std::vector<NodeArg> own, other = earlier.args;
            for (const NodeArg& a : later.args)
                if (a.name != "sum") own.push_back(a);
            // A constant y is made the second product's, whose panels are made now: the two are added either way round.
            const auto constantY = [](const std::vector<NodeArg>& args) {
                const auto y = std::find_if(args.begin(), args.end(), [](const NodeArg& a) { return a.name == "y"; });
                return y->refs.size() == 1 && y->refs[0].isConst;
            };
            if (constantY(own) && !constantY(other)) std::swap(own, other);
            std::vector<NodeArg> args = std::move(own);
            for (NodeArg& a : other) {
                a.name = "sum_" + a.name;
                args.push_back(std::move(a));
            }
            std::sort(args.begin(), args.end(), [](const NodeArg& a, const NodeArg& b) { return a.name < b.name; });
            later.args = std::move(args);
            removed[en] = true;
            if (const NodeArg* y = argOf(later, "sum_y"); y->refs.size() == 1 && y->refs[0].isConst) {
                std::vector<Tensor> noVars, out(later.outputTypes.size());
                OpContext ctx(later, exe_.consts_, noVars, out, nullptr);
                later.sumPanels = prepareSumPanels(ctx);
            }
        }
        dropRemoved(nodes, removed);
    }

    // Removes the transposes whose readers all take the transposed value through the axis order instead (it is
    // then read in place), or whose input's producer can write its result in that order and has no other
    // reader: either way the values are never copied into the new order. `results` are read after the nodes
    // and stay as they are.
    void foldTransposes(std::vector<Node>& nodes, const std::vector<Ref>& results) {
        struct Use {
            std::size_t node;
            std::size_t arg;
        };
        std::unordered_map<std::int32_t, std::vector<Use>> uses;
        std::unordered_map<std::int32_t, std::size_t> producer;
        std::unordered_set<std::int32_t> pinned; // read where no fold can reach
        for (const auto& r : results)
            if (!r.isConst) pinned.insert(r.index);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            for (std::size_t a = 0; a < nodes[n].args.size(); ++a)
                for (const auto& r : nodes[n].args[a].refs)
                    if (!r.isConst) uses[r.index].push_back({n, a});
            for (const auto& block : nodes[n].blocks) {
                for (const auto& inner : block.nodes) forEachUse(inner, [&](std::int32_t slot) { pinned.insert(slot); });
                for (const auto& r : block.outputs)
                    if (!r.isConst) pinned.insert(r.index);
            }
            for (auto slot : nodes[n].outputs) producer[slot] = n;
        }
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            const std::vector<std::int64_t> order = transposeOrder(nodes[n]);
            if (order.empty()) continue;
            const std::int32_t out = nodes[n].outputs[0];
            const Ref in = argOf(nodes[n], "x")->refs[0];
            auto& readers = uses[out];
            const bool allRead = !pinned.count(out) && !readers.empty() && std::all_of(readers.begin(), readers.end(), [&](const Use& u) {
                return !removed[u.node] && readsThrough(nodes[u.node], nodes[u.node].args[u.arg], order);
            });
            if (allRead) {
                for (const Use& u : readers) {
                    NodeArg& arg = nodes[u.node].args[u.arg];
                    arg.refs[0] = in;
                    arg.perm = order;
                    uses[in.index].push_back(u);
                }
                readers.clear();
            } else {
                const auto p = producer.find(in.index);
                const auto& inReaders = uses[in.index];
                if (p == producer.end() || removed[p->second] || pinned.count(in.index) || inReaders.size() != 1 ||
                    !writesThrough(nodes[p->second], order))
                    continue;
                Node& source = nodes[p->second];
                source.outputs[0] = out;
                source.outputNames[0] = nodes[n].outputNames[0];
                source.outputTypes[0] = nodes[n].outputTypes[0];
                source.outputPerm = order;
                producer[out] = p->second;
            }
            auto& inUses = uses[in.index];
            inUses.erase(std::remove_if(inUses.begin(), inUses.end(), [&](const Use& u) { return u.node == n; }), inUses.end());
            removed[n] = true;
        }
        dropRemoved(nodes, removed);
    }

    // Every variable a node reads, including those read inside its nested blocks.
    template <class F>
    static void forEachUse(const Node& node, F&& f) {
        for (const auto& a : node.args)
            for (const auto& r : a.refs)
                if (!r.isConst) f(r.index);
        for (const auto& block : node.blocks) {
            for (const auto& inner : block.nodes) forEachUse(inner, f);
            for (const auto& r : block.outputs)
                if (!r.isConst) f(r.index);
        }
    }

    // Frees each slot defined at this level after its last use here; `keep` lives on past the nodes. Values of
    // outer blocks are freed by their own level, where the control-flow node that reads them counts as the use.
    void computeLiveness(std::vector<Node>& nodes, const std::vector<std::int32_t>& defined, const std::vector<Ref>& keep) {
        std::unordered_map<std::int32_t, std::int32_t> last;
        for (auto slot : defined) last[slot] = -1;
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            const auto index = static_cast<std::int32_t>(n);
            for (auto slot : nodes[n].outputs) last[slot] = index;
            forEachUse(nodes[n], [&](std::int32_t slot) {
                if (auto it = last.find(slot); it != last.end()) it->second = index;
            });
        }
        for (const auto& r : keep)
            if (!r.isConst && last.count(r.index)) last[r.index] = -2;
        std::vector<std::pair<std::int32_t, std::int32_t>> order(last.begin(), last.end());
        std::sort(order.begin(), order.end());
        for (const auto& [slot, at] : order)
            if (at >= 0) nodes[static_cast<std::size_t>(at)].release.push_back(slot);
        fuseRelu(nodes);
        fuseScales(nodes);
        markProductChains(nodes, keep);
    }

    // Whether a node is a two-operand op (x and y, one value each, read as stored) with one fp32 result written
    // as laid out.
    static bool plainOperands(const Node& node) {
        if (node.args.size() != 2 || node.outputs.size() != 1 || !node.outputPerm.empty() ||
            node.outputTypes[0].dtype != DType::fp32)
            return false;
        for (const NodeArg& a : node.args)
            if ((a.name != "x" && a.name != "y") || a.refs.size() != 1 || a.isList || !a.perm.empty()) return false;
        return true;
    }

    // A mul by a scalar constant next to an add, where only that add reads the mul's result or only that mul
    // reads the add's, is done by the add in its one pass over the values (Node::fusedScale): add(x, mul(y, c))
    // and mul(add(x, y), c). The mul then hands its other operand (or the add's result) on as it is. Each
    // product is rounded before the sum or after it, as the two ops round them.
    void fuseScales(std::vector<Node>& nodes) {
        std::unordered_map<std::int32_t, DType> made; // the dtype each node of this level declares for its results
        for (const Node& node : nodes)
            for (std::size_t i = 0; i < node.outputs.size() && i < node.outputTypes.size(); ++i)
                made[node.outputs[i]] = node.outputTypes[i].dtype;
        // The scalar factor of a mul and the name of its other operand, a float variable; none otherwise.
        const auto scalarFactor = [&](const Node& mul) -> std::optional<std::pair<float, std::string>> {
            if (mul.type != "mul" || !plainOperands(mul)) return std::nullopt;
            const NodeArg& x = mul.args[0];
            const NodeArg& y = mul.args[1];
            const NodeArg& c = x.refs[0].isConst ? x : y;
            const NodeArg& v = x.refs[0].isConst ? y : x;
            if (!c.refs[0].isConst || v.refs[0].isConst) return std::nullopt;
            const auto type = made.find(v.refs[0].index);
            if (type == made.end() || type->second != DType::fp32) return std::nullopt;
            if (!shape(c.refs[0]).empty()) return std::nullopt; // read no larger constant to find out
            const Tensor& factor = value(c.refs[0]);
            if (factor.dtype != DType::fp32 || !factor.shape.empty()) return std::nullopt;
            return std::pair{factor.f()[0], v.name};
        };
        // Whether `reader` reads `slot` as one of its operands only, for the last time.
        const auto readsOnce = [](const Node& reader, std::int32_t slot) {
            int uses = 0;
            for (const NodeArg& a : reader.args)
                for (const Ref& r : a.refs) uses += !r.isConst && r.index == slot;
            return uses == 1 && std::find(reader.release.begin(), reader.release.end(), slot) != reader.release.end();
        };
        const Kernel handX = [](OpContext& ctx) { ctx.set(0, ctx.in("x")); };
        const Kernel handY = [](OpContext& ctx) { ctx.set(0, ctx.in("y")); };
        for (std::size_t n = 0; n + 1 < nodes.size(); ++n) {
            Node& first = nodes[n];
            Node& second = nodes[n + 1];
            if (first.type == "mul" && second.type == "add" && second.fusedScale == Node::FusedScale::none &&
                plainOperands(second) && readsOnce(second, first.outputs[0])) {
                const auto factor = scalarFactor(first);
                if (!factor) continue;
                const bool isX = !second.args[0].refs[0].isConst && second.args[0].refs[0].index == first.outputs[0];
                second.fusedScale = isX ? Node::FusedScale::x : Node::FusedScale::y;
                second.fusedFactor = factor->first;
                first.kernel = factor->second == "x" ? handX : handY;
                ++n; // the add has its factor
            } else if (first.type == "add" && first.fusedScale == Node::FusedScale::none && plainOperands(first) &&
                       second.type == "mul" && readsOnce(second, first.outputs[0])) {
                const auto factor = scalarFactor(second);
                if (!factor) continue;
                const NodeArg& v = second.args[0].name == factor->second ? second.args[0] : second.args[1];
                if (v.refs[0].index != first.outputs[0]) continue;
                first.fusedScale = Node::FusedScale::result;
                first.fusedFactor = factor->first;
                second.kernel = factor->second == "x" ? handX : handY;
                ++n; // the mul hands the scaled sum on
            }
        }
    }

    // Marks the linear, matmul and feed-forward nodes with a packed weight whose result, through a relu they do
    // themselves, only such nodes read: nothing can write it before they do.
    static void markProductChains(std::vector<Node>& nodes, const std::vector<Ref>& keep) {
        const auto isProduct = [](const Node& node) {
            return node.packedWeight && (node.type == "linear" || node.type == "matmul" || node.type == "feed_forward");
        };
        std::unordered_map<std::int32_t, bool> onlyProducts;
        for (const auto& node : nodes)
            forEachUse(node, [&](std::int32_t slot) {
                auto [it, added] = onlyProducts.emplace(slot, true);
                it->second = it->second && isProduct(node);
            });
        for (const auto& r : keep)
            if (!r.isConst) onlyProducts[r.index] = false;
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            Node& product = nodes[n];
            if (!isProduct(product) || product.outputs.size() != 1) continue;
            const std::int32_t slot = product.fusedRelu || product.fusedSilu ? nodes[n + 1].outputs[0] : product.outputs[0];
            const auto it = onlyProducts.find(slot);
            product.onlyProductsRead = it != onlyProducts.end() && it->second;
        }
    }

    // A relu right after a linear, matmul or conv with a packed weight whose product nothing else reads is done by
    // the product as it writes its outputs (no second pass over them, no second array); the relu hands it on. So
    // is a silu after a linear or matmul.
    static void fuseRelu(std::vector<Node>& nodes) {
        for (std::size_t n = 0; n + 1 < nodes.size(); ++n) {
            Node& product = nodes[n];
            Node& relu = nodes[n + 1];
            const bool silu = relu.type == "silu" && (product.type == "linear" || product.type == "matmul");
            if (!product.packedWeight || product.outputs.size() != 1 || (relu.type != "relu" && !silu) || relu.args.size() != 1 ||
                relu.args[0].name != "x" || relu.args[0].refs.size() != 1 || relu.outputs.size() != 1)
                continue;
            const Ref x = relu.args[0].refs[0];
            const std::int32_t slot = product.outputs[0];
            // A product that adds a residual has it in its result: the relu comes after the sum. A feed-forward
            // node's activation is its hidden one.
            if (argOf(product, "residual") || product.type == "feed_forward") continue;
            if (x.isConst || x.index != slot || std::find(relu.release.begin(), relu.release.end(), slot) == relu.release.end() ||
                product.outputTypes[0].dtype != DType::fp32 || relu.outputTypes[0].dtype != DType::fp32)
                continue;
            (silu ? product.fusedSilu : product.fusedRelu) = true;
            relu.kernel = [](OpContext& ctx) { ctx.set(0, ctx.in("x")); };
        }
    }

    static bool isWeightExpansion(std::string_view type) {
        return type == "constexpr_affine_dequantize" || type == "constexpr_lut_to_dense" ||
               type == "constexpr_blockwise_shift_scale" || type == "constexpr_cast";
    }

    struct PendingBlob {
        const BlobFile* file;
        Literal literal;
        int line;
        std::string name; // of the const op, when it is one
        std::optional<StoredBlob> stored;
    };

    fs::path folder_;
    Executable& exe_;
    bool int8Arithmetic_;
    bool describeOnly_;
    std::unordered_map<std::int32_t, PendingBlob> pending_;
    std::unordered_map<std::int32_t, Node> deferred_;
    std::deque<std::string> labels_; // names given to the memory budget while constants are made
    std::unordered_map<std::string, Ref> names_;
    std::unordered_map<std::string, ValueType> types_;
    std::unordered_map<std::string, std::unique_ptr<BlobFile>> blobs_;
    std::vector<std::string>* blockNames_ = nullptr; // names bound inside the block being planned
};

namespace {

MLFeatureDescription describe(const std::string& name, const ValueType& type, MLFeatureType kind) {
    MLFeatureDescription d;
    d.name = name;
    d.type = kind;
    MLMultiArrayConstraint c;
    c.shape = type.dims;
    c.dataType = arrayTypeFor(type.dtype);
    if (std::any_of(type.dims.begin(), type.dims.end(), [](std::int64_t v) { return v < 0; })) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
        for (auto v : type.dims) c.shapeConstraint.sizeRangeForDimension.emplace_back(v < 0 ? 0 : v, v < 0 ? -1 : v);
    }
    d.multiArrayConstraint = c;
    return d;
}

// ONDREL_INT8_ARITHMETIC=0 (or off, false, no) keeps fp32 arithmetic on int8 weights whatever the configuration
// allows; read at each load.
bool int8ArithmeticInEnvironment() {
    const auto value = foundation::environment::get("ONDREL_INT8_ARITHMETIC");
    if (!value) return true;
    std::string v = *value;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !(v == "0" || v == "off" || v == "false" || v == "no");
}

} // namespace

std::shared_ptr<const Executable> Executable::load(const fs::path& folder, const MLModelConfiguration& configuration) {
    // Errors about the folder itself carry no file: the caller names the folder.
    std::error_code ec;
    const auto folderStatus = fs::status(folder, ec);
    // A link loop or a folder we may not search is named with its reason; a missing one below.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw MLModelError(Kind::malformedModel, ec.message(), MLModelError::Context(std::string()));
    if (!fs::exists(folderStatus))
        throw MLModelError(Kind::notFound, "model folder does not exist", MLModelError::Context(std::string()));
    if (!fs::is_directory(folderStatus))
        throw MLModelError(Kind::malformedModel, "not a folder", MLModelError::Context(std::string()));
    if (!fs::exists(folder / "coremldata.bin", ec))
        throw MLModelError(Kind::malformedModel, "missing coremldata.bin", MLModelError::Context("coremldata.bin"));
    // A model.mil that is there but no regular file (a device, a folder, a pipe) is refused by the reader below
    // for what it is.
    if (!fs::exists(fs::symlink_status(folder / "model.mil", ec)))
        throw MLModelError(Kind::malformedModel, "missing model.mil (not an ML Program folder)", MLModelError::Context("model.mil"));

    // The largest programs are well under a megabyte; their weights are in the blob files.
    const std::string text = readText(folder / "model.mil", 256 * 1024 * 1024);
    const Program program = parseProgram(text, "model.mil");
    if (program.functions.empty()) throw MLModelError(Kind::malformedModel, "program has no function", MLModelError::Context("model.mil"));

    ModelMetadata meta;
    if (fs::exists(folder / "metadata.json", ec)) meta = parseModelMetadata(readText(folder / "metadata.json", 16 * 1024 * 1024));

    const Function* fn = nullptr;
    std::string wanted = configuration.functionName.value_or(meta.defaultFunctionName.empty() ? "main" : meta.defaultFunctionName);
    for (const auto& f : program.functions)
        if (f.name == wanted) fn = &f;
    if (!fn && !configuration.functionName) fn = &program.functions.front();
    if (!fn) throw MLModelError(Kind::invalidInput, "the program has no function of this name", MLModelError::featureContext(wanted));

    auto exe = std::make_shared<Executable>();
    exe->memoryBudget_ = memoryBudgetBytes(configuration);
    {
        // Constants widened from the weights and folded at load are held for the model's life.
        MemoryBudget budget(exe->memoryBudget_);
        MemoryBudget::Scope scope(budget);
        Planner planner(folder, *exe, configuration.allowInt8Arithmetic && int8ArithmeticInEnvironment(),
                        configuration.describeOnly);
        exe->describeOnly_ = configuration.describeOnly;
        planner.plan(*fn);
    }

    MLModelDescription& d = exe->description_;
    d.functionName = fn->name;
    for (const auto& f : program.functions) d.functionNames.push_back(f.name);
    d.userDefinedMetadata = meta.userDefined;
    d.metadata = meta.info;
    d.formatVersion = meta.formatVersion;
    for (const auto& p : exe->params_) {
        if (p.isState) {
            d.stateDescriptionsByName[p.name] = describe(p.name, p.type, MLFeatureType::state);
        } else {
            d.inputDescriptionsByName[p.name] = describe(p.name, p.type, MLFeatureType::multiArray);
            d.inputNames.push_back(p.name);
        }
    }
    for (const auto& o : exe->outputs_) {
        ValueType t;
        t.dtype = o.dtype;
        // Output type: from the op that produced it, or the const / parameter.
        for (const auto& op : fn->operations)
            for (const auto& r : op.outputs)
                if (r.name == o.name) t = r.type;
        for (const auto& p : fn->params)
            if (p.name == o.name) t = p.type;
        d.outputDescriptionsByName[o.name] = describe(o.name, t, MLFeatureType::multiArray);
        d.outputNames.push_back(o.name);
    }
    const bool useMeta = meta.functionSchemas.empty() || meta.defaultFunctionName == fn->name;
    applyFeatureMetadata(d, meta, useMeta ? std::string() : fn->name);
    // Inputs run together only where that pays: a linear, or an lstm's step, over integer products to share among them. Random ops
    // that draw their seeds from the model's sequence keep the order of predictions one by one.
    const auto drawsSeed = [&](const Node& n) {
        if (n.type.rfind("random_", 0) != 0) return false;
        for (const auto& a : n.args)
            if (a.name == "seed")
                return a.refs.size() != 1 || !a.refs[0].isConst ||
                       exe->consts_[static_cast<std::size_t>(a.refs[0].index)].number(0) == -1;
        return true;
    };
    const auto& nodes = exe->nodes_;
    exe->batchable_ = std::none_of(exe->params_.begin(), exe->params_.end(), [](const Param& p) { return p.isState; }) &&
                      std::none_of(nodes.begin(), nodes.end(), [&](const Node& n) { return !n.blocks.empty() || drawsSeed(n); }) &&
                      std::any_of(nodes.begin(), nodes.end(), [](const Node& n) {
                          const bool integers = n.packedWeight && n.packedWeight->int8Arithmetic();
                          return (n.type == "linear" && integers) ||
                                 (n.type == "lstm" && integers && n.packedRecurrentWeight && n.packedRecurrentWeight->int8Arithmetic());
                      });
    // What each prediction would otherwise look up by name.
    for (auto& p : exe->params_)
        if (!p.isState) p.description = &d.inputDescriptionsByName.at(p.name);
    for (auto& o : exe->outputs_) {
        const auto& desc = d.outputDescriptionsByName.at(o.name);
        o.arrayType = desc.multiArrayConstraint ? desc.multiArrayConstraint->dataType : arrayTypeFor(o.dtype);
    }
    return exe;
}

std::size_t Executable::weightBytes() const {
    std::size_t total = 0;
    for (const auto& c : consts_)
        if (c.data) total += c.size() * 4;
    std::vector<const void*> seen;
    std::function<void(const std::vector<Node>&)> add = [&](const std::vector<Node>& nodes) {
        for (const auto& n : nodes) {
            for (const auto& block : n.blocks) add(block.nodes);
            add(n.joined);
            for (const PackedWeight* w : {n.packedWeight.get(), n.packedRecurrentWeight.get()}) {
                if (!w || std::find(seen.begin(), seen.end(), w->data) != seen.end()) continue;
                seen.push_back(w->data);
                // A weight read in place from a constant that is also held whole is counted once.
                const bool aliasesConst = std::any_of(consts_.begin(), consts_.end(), [&](const Tensor& c) { return c.data.get() == w->data; });
                if (!aliasesConst) total += w->bytes();
            }
        }
    };
    add(nodes_);
    return total;
}

std::shared_ptr<MLState> Executable::makeState() const {
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
    MemoryBudget budget(memoryBudget_);
    std::vector<std::shared_ptr<void>> charges; // the buffers are checked together
    for (const auto& p : params_) {
        if (!p.isState) continue;
        std::vector<std::int64_t> shape = p.type.dims;
        for (auto& v : shape)
            if (v < 0) v = 1;
        const auto type = arrayTypeFor(p.type.dtype);
        charges.push_back(budget.charge(p.name, shape, elementSize(type), toString(type)));
        buffers[p.name] = MLMultiArray::make(shape, type);
    }
    return std::make_shared<MLState>(std::move(buffers));
}

// ---- OpContext

const NodeArg* OpContext::find(std::string_view name) const {
    for (const auto& a : node_.args)
        if (a.name == name) return &a;
    return nullptr;
}

const Tensor& OpContext::in(std::string_view name) const {
    const NodeArg* a = find(name);
    if (!a || a->refs.empty()) fail("missing input '" + std::string(name) + "'");
    return get(a->refs[0]);
}

const Tensor* OpContext::opt(std::string_view name) const {
    const NodeArg* a = find(name);
    if (!a || a->refs.empty()) return nullptr;
    return &get(a->refs[0]);
}

const std::vector<std::int64_t>* OpContext::permutation(std::string_view name) const {
    const NodeArg* a = find(name);
    return a && !a->perm.empty() ? &a->perm : nullptr;
}

std::vector<const Tensor*> OpContext::list(std::string_view name) const {
    const NodeArg* a = find(name);
    if (!a) fail("missing input '" + std::string(name) + "'");
    std::vector<const Tensor*> v;
    for (const auto& r : a->refs) v.push_back(&get(r));
    return v;
}

std::int64_t OpContext::intParam(std::string_view name) const {
    const Tensor& t = in(name);
    if (t.count() != 1 || isString(t.dtype)) fail("'" + std::string(name) + "' must be a single number");
    return static_cast<std::int64_t>(t.number(0));
}

std::int64_t OpContext::intParam(std::string_view name, std::int64_t def) const {
    return has(name) ? intParam(name) : def;
}

float OpContext::floatParam(std::string_view name, float def) const {
    const Tensor* t = opt(name);
    if (!t) return def;
    if (t->count() != 1 || isString(t->dtype)) fail("'" + std::string(name) + "' must be a single number");
    return static_cast<float>(t->number(0));
}

bool OpContext::boolParam(std::string_view name, bool def) const {
    const Tensor* t = opt(name);
    if (!t) return def;
    if (t->count() != 1 || isString(t->dtype)) fail("'" + std::string(name) + "' must be a single value");
    return t->number(0) != 0;
}

std::string OpContext::stringParam(std::string_view name, std::string def) const {
    const Tensor* t = opt(name);
    if (!t) return def;
    if (!isString(t->dtype) || t->count() != 1) fail("'" + std::string(name) + "' must be a string");
    return (*t->strings)[0];
}

std::vector<std::int64_t> OpContext::intsParam(std::string_view name) const {
    return intsValue(name).toInts();
}

const Tensor& OpContext::intsValue(std::string_view name) const {
    const Tensor& t = in(name);
    if (isString(t.dtype)) fail("'" + std::string(name) + "' must be numbers");
    return t;
}

void OpContext::set(std::size_t i, Tensor t) {
    if (i >= out_.size()) fail("too many results");
    out_[i] = std::move(t);
}

void OpContext::fail(const std::string& reason) const {
    throw MLModelError(Kind::predictionFailed, reason, MLModelError::Context("model.mil", node_.line, node_.type));
}

void OpContext::unsupported(const std::string& reason) const {
    throw MLModelError(Kind::unsupportedOperation, reason, MLModelError::Context("model.mil", node_.line, node_.type));
}

} // namespace coreml::mil
