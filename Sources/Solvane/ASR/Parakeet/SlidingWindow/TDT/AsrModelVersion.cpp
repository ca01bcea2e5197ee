/*
 * Maps each AsrModelVersion to its fixed decoding properties and file names through switches over
 * the enum or single comparisons. Every function is a lookup with no shared state. The value after
 * each switch applies only to an enum value outside the four cases: caseName, repo and blankId
 * fall back to v3, while the others give no file, the plain joint file or an empty set.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"

namespace solvane {

std::string_view caseName(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2:
        return "v2";
    case AsrModelVersion::v3:
        return "v3";
    case AsrModelVersion::tdtCtc110m:
        return "tdtCtc110m";
    case AsrModelVersion::tdtJa:
        return "tdtJa";
    }
    return "v3";
}

Repo repo(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2:
        return Repo::parakeetV2;
    case AsrModelVersion::v3:
        return Repo::parakeetV3;
    case AsrModelVersion::tdtCtc110m:
        return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::tdtJa:
        return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

// Returns the version's blank id; v2 and tdtCtc110m share one value. decodeOptions writes this id
// into the decoding config.
int blankId(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v3:
        return 8192;
    case AsrModelVersion::tdtJa:
        return 3072;
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
        return 1024;
    }
    return 8192;
}

// tdtCtc110m is the only version that differs in these three: one decoder layer, hidden size 512
// and a fused encoder. Every other version gets 2 layers and 1024.
int decoderLayers(AsrModelVersion version) {
    return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

int encoderHiddenSize(AsrModelVersion version) {
    return version == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

bool hasFusedEncoder(AsrModelVersion version) {
    return version == AsrModelVersion::tdtCtc110m;
}

// The version is ignored, because every version uses the same preprocessor file name.
std::string preprocessorFile(AsrModelVersion) {
    return std::string(ModelNames::ASR::preprocessorFile);
}

// Precision selects the file only for v3. tdtCtc110m has no separate encoder file, matching
// hasFusedEncoder.
std::optional<std::string> encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
    case AsrModelVersion::tdtCtc110m:
        return std::nullopt;
    case AsrModelVersion::v3:
        return std::string(encoderFileName(precision));
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtJa:
        return std::string(ModelNames::ASR::encoderFile);
    }
    return std::nullopt;
}

// tdtJa has its own decoder and vocabulary files; every other version uses the shared ASR names.
std::string decoderFile(AsrModelVersion version) {
    return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile
                                                         : ModelNames::ASR::decoderFile);
}

// v3 and tdtJa have their own joint files. v2 and tdtCtc110m share the plain one, which is also
// the fallback.
std::string jointFile(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v3:
        return std::string(ModelNames::ASR::jointV3File);
    case AsrModelVersion::tdtJa:
        return std::string(ModelNames::TDTJa::jointFile);
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
        return std::string(ModelNames::ASR::jointFile);
    }
    return std::string(ModelNames::ASR::jointFile);
}

std::string vocabularyFile(AsrModelVersion version) {
    return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile
                                                         : ModelNames::ASR::vocabularyFile);
}

// Only v3 asks the catalogue for a variant, named by the precision's raw value.
std::optional<std::string> catalogueVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(rawValue(precision));
}

// Each version has its own required set, and the precision affects only v3's set.
ModelNames::NameSet requiredModelFiles(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
    case AsrModelVersion::v2:
        return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3:
        return ModelNames::ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m:
        return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa:
        return ModelNames::TDTJa::requiredModels();
    }
    return {};
}

} // namespace solvane
