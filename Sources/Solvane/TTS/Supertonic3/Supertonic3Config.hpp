// The model geometry read from "tts.json": output sample rate, samples per base chunk, base chunks per latent
// frame and latent width. A file that does not decode leaves the store on `defaults`.
#pragma once

#include "Platform/Foundation/Json.hpp"

namespace solvane {

struct Supertonic3Config {
    struct AEConfig {
        int sampleRate = 0;    // "sample_rate"
        int baseChunkSize = 0; // "base_chunk_size"
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        int chunkCompressFactor = 0; // "chunk_compress_factor"
        int latentDim = 0;           // "latent_dim"
        bool operator==(const TTLConfig&) const = default;
    };

    AEConfig ae;
    TTLConfig ttl;

    // 44,100 Hz, 512, 6 and 24.
    static const Supertonic3Config defaults;

    // Reads {"ae": {"sample_rate", "base_chunk_size"}, "ttl": {"chunk_compress_factor", "latent_dim"}}; other
    // keys are ignored. Throws std::invalid_argument naming the key when one is missing or is not a whole
    // number from 1 to the largest int: a zero or negative size would divide by zero or size arrays by a
    // negative count later.
    static Supertonic3Config decode(const foundation::Json& json);
    foundation::Json encode() const;

    bool operator==(const Supertonic3Config&) const = default;
};

} // namespace solvane
