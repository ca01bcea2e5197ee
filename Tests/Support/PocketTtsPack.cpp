/*
 * Writes a whole toy PocketTTS pack for one language, and can publish it to a local hub or build
 * it from command-line arguments. The placement picks the model files: one stateful model, or
 * separate conditioning, flow-LM step and flow decoder models. The Mimi decoder and encoder,
 * tokenizer pieces, embedding table, voice and decoder starting state are written in every case.
 * The language's layer count sizes every cache-bearing model. Publishing reads back whatever files
 * the pack folder holds.
 */
#include "Support/PocketTtsPack.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/LocalHub.hpp"
#include "Support/PocketTtsFixtures.hpp"
#include "Support/PocketTtsModels.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace ondrel::test {

namespace Names = solvane::ModelNames::PocketTTS;
using solvane::PocketTtsModelPlacement;

std::filesystem::path writePocketTtsPack(const std::filesystem::path& base,
                                         const PocketTtsPackOptions& options) {
    const auto repository = solvane::PocketTtsResourceDownloader::repositoryFolder(base);
    const auto root = repository / solvane::repoSubdirectory(options.language);
    const int layers = solvane::transformerLayers(options.language);
    const bool ane = options.placement == PocketTtsModelPlacement::ane;

    // The stateful placement takes only the layer count and EOS offset; its other options keep
    // their defaults.
    if (options.placement == PocketTtsModelPlacement::aneState) {
        PocketTtsStateModelOptions state;
        state.layers = layers;
        state.eosOffset = options.eosOffset;
        writePocketTtsStateModel(root / std::string(Names::pocketStateFile), state);
    } else {
        PocketTtsCondModelOptions cond;
        cond.layers = layers;
        cond.split = ane;
        cond.boundRows = options.boundRows;
        // boundRows reaches only the conditioning model.
        writePocketTtsCondModel(root / std::string(ane ? Names::condPrefillAneFile : Names::condPrefillFile),
                                cond);
        PocketTtsFlowLMModelOptions step;
        step.layers = layers;
        step.split = ane;
        step.eosOffset = options.eosOffset;
        // Precision changes only the step file's name off the ANE. The model written is the same.
        const std::string stepFile(ane ? Names::flowlmStepAneFile
                                       : Names::flowlmStepFileFor(options.precision));
        writePocketTtsFlowLMModel(root / stepFile, step);
        writePocketTtsFlowDecoderModel(root / std::string(Names::flowDecoderFusedFile));
    }
    writePocketTtsMimiDecoderModel(root / std::string(Names::mimiDecoderFile));
    // The encoder goes in the repository folder, outside the language subfolder.
    writePocketTtsMimiEncoderModel(repository / std::string(Names::mimiEncoderFile));

    TokenizerPieces pieces{{"\xE2\x96\x81", -2.0f}};
    for (char c = 'a'; c <= 'z'; ++c)
        pieces.push_back({std::string(1, c), -5.0f});
    for (char c = 'A'; c <= 'Z'; ++c)
        pieces.push_back({std::string(1, c), -6.0f});
    for (const char* punctuation : {".", ",", "!", "?", "'"})
        pieces.push_back({punctuation, -6.0f});
    for (const char* word : {"\xE2\x96\x81hello", "\xE2\x96\x81world", "\xE2\x96\x81the"})
        pieces.push_back({word, -3.0f});
    // Small values: the models add every conditioning value into their caches.
    writePocketTtsConstants(root, pieces, static_cast<int>(pieces.size()), true);
    // Each piece gets a 1024-value row whose element 0 is its index / 64 and whose other values
    // are 0. For example, piece 32 gets 0.5.
    std::vector<float> table(pieces.size() * 1024, 0.0f);
    for (std::size_t row = 0; row < pieces.size(); ++row)
        table[row * 1024] = static_cast<float>(row) / 64.0f;
    writePocketTtsFloats(root / "constants_bin" / "text_embed_table.bin", table);
    writePocketTtsFloats(root / "constants_bin" / "bos_before_voice.bin", std::vector<float>(1024, 0.0f));
    auto layersOfVoice = pocketTtsVoiceLayers(layers, options.voiceSeqLen);
    writePocketTtsBytes(root / "constants_bin" / "alba.safetensors", pocketTtsVoiceBytes(layersOfVoice));
    // The decoder's whole starting state: a pack that has the folder holds every state's file.
    writePocketTtsFloats(root / "constants_bin" / "mimi_init_state" / "conv0_prev.bin", {100.0f, 0.0f});
    writePocketTtsFloats(root / "constants_bin" / "mimi_init_state" / "attn0_cache.bin", std::vector<float>(4, 0.0f));
    writePocketTtsFloats(root / "constants_bin" / "mimi_init_state" / "res0_conv0_prev.bin", {0.0f, 0.0f});
    return root;
}

void publishPocketTtsPack(LocalHub& hub, const std::filesystem::path& base) {
    const auto repository = solvane::PocketTtsResourceDownloader::repositoryFolder(base);
    // Every regular file under the repository, in any subfolder, is read as bytes and added under
    // its repository-relative path with forward slashes.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repository)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        hub.addFile(solvane::remotePath(solvane::Repo::pocketTts),
                    std::filesystem::relative(entry.path(), repository).generic_string(), content.str());
    }
}

void writePocketTtsPackCommand(const std::filesystem::path& folder,
                               const std::vector<std::string>& arguments) {
    // Each option is optional and keeps its default when absent. Unknown language, placement or
    // precision values throw FixtureUsageError before anything is written.
    FixtureArguments read(arguments);
    PocketTtsPackOptions options;
    if (const auto language = read.value("--language")) {
        const auto parsed = solvane::PocketTtsLanguageFromRawValue(*language);
        if (!parsed) throw FixtureUsageError("unknown --language " + *language);
        options.language = *parsed;
    }
    if (const auto placement = read.value("--placement")) {
        if (*placement != "gpu" && *placement != "ane" && *placement != "ane-state")
            throw FixtureUsageError("--placement is gpu, ane or ane-state");
        options.placement = *placement == "ane"         ? PocketTtsModelPlacement::ane
                            : *placement == "ane-state" ? PocketTtsModelPlacement::aneState
                                                        : PocketTtsModelPlacement::gpu;
    }
    if (const auto precision = read.value("--precision")) {
        if (*precision != "fp16" && *precision != "int8")
            throw FixtureUsageError("--precision is fp16 or int8");
        options.precision =
            *precision == "int8" ? solvane::PocketTtsPrecision::int8 : solvane::PocketTtsPrecision::fp16;
    }
    // The EOS offset is read as a number bounded to ±1e9, then narrowed to float.
    if (const auto offset = read.number("--eos-offset", -1e9, 1e9))
        options.eosOffset = static_cast<float>(*offset);
    read.finish();
    const auto root = writePocketTtsPack(folder, options);
    std::printf("Wrote the toy PocketTTS pack to %s\n", root.c_str());
}

} // namespace ondrel::test
