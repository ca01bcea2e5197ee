// How a synthesizer reports long work: after each chunk of the text it has spoken, the chunks done and the
// chunks in all. Called on the synthesizing thread; an empty function reports nothing.
#pragma once

#include <functional>

namespace solvane {

using TtsChunkProgress = std::function<void(int done, int total)>;

} // namespace solvane
