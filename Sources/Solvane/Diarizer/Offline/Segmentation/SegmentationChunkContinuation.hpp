// What a segmentation chunk handler answers: keep delivering chunks, or deliver no further ones this run.
#pragma once

namespace solvane {

enum class SegmentationChunkContinuation { proceed, stop };

} // namespace solvane
