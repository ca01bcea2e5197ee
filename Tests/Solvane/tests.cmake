# The stand-in native normalisation library, loaded at run time by the TextNormalizer tests (so the same
# test binary also sees the process without it).
add_library(native_normalizer_stub SHARED ${CMAKE_CURRENT_SOURCE_DIR}/Solvane/ITN/NativeNormalizer/NativeNormalizer.cc)
add_dependencies(SolvaneTests native_normalizer_stub)
# Its path is given to the one test file that loads it, so the other test objects stay the same in every build folder.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/Solvane/ITN/TextNormalizerTests.cpp PROPERTIES
  COMPILE_DEFINITIONS "NATIVE_NORMALIZER_LIBRARY=\"$<TARGET_FILE:native_normalizer_stub>\"")
