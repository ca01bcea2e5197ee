// solvane-transcribe --family sensevoice|paraformer as a user runs it: on their tone bundles and the tone
// speech that make-tone-bundle writes beside them, from a model folder or fetched from a loopback hub into
// the models folder, and with bad arguments.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"
#include "Support/CommandRun.hpp"
#include "Support/LocalHub.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Runs a tool from ONDREL_BIN_DIR. environment is pasted in front of the path as it is, so a
// non-empty value must end with a space.
ondrel::test::CommandResult runIn(const std::string& command, const std::string& environment = "") {
    const auto ran = ondrel::test::runShellCommand(environment + std::string(ONDREL_BIN_DIR) + "/" + command);
    return {ran.status, ran.output};
}

// The text make-tone-bundle promises for its WAV: the line after "it transcribes to:".
std::string promisedText(const std::string& out) {
    const std::string marker = "it transcribes to:\n";
    const auto at = out.find(marker);
    // Without the marker, the returned string embeds the whole output, so the failed comparison
    // shows what was printed.
    if (at == std::string::npos) return "(no promise in: " + out + ")";
    const auto start = at + marker.size();
    // If no newline follows, find returns npos and the count becomes huge. substr then takes the
    // rest of the output.
    return out.substr(start, out.find('\n', start) - start);
}

// For each family, the promised text must first match a fixed expectation. Then both fp16 and int8
// must print exactly that text plus a newline.
TEST(SolvaneTranscribeUtterance, PrintsWhatTheToneBundlesPromiseFromAModelFolder) {
    foundation::ScopedTemporaryDirectory dir("solvane-transcribe");
    for (const std::string family : {"sensevoice", "paraformer"}) {
        const std::string models = (dir.path() / family).string(),
                          wav = (dir.path() / (family + ".wav")).string();
        const ondrel::test::CommandResult made =
            runIn("make-tone-bundle --family " + family + " " + models + " --wav " + wav);
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string text = promisedText(made.output);
        EXPECT_EQ(text, family == "sensevoice" ? "do fa re la mi" : "\u4e00\u56db\u4e8c\u516d\u4e09");
        for (const std::string precision : {"fp16", "int8"}) {
            const ondrel::test::CommandResult r =
                runIn("solvane-transcribe --family " + family + " --precision " + precision +
                      " --model-dir " + models + " " + wav + " 2>/dev/null");
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output, text + "\n") << family << " " << precision;
        }
    }
    // The packaged-encoder bundle is made without a WAV and reuses paraformer.wav, written earlier
    // in the loop. This step therefore has to stay after the loop.
    const ondrel::test::CommandResult packaged = runIn(
        "make-tone-bundle --family paraformer " + (dir.path() / "packaged").string() + " --package-encoder");
    ASSERT_EQ(packaged.status, 0) << packaged.output;
    const ondrel::test::CommandResult r =
        runIn("solvane-transcribe --family paraformer --model-dir " + (dir.path() / "packaged").string() +
              " " + (dir.path() / "paraformer.wav").string() + " 2>/dev/null");
    EXPECT_EQ(r.output, "\u4e00\u56db\u4e8c\u516d\u4e09\n");
}

TEST(SolvaneTranscribeUtterance, WithoutAModelFolderFetchesIntoTheModelsFolder) {
    foundation::ScopedTemporaryDirectory dir("solvane-transcribe");
    const fs::path bundle = dir.path() / "published";
    const std::string wav = (dir.path() / "tones.wav").string();
    ASSERT_EQ(runIn("make-tone-bundle --family sensevoice " + bundle.string() + " --wav " + wav).status, 0);
    ondrel::test::LocalHub hub;
    // Publishes every regular file of the bundle on the loopback hub under the SenseVoice small
    // remote path. generic_string keeps subfolders with forward slashes.
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        hub.addFile(solvane::remotePath(solvane::Repo::senseVoiceSmall),
                    fs::relative(entry.path(), bundle).generic_string(), content.str());
    }
    // env -u clears the registry, token and proxy variables, so only REGISTRY_URL points the fetch
    // at the hub. XDG_DATA_HOME moves the models folder into the temporary directory, under
    // Solvane/Models as checked below.
    const std::string environment = "env -u MODEL_REGISTRY_URL -u HF_TOKEN -u HUGGING_FACE_HUB_TOKEN "
                                    "-u HUGGINGFACEHUB_API_TOKEN -u https_proxy -u http_proxy REGISTRY_URL=" +
                                    hub.baseURL() + " XDG_DATA_HOME=" + dir.path().string() + " ";
    const ondrel::test::CommandResult r =
        runIn("solvane-transcribe --family sensevoice --precision fp32 " + wav + " 2>/dev/null", environment);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "do fa re la mi\n");
    EXPECT_TRUE(
        fs::exists(dir.path() / "Solvane" / "Models" / solvane::folderName(solvane::Repo::senseVoiceSmall) /
                   "SenseVoiceSmall_fp32.mlmodelc"));
    // At least one request counted for "/" shows that the models really came from the hub.
    EXPECT_GT(hub.requestCount("/"), 0u);
}

// fp32 is refused for paraformer with status 2, though sensevoice accepts it above. The bare
// temporary directory lacks the SenseVoice preprocessor, which gives 3. A missing WAV gives 4.
TEST(SolvaneTranscribeUtterance, RejectsBadPrecisionsAndMissingModels) {
    foundation::ScopedTemporaryDirectory dir("solvane-transcribe");
    const std::string wav = (dir.path() / "tones.wav").string();
    ASSERT_EQ(runIn("make-tone-bundle --family paraformer " + (dir.path() / "paraformer").string() +
                    " --wav " + wav)
                  .status,
              0);
    const ondrel::test::CommandResult precision =
        runIn("solvane-transcribe --family paraformer --precision fp32 --model-dir " +
              (dir.path() / "paraformer").string() + " " + wav + " 2>&1");
    EXPECT_EQ(precision.status, 2);
    EXPECT_NE(precision.output.find("--precision takes fp16 or int8 for paraformer"), std::string::npos)
        << precision.output;
    const ondrel::test::CommandResult missing = runIn("solvane-transcribe --family sensevoice --model-dir " +
                                                      dir.path().string() + " " + wav + " 2>&1");
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.output.find("SenseVoice model not found: SenseVoicePreprocessor"), std::string::npos)
        << missing.output;
    const ondrel::test::CommandResult unreadable =
        runIn("solvane-transcribe --family paraformer --model-dir " + (dir.path() / "paraformer").string() +
              " " + (dir.path() / "none.wav").string() + " 2>&1");
    EXPECT_EQ(unreadable.status, 4) << unreadable.output;
}

} // namespace
