// The model-folder half of the commands' contract, for every command that loads models: a folder the user
// names is read only. Each command meets each damage (folder missing, file missing, weights cut short, a
// garbled program, metadata of the wrong types) with status 3 and a message naming the file, while the
// whole test folder keeps every byte, no folder appears and the loopback hub hears nothing. With --download
// a damaged file is replaced from the hub and nothing else changes.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Support/CommandRun.hpp"
#include "Support/LocalHub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ondrel::test::LocalHub;

using ondrel::test::contents;
using ondrel::test::folderSnapshot;
using ondrel::test::snapshotDifferences;
using Snapshot = std::map<std::string, std::string>;

void writeFile(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

// One command on one tone bundle. In `bundle` and `command`, {M} is the models folder the command is given,
// {W} the audio and {R} the test's folder; `model` and `weighted` are compiled models the command loads,
// relative to {M}.
struct Row {
    std::string name;
    std::string bundle;
    std::string command;
    std::string model;
    std::string weighted; // none: the bundle has no weight file the command loads
    std::string packaged = {}; // the command reading the package's models folder instead of {M}; none: not run that way
};

std::vector<Row> rows();

// Runs body(0) ... body(count - 1) on four threads (each job mostly waits for a process of its own).
void forEach(std::size_t count, const std::function<void(std::size_t)>& body) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;)
                body(i);
        });
    for (std::thread& worker : workers)
        worker.join();
}

enum class Damage { missingFolder, missingFile, truncatedWeights, garbledProgram, retypedMetadata };

struct Case {
    Damage damage;
    const char* name;
};

const Case kCases[] = {{Damage::missingFolder, "missing folder"},
                       {Damage::missingFile, "missing file"},
                       {Damage::truncatedWeights, "truncated weight file"},
                       {Damage::garbledProgram, "garbled model.mil"},
                       {Damage::retypedMetadata, "metadata with wrong types"}};

// The damaged path (the one the message must name), after doing the damage to the bundle in `models`.
fs::path damage(const fs::path& models, const Row& row, Damage what) {
    const fs::path model = models / row.model;
    switch (what) {
    case Damage::missingFolder:
        return models.parent_path() / "absent";
    case Damage::missingFile:
        fs::remove(model / "model.mil");
        return model / "model.mil";
    case Damage::truncatedWeights:
        fs::resize_file(models / row.weighted / "weights" / "weight.bin", 100);
        return models / row.weighted / "weights" / "weight.bin";
    case Damage::garbledProgram:
        writeFile(model / "model.mil", "[[[ not a program");
        return model / "model.mil";
    case Damage::retypedMetadata:
        writeFile(model / "metadata.json", R"([{"inputSchema": 5, "outputSchema": "none", "userDefinedMetadata": 7}])");
        return model / "metadata.json";
    }
    return {};
}

class ModelFolderContract : public ::testing::Test {
  protected:
    static std::string bin(const std::string& command) { return ondrel::test::bin(command); }

    // The environment of every run: the loopback hub, and the package's folders inside the test's folder.
    static std::string environment(const LocalHub& hub, const fs::path& root) {
        return "env -u MODEL_REGISTRY_URL -u HF_TOKEN -u HUGGING_FACE_HUB_TOKEN -u HUGGINGFACEHUB_API_TOKEN "
               "-u https_proxy -u http_proxy CI=true REGISTRY_URL=" +
               hub.baseURL() + " HOME=" + (root / "home").string() + " XDG_DATA_HOME=" +
               (root / "data").string() + " XDG_CACHE_HOME=" + (root / "cache").string() + " ";
    }

    // Each row's bundle (below "M") and the audio, written once for the whole test; index i is rows()[i].
    static const std::vector<fs::path>& pristine() {
        static foundation::ScopedTemporaryDirectory store("model-folder-bundles");
        static const std::vector<fs::path> folders = [] {
            const std::string wav = (store.path() / "audio.wav").string();
            const auto made = ondrel::test::runShellCommand(
                bin("make-tone-bundle --family vad " + (store.path() / "vad").string() + " --wav " + wav));
            EXPECT_EQ(made.status, 0) << made.output;
            const std::vector<Row> all = rows();
            std::vector<fs::path> result(all.size());
            forEach(all.size(), [&](std::size_t i) {
                result[i] = store.path() / std::to_string(i);
                fs::create_directories(result[i] / "M");
                const std::string arguments =
                    replaced(replaced(all[i].bundle, "{M}", (result[i] / "M").string()), "{W}",
                             (result[i] / "bundle.wav").string());
                const auto ran = ondrel::test::runShellCommand(bin("make-tone-bundle " + arguments + " 2>&1"));
                EXPECT_EQ(ran.status, 0) << all[i].name << ": " << ran.output;
                fs::remove(result[i] / "bundle.wav");
                fs::copy_file(wav, result[i] / "audio.wav");
            });
            return result;
        }();
        return folders;
    }

