// Speaker segments as RTTM text, one line each:
//   SPEAKER <file> 1 <start> <duration> <NA> <NA> <speaker> <NA> <NA>
// Reading takes the SPEAKER lines and skips blank lines, ";;" or "#" comments and other record types
// (SPKR-INFO and the like); every SPEAKER line must be well formed.
#pragma once

#include "Solvane/Diarizer/Core/DERSpeakerSegment.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

// A malformed RTTM line ("line 3: ...") or a file that cannot be read or written.
class RTTMError : public SolvaneError {
  public:
    using SolvaneError::SolvaneError;
};

namespace RTTM {

std::vector<DERSpeakerSegment> parse(std::string_view text);
std::vector<DERSpeakerSegment> read(const std::filesystem::path& path);

// Times to the microsecond. Throws RTTMError for a file id or speaker that is empty or holds
// white space, or a segment whose times are not finite or whose end precedes its start.
std::string format(const std::vector<DERSpeakerSegment>& segments, const std::string& fileId);
// `text` as one RTTM word: each white-space byte replaced by "_", and "_" for empty text.
std::string token(std::string_view text);
void write(const std::filesystem::path& path, const std::vector<DERSpeakerSegment>& segments,
           const std::string& fileId);

} // namespace RTTM
} // namespace solvane
