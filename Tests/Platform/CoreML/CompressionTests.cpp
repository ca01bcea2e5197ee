// Compressed weights in their iOS18 forms with sub-byte payloads in the weight file (uint4 / int4 / uint1 blobs,
// written by a package and compiled): linear layers give what their dense fp32 twins give.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MLPackageWriter.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace coreml;
namespace pkg = ondrel::test::mlpackage;
using Vec = std::vector<float>;

namespace {

// Six output rows of eight inputs give 48 weights, which is what sizes the packed buffers below:
// 24 bytes of 4-bit codes and 6 bytes of 1-bit mask.
constexpr int Out = 6, In = 8;

// Two rows of eight values, cos(0.9 i) * 1.5, so the elements differ and their signs mix, and
// every weight column affects the result.
Vec input() {
    Vec x(2 * In);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.9f * static_cast<float>(i)) * 1.5f;
    return x;
}

// Runs x [2, 8] through the model and returns every output by name.
std::map<std::string, Vec> run(const std::filesystem::path& folder) {
    // The outputs are read by the names the loaded model declares, so every output the function
    // lists comes back, twins included.
    auto model = MLModel::load(folder);
    MLDictionaryFeatureProvider in({{"x", MLFeatureValue(makeArray({2, In}, MLMultiArrayDataType::float32, input()))}});
    auto out = model->prediction(in);
    std::map<std::string, Vec> r;
    for (const auto& name : model->modelDescription().outputNames) r[name] = readFloats(*multiArrayFeature(*out, name));
    return r;
}

} // namespace