    // A fresh copy of the row's folder with the package's empty folders beside it.
    static fs::path prepare(const foundation::ScopedTemporaryDirectory& dir, std::size_t row) {
        fs::copy(pristine()[row], dir.path(), fs::copy_options::recursive);
        for (const char* folder : {"home", "data", "cache"})
            fs::create_directories(dir.path() / folder);
        // StyleTTS2 reads the shared G2P models from the speech cache whatever folder it is given.
        if (fs::exists(dir.path() / "M" / "styletts2") && fs::exists(dir.path() / "M" / "kokoro")) {
            fs::create_directories(dir.path() / "cache" / "solvane" / "Models");
            fs::copy(dir.path() / "M" / "kokoro", dir.path() / "cache" / "solvane" / "Models" / "kokoro",
                     fs::copy_options::recursive);
        }
        return dir.path();
    }

    static std::string command(const Row& row, const fs::path& models, const fs::path& root) {
        return replaced(replaced(replaced(row.command, "{M}", models.string()), "{W}", (root / "audio.wav").string()),
                        "{R}", root.string());
    }
};

// The folder make-tone-bundle writes is the folder the command takes, laid out as the package's models folder lays
// out the family: each command runs on its undamaged bundle, given as its folder, and (where the row says how)
// again with the bundle moved into the package's models folder and no folder named; the hub hears nothing.
TEST_F(ModelFolderContract, EachToneBundleIsTheFolderItsCommandTakesAndThePackageFolderLayout) {
    const std::vector<Row> all = rows();
    forEach(all.size(), [&](std::size_t i) {
        const Row& row = all[i];
        SCOPED_TRACE(row.name);
        foundation::ScopedTemporaryDirectory dir("model-folder-layout");
        const fs::path root = prepare(dir, i);
        LocalHub hub;
        const auto named = ondrel::test::runShellCommand(environment(hub, root) + bin(command(row, root / "M", root)) +
                                                         " 2>&1 >/dev/null");
        EXPECT_EQ(named.status, 0) << named.output;
        EXPECT_TRUE(fs::exists(root / "M" / row.model)) << row.model;
        if (!row.packaged.empty()) {
            const fs::path package = root / "data" / "Solvane" / "Models";
            fs::create_directories(package.parent_path());
            fs::rename(root / "M", package);
            Row inPackage = row;
            inPackage.command = row.packaged;
            const auto packaged = ondrel::test::runShellCommand(environment(hub, root) +
                                                                bin(command(inPackage, package, root)) + " 2>&1 >/dev/null");
            EXPECT_EQ(packaged.status, 0) << packaged.output;
        }
        EXPECT_TRUE(hub.requests().empty()) << hub.requests().front().path;
    });
}

TEST_F(ModelFolderContract, EveryCommandLeavesANamedFolderAsItIsAndNamesTheDamagedFile) {
    const std::vector<Row> all = rows();
    pristine();
    // Each command on each damage, a few processes at a time.
    forEach(all.size() * std::size(kCases), [&](std::size_t job) {
        const Row& row = all[job / std::size(kCases)];
        const Case& c = kCases[job % std::size(kCases)];
        if (c.damage == Damage::truncatedWeights && row.weighted.empty()) return;
        SCOPED_TRACE(row.name + ", " + c.name);
        foundation::ScopedTemporaryDirectory dir("model-folder-contract");
        const fs::path root = prepare(dir, job / std::size(kCases));
        const fs::path damaged = damage(root / "M", row, c.damage);
        const fs::path given = c.damage == Damage::missingFolder ? damaged : root / "M";
        const Snapshot before = folderSnapshot(root);
        LocalHub hub;

        const auto ran =
            ondrel::test::runShellCommand(environment(hub, root) + bin(command(row, given, root)) + " 2>&1");
        EXPECT_EQ(ran.status, 3) << ran.output;
        EXPECT_NE(ran.output.find(damaged.string()), std::string::npos) << ran.output;
        EXPECT_EQ(snapshotDifferences(before, folderSnapshot(root)), "");
        EXPECT_TRUE(hub.requests().empty()) << hub.requests().front().path;
    });
}

