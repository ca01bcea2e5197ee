/*
 * Reads a PocketTTS language pack's constant files and voice caches from its constants_bin folder
 * and checks each against the sizes and shapes the pipeline needs. load reads the start embedding,
 * the SentencePiece tokenizer and the text embedding table, whose row count must equal the
 * tokenizer's piece count, plus the optional bos_before_voice vector. loadVoice turns a user voice
 * name into a file name and maps the file with a size cap. voiceSnapshot then parses the file's
 * safetensors entries into one cache and offset per transformer layer. Each failed check is thrown
 * as a LoadError naming the file.
 */
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/MappedFile.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsSafetensors.hpp"
#include "Solvane/Shared/FiniteValues.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

namespace solvane::PocketTtsConstantsLoader {

namespace {

namespace fs = std::filesystem;

// Made on first use and shared by every function in this file.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// The file's little-endian float32 values; one to three trailing bytes are ignored.
std::vector<float> readFloats(const fs::path& path, std::uint64_t maxBytes) {
    // The file is mapped with a size cap, so an oversized file fails before anything is copied; a
    // 10-byte file yields two floats.
    const foundation::MappedFile file(path, maxBytes);
    std::vector<float> values(file.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), file.data(), values.size() * sizeof(float));
    return values;
}

std::vector<std::uint8_t> readBytes(const fs::path& path, std::uint64_t maxBytes) {
    // Copies the mapped bytes out, so the result outlives the mapping.
    const foundation::MappedFile file(path, maxBytes);
    return {file.bytes().begin(), file.bytes().end()};
}

// The layer index of a name "transformer.layers.<i><suffix>", where the suffix starts at the first "." after
// the prefix; none when the name has another form.
std::optional<std::pair<std::int64_t, std::string_view>> layerEntry(std::string_view name) {
    constexpr std::string_view prefix = "transformer.layers.";
    // For example, "transformer.layers.3.self_attn/cache" gives 3 and ".self_attn/cache"; the
    // suffix keeps its leading dot.
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view digits = rest.substr(0, dot);
    // One leading '+' is accepted and a leading '-' is left for from_chars, but "++3" and "+-3"
    // are refused. A negative index passes here and is rejected later by the contiguity check.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.starts_with('+') || (digits.starts_with('-') && rest.starts_with('+')))
        return std::nullopt;
    std::int64_t index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The whole digit run must parse, so "3a" or a value beyond int64 gives nothing.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return std::pair{index, rest.substr(dot)};
}

// Map keys come out sorted, so the error lists the indices in order.
std::string formatIndices(const std::map<std::int64_t, PocketTtsSafetensorsTensor>& tensors) {
    std::vector<std::int64_t> indices;
    for (const auto& [index, tensor] : tensors) indices.push_back(index);
    return formatPocketTtsShape(indices);
}

} // namespace

// Keeps underscores and clusters that start with a letter or number, dropping separators and dots:
// "../af-bella" becomes "afbella". A cluster whose first scalar is U+FFFD is dropped.
std::string sanitizedVoiceName(std::string_view voiceName) {
    std::string kept;
    for (const auto& character : foundation::text::graphemeClusters(voiceName)) {
        std::size_t offset = 0;
        const char32_t first = foundation::text::nextScalar(character, offset);
        if (character == "_" ||
            (first != U'\uFFFD' && (foundation::text::isLetter(first) || foundation::text::isNumber(first))))
            kept += character;
    }
    return kept;
}

std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const fs::path& constantsFolder) {
    const fs::path path = constantsFolder / "bos_before_voice.bin";
    // A missing file is not an error here; the bundle then holds an empty optional.
    if (!fs::exists(path)) {
        logger().debug("PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will "
                       "fail until the language pack is updated");
        return std::nullopt;
    }
    return loadBosBeforeVoiceFile(path);
}

std::vector<float> loadBosBeforeVoiceFile(const fs::path& file) {
    auto values = readFloats(file, bosBeforeVoiceBytes);
    // Exactly 1024 floats are required; any other count fails with the expected and found counts.
    if (values.size() != 1024)
        throw LoadError::invalidSize(file.string(), 1024, static_cast<std::int64_t>(values.size()));
    requireFinite(values, file);
    return values;
}

