// The folders of the build that a test program belongs to: ONDREL_SOURCE_DIR (the source tree), ONDREL_BINARY_DIR
// (the build folder) and ONDREL_BIN_DIR (its programs), as C strings. Their text is written into one file generated
// in each build folder (ondrel_build_paths, cmake/OndrelTargets.cmake), so a test source compiles to the same object
// in every build folder and work tree, and ccache shares it. Tests/Support/TestPrelude.hpp includes this.
#pragma once

namespace ondrel::test::build_paths {
extern const char sourceDir[];
extern const char binaryDir[];
extern const char binDir[];
} // namespace ondrel::test::build_paths

#define ONDREL_SOURCE_DIR (::ondrel::test::build_paths::sourceDir)
#define ONDREL_BINARY_DIR (::ondrel::test::build_paths::binaryDir)
#define ONDREL_BIN_DIR (::ondrel::test::build_paths::binDir)
