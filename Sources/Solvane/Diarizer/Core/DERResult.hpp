// A diarization error rate with its parts in seconds and the hypothesis-to-reference speaker mapping used.
#pragma once

#include <map>
#include <string>

namespace solvane {

struct DERResult {
    double der = 0.0;        // (confusion + falseAlarm + miss) / totalRefSpeech; 0 without reference speech
    double confusion = 0.0;  // seconds
    double falseAlarm = 0.0; // seconds
    double miss = 0.0;       // seconds
    double totalRefSpeech = 0.0; // seconds, per reference speaker (overlapping speakers count twice)
    std::map<std::string, std::string> mapping; // hypothesis speaker -> reference speaker, mapped ones only

    bool operator==(const DERResult&) const = default;
};

} // namespace solvane