PocketTtsVoiceCacheSnapshot loadVoiceFile(const fs::path& file, const std::string& voiceName) {
    std::optional<foundation::MappedFile> opened;
    try {
        // Only std::system_error is converted; any other exception from the mapping passes through
        // unchanged.
        opened.emplace(file, maxVoiceFileBytes);
    } catch (const std::system_error& e) {
        // A voice that is no regular file (a device, a pipe, a folder) or far too large is a damaged pack,
        // found when the voice is first used.
        throw LoadError::malformed(e.what());
    }
    const foundation::MappedFile& mapped = *opened;
    // Errors name the voice's file in its folder (a download being checked has another name until it is done).
    return voiceSnapshot(mapped.bytes(), (file.parent_path() / voiceName).string());
}

PocketTtsConstantsBundle load(const fs::path& languageRoot) {
    const fs::path folder = languageRoot / "constants_bin";
    const fs::path bosPath = folder / "bos_emb.bin";
    // Each required file is checked for existence first, so its absence is reported as
    // fileNotFound with the full path instead of as a size error.
    if (!fs::exists(bosPath)) throw LoadError::fileNotFound(bosPath.string());
    auto bos = readFloats(bosPath, 4096); // 32 floats; the size is checked below
    // A 132-byte file reads as 33 floats and fails here with expected 32, found 33.
    if (bos.size() != 32) throw LoadError::invalidSize(bosPath.string(), 32, static_cast<std::int64_t>(bos.size()));
    requireFinite(bos, bosPath);

    const fs::path tokenizerPath = folder / "tokenizer.model";
    if (!fs::exists(tokenizerPath)) throw LoadError::fileNotFound(tokenizerPath.string());
    // A real model is under 1 MB.
    const auto modelBytes = readBytes(tokenizerPath, 16ULL * 1024 * 1024);
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        // Only parse errors become tokenizerLoadFailed. A model that parses but holds no pieces is
        // refused next, because the table check alone would accept an empty table.
        tokenizer.emplace(modelBytes);
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(tokenizerPath.string() + ": " + error.what());
    }
    if (tokenizer->pieces().empty())
        throw LoadError::tokenizerLoadFailed(tokenizerPath.string() + " holds no pieces");

    // One row of 1,024 floats per piece of the tokenizer: each id the tokenizer gives has its row, and a table
    // of another length belongs to another tokenizer. A real table is 16 MB.
    const fs::path tablePath = folder / "text_embed_table.bin";
    if (!fs::exists(tablePath)) throw LoadError::fileNotFound(tablePath.string());
    auto table = readFloats(tablePath, 64ULL * 1024 * 1024);
    const auto pieces = static_cast<std::int64_t>(tokenizer->pieces().size());
    // A tokenizer of 8,000 pieces needs exactly 8,192,000 floats. A table of 8,191,999 fails the
    // remainder test, and one of 8,193,024 fails the row count with expected 8,000, found 8,001.
    if (table.size() % 1024 != 0 || static_cast<std::int64_t>(table.size() / 1024) != pieces)
        throw LoadError::invalidSize(tablePath.string() + " (rows of 1024 floats, one per tokenizer piece)", pieces,
                                     static_cast<std::int64_t>(table.size()) / 1024);
    requireFinite(table, tablePath);

    // The optional vector is read last, after every required file has passed.
    auto bosBeforeVoice = loadBosBeforeVoiceIfPresent(folder);
    fs::path root = languageRoot;
    // A root given with a trailing separator has an empty filename, so its parent is used:
    // "packs/en/" logs "en".
    if (!root.has_filename()) root = root.parent_path();
    logger().info("Loaded PocketTTS constants from " + root.filename().string());
    // The tokenizer is engaged here, since emplace either succeeded or threw.
    return {std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

PocketTtsVoiceCacheSnapshot voiceSnapshot(std::span<const std::uint8_t> file, const std::string& voiceName) {
    const std::string label = voiceName + ".safetensors: ";
    const auto tensors = parsePocketTtsSafetensors(file, voiceName);
    std::map<std::int64_t, PocketTtsSafetensorsTensor> caches, offsets;
    for (const auto& [name, tensor] : tensors) {
        const auto entry = layerEntry(name);
        if (!entry) continue;
        // Other names, and other suffixes of a layer, are ignored. "3" and "+3" map to the same
        // key, so one entry replaces the other.
        if (entry->second == ".self_attn/cache")
            caches[entry->first] = tensor;
        else if (entry->second == ".self_attn/offset")
            offsets[entry->first] = tensor;
    }
    // A voice needs at least one cache layer; the expected 1 and found 0 fill invalidSize's
    // counts.
    if (caches.empty())
        throw LoadError::invalidSize(label + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    // Caches and offsets must cover the same layer indices, compared pairwise in sorted order.
    const bool sameIndices = caches.size() == offsets.size() &&
                             std::equal(caches.begin(), caches.end(), offsets.begin(),
                                        [](const auto& a, const auto& b) { return a.first == b.first; });
    if (!sameIndices)
        throw LoadError::malformed(label + "cache/offset layer indices differ (caches: " + formatIndices(caches) +
                                   ", offsets: " + formatIndices(offsets) + ")");
    // Indices must run 0, 1, 2 and so on with no gap. Keys {0, 1, 3} fail at position 2 with found
    // 3, and a negative first key fails at position 0.
    std::int64_t position = 0;
    for (const auto& [index, tensor] : caches) {
        if (index != position)
            throw LoadError::invalidSize(label + "layer indices not contiguous (gap at " + std::to_string(position) +
                                             ")",
                                         position, index);
        ++position;
    }
    // Key 0 exists here, since the map is non-empty and contiguous from 0.
    const auto& shape0 = caches.at(0).shape;
    // Only dimension 2 may vary, and it must fit an int for cacheSeqLen: a shape of [2, 1, 40, 16,
    // 64] gives cacheSeqLen 40.
    if (shape0.size() != 5 || shape0[0] != 2 || shape0[1] != 1 || shape0[3] != 16 || shape0[4] != 64 ||
        shape0[2] < 0 || shape0[2] > std::numeric_limits<int>::max())
        throw LoadError::malformed(label + "unexpected cache shape " + formatPocketTtsShape(shape0));

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = static_cast<int>(shape0[2]);
    snapshot.layers.reserve(caches.size());
    for (const auto& [index, cache] : caches) {
        const std::string layer = std::to_string(index);
        // Every layer must share layer 0's shape, so all caches hold the same number of values.
        if (cache.shape != shape0)
            throw LoadError::malformed(label + "cache shape mismatch at layer " + layer + " (" +
                                       formatPocketTtsShape(cache.shape) + " vs " + formatPocketTtsShape(shape0) +
                                       ")");
        if (cache.dtype != "F32")
            throw LoadError::malformed(label + "layer " + layer + " cache dtype " + cache.dtype + " (want F32)");
        const auto& offset = offsets.at(index);
        // Each offset must be a single I64 value of shape [1].
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1})
            throw LoadError::malformed(label + "layer " + layer + " offset shape/dtype unexpected (" +
                                       formatPocketTtsShape(offset.shape) + ", " + offset.dtype + ")");
        // The offset's data must hold at least 8 bytes, the size of one I64, before it is copied.
        if (offset.byteCount < 8)
            throw LoadError::invalidSize(label + "layer " + layer + " offset data too short", 8,
                                         static_cast<std::int64_t>(offset.byteCount));
        PocketTtsVoiceCacheSnapshot::LayerCache entry;
        // The values are copied out of the mapped file, so the snapshot stays valid after the
        // mapping is released.
        entry.cache.resize(cache.byteCount / 4);
        if (!entry.cache.empty())
            std::memcpy(entry.cache.data(), file.data() + cache.byteOffset, entry.cache.size() * sizeof(float));
        // Copies the offset's leading bytes straight into entry.offset, in the host's byte order.
        std::memcpy(&entry.offset, file.data() + offset.byteOffset, sizeof(entry.offset));
        snapshot.layers.push_back(std::move(entry));
    }
    return snapshot;
}

PocketTtsVoiceData loadVoice(std::string_view voiceName, const fs::path& languageRoot) {
    const std::string name = sanitizedVoiceName(voiceName);
    // A name with nothing left after sanitising, such as "../", is reported as not found instead
    // of being used as a path.
    if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voiceName));
    const std::string fileName = name + ".safetensors";
    const fs::path path = languageRoot / "constants_bin" / fileName;
    // The error names only the file, not its folder.
    if (!fs::exists(path)) throw LoadError::fileNotFound(fileName);
    auto snapshot = loadVoiceFile(path, name);
    logger().info("Loaded PocketTTS voice '" + name + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    // Only the cache snapshot is filled; the first two fields are left empty and zero.
    return {{}, 0, std::move(snapshot)};
}

} // namespace solvane::PocketTtsConstantsLoader
