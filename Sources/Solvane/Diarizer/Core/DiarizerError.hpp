// The diarization components' errors. The type lives with the package's shared foundation, because the
// aligned multi-array helpers there throw it too.
#pragma once

#include "Solvane/Shared/DiarizerError.hpp"