std::vector<Row> rows() {
    const std::string sortformer = solvane::folderName(solvane::Repo::sortformer);
    using namespace solvane::ModelNames::LSEEND;
    const std::string lseendDefault = solvane::folderName(repo(defaultVariant)) + "/" +
                                      solvane::subPath(repo(defaultVariant)).value_or("") + "/" +
                                      fileName(defaultVariant, defaultStep);
    const std::string out = " --out {R}/out.wav";
    // name; make-tone-bundle arguments; the command; the model it loads; a loaded model with a weight file
    return {
        {"solvane-vad", "--family vad {M}", "solvane-vad --model-dir {M} {W}",
         "silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc", "", "solvane-vad {W}"},
        {"coreml-run", "--family ctc {M}", "coreml-run {M}/AudioEncoder.mlmodelc --describe", "AudioEncoder.mlmodelc",
         "AudioEncoder.mlmodelc"},
        {"solvane-ctc", "--family ctc {M}", "solvane-ctc {M} {W}", "AudioEncoder.mlmodelc", "AudioEncoder.mlmodelc"},
        {"solvane-transcribe tdt", "{M}/parakeet-tdt-0.6b-v3 --family tdt", "solvane-transcribe --model-dir {M} {W}",
         "parakeet-tdt-0.6b-v3/Encoder.mlmodelc", "parakeet-tdt-0.6b-v3/Encoder.mlmodelc"},
        {"solvane-transcribe sensevoice", "--family sensevoice {M}",
         "solvane-transcribe --family sensevoice --model-dir {M} {W}", "SenseVoiceSmall.mlmodelc",
         "SenseVoiceSmall.mlmodelc"},
        {"solvane-transcribe paraformer", "--family paraformer {M}",
         "solvane-transcribe --family paraformer --model-dir {M} {W}", "ParaformerEncoder.mlmodelc",
         "ParaformerEncoder.mlmodelc"},
        {"solvane-transcribe cohere", "--family cohere {M}", "solvane-transcribe --family cohere --model-dir {M} {W}",
         "cohere_encoder.mlmodelc", "cohere_encoder.mlmodelc"},
        {"solvane-stream eou", "{M} --family eou", "solvane-stream --model-dir {M} {W}",
         "160ms/decoder.mlmodelc", "160ms/decoder.mlmodelc"},
        {"solvane-stream unified", "{M}/parakeet-unified-0.6b --family unified",
         "solvane-stream --variant parakeet-unified-320ms --model-dir {M} {W}",
         "parakeet-unified-0.6b/parakeet_unified_decoder.mlmodelc",
         "parakeet-unified-0.6b/parakeet_unified_decoder.mlmodelc"},
        {"solvane-stream sliding window", "{M}/parakeet-tdt-0.6b-v3 --family tdt",
         "solvane-stream --sliding-window --model-dir {M}/parakeet-tdt-0.6b-v3 {W}",
         "parakeet-tdt-0.6b-v3/Decoder.mlmodelc", "parakeet-tdt-0.6b-v3/Decoder.mlmodelc"},
        {"solvane-diarize offline", "--family offline-diarizer {M}", "solvane-diarize --model-dir {M} {W}",
         "speaker-diarization/Segmentation.mlmodelc", "speaker-diarization/Segmentation.mlmodelc", "solvane-diarize {W}"},
        {"solvane-diarize streaming", "--family diarizer {M}", "solvane-diarize --method streaming --model-dir {M} {W}",
         "speaker-diarization/pyannote_segmentation.mlmodelc", "speaker-diarization/pyannote_segmentation.mlmodelc",
         "solvane-diarize --method streaming {W}"},
        {"solvane-diarize sortformer", "--family sortformer {M}", "solvane-diarize --method sortformer --model-dir {M} {W}",
         sortformer + "/v3/fp16/Sortformer_v2.1.mlmodelc", "", "solvane-diarize --method sortformer {W}"},
        {"solvane-diarize sortformer-offline", "--family sortformer-offline {M}",
         "solvane-diarize --method sortformer-offline --model-dir {M} {W}",
         sortformer + "/v3/fp16/SortformerOffline_v2.1.mlmodelc", "", "solvane-diarize --method sortformer-offline {W}"},
        {"solvane-diarize lseend", "--family lseend {M}", "solvane-diarize --method lseend --model-dir {M} {W}",
         lseendDefault, "", "solvane-diarize --method lseend {W}"},
        {"solvane-say supertonic3", "--family supertonic3 {M}",
         "solvane-say --model supertonic3 --variant fp16 --text hello --lang en --models-dir {M}" + out,
         "supertonic3/TextEncoder.mlmodelc", "supertonic3/VectorEstimator.mlmodelc"},
        {"solvane-say pocket-tts", "--family pocket-tts {M}",
         "solvane-say --model pocket-tts --text hello --models-dir {M}" + out,
         "Models/pocket-tts/v2/english/flowlm_step.mlmodelc", ""},
        {"solvane-say styletts2", "--family styletts2 {M}",
         "solvane-say --model styletts2 --ipa hələʊ --ref {W} --models-dir {M}" + out,
         "styletts2/text_encoder_fp16.mlmodelc", ""},
        {"solvane-say kokoro", "--family kokoro {M}",
         "solvane-say --model kokoro --phonemes --models-dir {M}" + out + " hələʊ",
         "kokoro-82m-coreml/ane-en/KokoroAlbert.mlmodelc", "kokoro-82m-coreml/ane-en/KokoroAlbert.mlmodelc"},
    };
}

} // namespace
