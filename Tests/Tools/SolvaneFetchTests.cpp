/*
 * Builds four tiny Core ML models that each add their own bias. It serves them, plus a vocabulary
 * file, from a local test hub under the parakeetV2 remote path, then runs the solvane-fetch binary
 * against that hub through REGISTRY_URL. The downloaded folder is then loaded with the hub in
 * offline mode. The test checks that no request reached the hub and that the Decoder's prediction
 * shows its own bias, which proves each file landed under the right name.
 */
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ModelRegistry.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Support/LocalHub.hpp"
#include "Support/MILModelBuilder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace solvane;

namespace {

// y = x + bias, [1, 4]; each model adds its own bias so the test can tell them apart.
fs::path buildModel(const fs::path& folder, float bias) {
    ondrel::test::MILModelBuilder b;
    auto x = b.input("x", "fp32", {1, 4});
    auto c = b.constant("bias", "fp32", {1, 4}, {bias, bias, bias, bias});
    b.output(b.op("add", "y", {{"x", x}, {"y", c}}, "fp32", {1, 4}));
    return b.write(folder);
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(SolvaneFetch, DownloadsARepositoryThatTheHubThenLoads) {
    foundation::ScopedTemporaryDirectory tmp;
    ondrel::test::LocalHub hub;
    const std::string remote = remotePath(Repo::parakeetV2);
    const std::vector<std::string> names{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                         "JointDecision.mlmodelc"};
    // The bias is i + 1, so Preprocessor adds 1, Encoder 2, Decoder 3 and JointDecision 4. Every
    // regular file inside a built model folder is served under "<name>/<path relative to that
    // folder>" with forward slashes.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fs::path built = buildModel(tmp.path() / "built" / names[i], static_cast<float>(i + 1));
        for (const auto& entry : fs::recursive_directory_iterator(built))
            if (entry.is_regular_file())
                hub.addFile(remote, names[i] + "/" + entry.path().lexically_relative(built).generic_string(),
                            readAll(entry.path()));
    }
    hub.addFile(remote, "parakeet_vocab.json", R"({"0":"a"})");

    const fs::path models = tmp.path() / "Models";
    // Standard error goes to a file. This lets a failure be shown, and it makes the tool see a
    // non-terminal, which the progress check below relies on.
    const std::string command = "REGISTRY_URL=" + hub.baseURL() + " " + std::string(ONDREL_BIN_DIR) +
                                "/solvane-fetch " + name(Repo::parakeetV2) + " --models-dir " + models.string() +
                                " 2> " + (tmp.path() / "stderr.txt").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << readAll(tmp.path() / "stderr.txt");
    const std::string progress = readAll(tmp.path() / "stderr.txt");
    EXPECT_EQ(progress.find('%'), std::string::npos) << progress; // standard error is a file: no progress
    EXPECT_TRUE(fs::exists(models / folderName(Repo::parakeetV2) / "parakeet_vocab.json"));

    // Everything is local now: the hub loads the models offline, through the runtime.
    foundation::environment::ScopedOverride registry("REGISTRY_URL", hub.baseURL());
    ModelRegistry::detail::clearBaseURLOverride();
    // Clears the hub's log so that the empty-requests check below counts only what loading did,
    // not the fetch above.
    hub.clearLog();
    ModelHub::setOfflineMode(true);
    const auto loaded = ModelHub::loadModels(Repo::parakeetV2, names, models, coreml::MLComputeUnits::cpuOnly);
    // Offline mode is switched back off before any ASSERT can end the test early, so later tests
    // do not inherit it.
    ModelHub::setOfflineMode(false);
    EXPECT_TRUE(hub.requests().empty());
    ASSERT_EQ(loaded.size(), names.size());
    coreml::MLDictionaryFeatureProvider in(
        {{"x", coreml::MLFeatureValue(coreml::makeArray({1, 4}, coreml::MLMultiArrayDataType::float32,
                                                        std::vector<float>{1, 2, 3, 4}))}});
    // The Decoder was built with bias 3: [1, 2, 3, 4] + 3 gives [4, 5, 6, 7]. Any other model
    // under that name would give different numbers.
    const auto out = loaded.at("Decoder.mlmodelc")->prediction(in);
    EXPECT_EQ(coreml::readFloats(*coreml::multiArrayFeature(*out, "y")), (std::vector<float>{4, 5, 6, 7}));

    // Unknown repositories are refused before anything happens.
    EXPECT_NE(std::system((std::string(ONDREL_BIN_DIR) + "/solvane-fetch Kelvaro/nope 2>/dev/null").c_str()), 0);
}