TEST(Compression, SubByteBlobFormsOfAPackageMatchTheirFp32Twins) {
    // iOS18 forms with their payloads in the weight file as uint4 / int4 / uint1 blobs:
    //   lut_to_dense with one 16-entry table per output row, blockwise int4 shift-scale, sparse uint1 mask.
    foundation::ScopedTemporaryDirectory dir;
    using pkg::MILType;
    // Buffer sizes round up: two 4-bit codes share a byte and eight mask bits share a byte, so 48
    // elements need (48 + 1) / 2 = 24 and (48 + 7) / 8 = 6 bytes.
    std::vector<std::uint8_t> idx4((Out * In + 1) / 2), int4((Out * In + 1) / 2), mask1((Out * In + 7) / 8);
    // nonzero starts empty and grows with each mask bit that is set; dSparse starts at zero so the
    // positions the mask leaves out are zero in the dense twin too.
    Vec lut(Out * 16), dLut(Out * In), scale(Out * 2), offset(Out * 2), dBlock(Out * In), nonzero, dSparse(Out * In, 0);
    for (std::size_t k = 0; k < lut.size(); ++k) lut[k] = std::sin(0.3f * static_cast<float>(k));
    // Scales run 0.05, 0.10, ... 0.60 and offsets cycle -1, 0, 1, so each block dequantizes
    // differently.
    for (std::size_t k = 0; k < scale.size(); ++k) scale[k] = 0.05f * static_cast<float>(k + 1), offset[k] = static_cast<float>(k % 3) - 1;
    for (int o = 0; o < Out; ++o)
        for (int i = 0; i < In; ++i) {
            const int e = o * In + i;
            // Row-major element e picks code (5e + 1) mod 16; for example e = 3 gives 16 mod 16 =
            // 0.
            const int code = (e * 5 + 1) % 16;
            // Even elements fill the low nibble and odd ones the high nibble of byte e / 2, so e =
            // 3 lands in the high half of byte 1.
            idx4[static_cast<std::size_t>(e / 2)] |= static_cast<std::uint8_t>(code << (4 * (e % 2)));
            // The dense twin holds what the table lookup must produce: entry code of row o's own
            // 16-entry table.
            dLut[static_cast<std::size_t>(e)] = lut[static_cast<std::size_t>(o * 16 + code)];
            // s runs from -8 to 7; e = 5 gives 15 - 8 = 7, e = 0 gives -8.
            const int s = (e * 3) % 16 - 8; // int4
            // Masking with 0xF stores the two's-complement nibble, so -8 becomes 0x8 and -1
            // becomes 0xF.
            int4[static_cast<std::size_t>(e / 2)] |= static_cast<std::uint8_t>((s & 0xF) << (4 * (e % 2)));
            // Columns 0 to 3 use block 2o and columns 4 to 7 use block 2o + 1; o = 1, i = 5 gives
            // block 3.
            const int blk = o * 2 + i / 4; // scale [6, 2]: blocks of 1 x 4
            // The reference dequantizes as scale * (s - offset) for the element's block.
            dBlock[static_cast<std::size_t>(e)] = scale[static_cast<std::size_t>(blk)] * (static_cast<float>(s) - offset[static_cast<std::size_t>(blk)]);
            // Since 7 is 1 mod 3, this holds exactly when e is a multiple of 3, so 16 of the 48
            // bits are set, least significant bit first within each byte.
            if ((e * 7) % 3 == 0) {
                mask1[static_cast<std::size_t>(e / 8)] |= static_cast<std::uint8_t>(1 << (e % 8));
                // Values are appended in row-major mask order, which is the order the sparse form
                // assigns them to the set bits.
                nonzero.push_back(0.1f * static_cast<float>(e) - 2);
                dSparse[static_cast<std::size_t>(e)] = nonzero.back();
            }
        }
    pkg::BlobFile blobs;
    // All three payloads go into one weight file; the positions add returns tie each blobValue
    // below to its own bytes.
    const auto idxAt = blobs.add(11, idx4), int4At = blobs.add(8, int4), maskAt = blobs.add(9, mask1);
    const std::string file = "@model_path/weights/weight.bin";
    const auto t = [](MILType type, std::vector<std::int64_t> dims) { return pkg::tensorType(type, std::move(dims)); };
    // A single function taking x as fp32 [2, 8]; the ops below all belong to it.
    pkg::Function f{"main", "CoreML8", {{"x", t(MILType::fp32, {2, In})}}};
    // The table has shape [Out, 1, 16, 1]: one 16-entry table per output row, shared by all eight
    // columns of that row.
    f.ops.push_back(pkg::Operation("constexpr_lut_to_dense")
                        .inputValue("indices", pkg::blobValue(MILType::uint4, {Out, In}, file, idxAt))
                        .inputValue("lut", pkg::floatsValue(MILType::fp32, {Out, 1, 16, 1}, lut))
                        .output("w_lut", t(MILType::fp32, {Out, In})));
    // scale and offset of shape [6, 2] split each row of eight into two blocks of four columns.
    f.ops.push_back(pkg::Operation("constexpr_blockwise_shift_scale")
                        .inputValue("data", pkg::blobValue(MILType::int4, {Out, In}, file, int4At))
                        .inputValue("scale", pkg::floatsValue(MILType::fp32, {Out, 2}, scale))
                        .inputValue("offset", pkg::floatsValue(MILType::fp32, {Out, 2}, offset))
                        .output("w_block", t(MILType::fp32, {Out, In})));
    // nonzero_data holds exactly as many values as the mask has set bits (16 here).
    f.ops.push_back(pkg::Operation("constexpr_sparse_to_dense")
                        .inputValue("mask", pkg::blobValue(MILType::uint1, {Out, In}, file, maskAt))
                        .inputValue("nonzero_data", pkg::floatsValue(MILType::fp32, {static_cast<std::int64_t>(nonzero.size())}, nonzero))
                        .output("w_sparse", t(MILType::fp32, {Out, In})));
    // Each compressed weight gets a constant twin with the dense reference values and two linear
    // layers without bias, y_<w> and twin_<w>, each [2, 6], all listed as outputs.
    std::vector<std::string> outputs;
    for (const auto& [w, dense] : std::vector<std::pair<std::string, Vec>>{{"w_lut", dLut}, {"w_block", dBlock}, {"w_sparse", dSparse}}) {
        f.ops.push_back(pkg::constOp(w + "_twin", pkg::floatsValue(MILType::fp32, {Out, In}, dense), t(MILType::fp32, {Out, In})));
        for (const auto& [weight, name] : {std::pair{w, "y_" + w}, std::pair{w + "_twin", "twin_" + w}}) {
            f.ops.push_back(pkg::Operation("linear").input("x", "x").input("weight", weight).output(name, t(MILType::fp32, {2, Out})));
            outputs.push_back(name);
        }
    }
    f.outputs = outputs;
    const auto package = dir.path() / "compressed.mlpackage";
    pkg::writePackage(package, pkg::model(9, pkg::description({}, {}), pkg::program({f})), {{"weight.bin", blobs.bytes()}});
    // The package is compiled before loading; the compiled folder's parent is deleted after the
    // run.
    const auto compiled = MLModel::compileModel(package);
    const auto out = run(compiled);
    // run has already dropped its model by this point, so the compiled files can go before the
    // results are checked.
    std::filesystem::remove_all(compiled.parent_path());
    // Each compressed layer must agree with its twin element by element within 1e-6.
    for (const std::string w : {"w_lut", "w_block", "w_sparse"}) {
        ASSERT_EQ(out.at("y_" + w).size(), 2u * Out) << w;
        for (std::size_t i = 0; i < 2u * Out; ++i) EXPECT_NEAR(out.at("y_" + w)[i], out.at("twin_" + w)[i], 1e-6f) << w << " " << i;
    }
}
