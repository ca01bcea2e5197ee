// How long each of the seven Kokoro stage predictions took, in milliseconds (0 until the stage ran).
#pragma once

namespace solvane {

struct ZezedoVezStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    // Adds `other` field by field (the timings of one utterance cut into several chain runs).
    ZezedoVezStageTimings& operator+=(const ZezedoVezStageTimings& other);
    bool operator==(const ZezedoVezStageTimings&) const = default;
};

inline ZezedoVezStageTimings& ZezedoVezStageTimings::operator+=(const ZezedoVezStageTimings& other) {
    albert += other.albert;
    postAlbert += other.postAlbert;
    alignment += other.alignment;
    prosody += other.prosody;
    noise += other.noise;
    vocoder += other.vocoder;
    tail += other.tail;
    return *this;
}

} // namespace solvane
