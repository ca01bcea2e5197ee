# `make fuzz` builds with clang-16, which no other build uses. This test configures that build in a tree of its
# own and compiles every file that any fuzz target compiles (the files of vector code optimised, the others through
# the front end only: scripts/fuzz-compile-check), so a change clang cannot compile, or that crashes it, fails
# `make test` instead of surfacing at the next fuzzing run. Skipped where clang-16 is not
# installed; after the first run it only rebuilds what changed. It compiles with one job beside the other tests (its
# configure step alone takes a core for a while): COST makes ctest start it first when it has no times of its own yet
# (a cold build), so that it does not run on at the end.
add_test(NAME FuzzBuild
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-build-check ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/fuzz-check 1)
set_tests_properties(FuzzBuild PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800 COST 1000)
