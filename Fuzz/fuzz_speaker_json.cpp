// A file of speaker records as `solvane-diarize --speakers` reads it: a JSON array of records, each read into
// a Speaker (finite numbers only) or refused with a JSON error; what is read writes back and reads again the same.
#include "Platform/Foundation/Json.hpp"
#include "Solvane/Diarizer/Clustering/Speaker.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    foundation::Json records;
    try {
        records = foundation::Json::parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const foundation::Json::exception&) {
        return 0;
    }
    if (!records.is_array()) return 0;
    for (const foundation::Json& record : records) {
        try {
            const solvane::Speaker speaker = solvane::Speaker::fromJson(record);
            if (!std::isfinite(speaker.duration)) std::abort();
            for (const float value : speaker.currentEmbedding)
                if (!std::isfinite(value)) std::abort();
            const solvane::Speaker again = solvane::Speaker::fromJson(foundation::Json::parse(speaker.toJson().dump()));
            if (again.currentEmbedding != speaker.currentEmbedding) std::abort();
        } catch (const foundation::Json::exception&) {
        } catch (const std::exception&) {
        }
    }
    return 0;
}
