# `make fuzz` builds with clang-16, which no other build uses. This test configures that build in a tree of its
# own and checks every file that any fuzz target compiles in a few compiles (scripts/fuzz-build-check: the unity
# build's batches through clang's front end, their files of vector code at -O2), so a change clang cannot compile,
# or that crashes it, fails `make test` instead of surfacing at the next fuzzing run. Skipped where clang-16 is not
# installed; after the first run it only compiles what changed. It runs two compiles at a time and takes two of
# ctest's processors for them, so it never shares a two-processor machine with another test (there it runs once two
# are free, usually last); COST puts it before the others whenever two are free and it has no times of its own yet.
add_test(NAME FuzzBuild
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-build-check ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/fuzz-check 2)
set_tests_properties(FuzzBuild PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800 COST 1000 PROCESSORS 2)
# The check's compiles on small files that clang 16 refuses or crashes on, and its pass cache.
add_test(NAME FuzzCompileCheck COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/Fuzz/compile-check.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(FuzzCompileCheck PROPERTIES SKIP_RETURN_CODE 77)
