// How enrolling known speakers treats the speakers a manager already holds: start over, merge into them,
// replace them, or leave them alone.
#pragma once

namespace solvane {

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

} // namespace solvane
