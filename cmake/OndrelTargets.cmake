# Targets are built from the source files found in their folders, so adding a file needs no CMake edit.
#
#   ondrel_library(<name> DIRS <dir>... [FLAT_DIRS <dir>...] [EXCLUDE <regex>...] [DEPS <target>...])
#     DIRS are searched recursively, FLAT_DIRS only at their top level (paths relative to Sources/).
#     With no .cpp file found the target is an INTERFACE library, so header-only folders work too.
#   ondrel_program(<name> DIR <dir> [DEPS ...])
#     <dir>/main.cpp becomes the executable <name>; every other .cpp of <dir> becomes <name>_lib,
#     which the executable and the tests link.

include(${CMAKE_CURRENT_LIST_DIR}/GTestSuites.cmake)

# Every tree links its libraries statically into its programs, the sanitizer tree too: its libraries as shared ones
# (ONDREL_SHARED_LIBS, in <build>/lib) make the tree half as large, but the sanitizers' tables of globals and checks
# are ~60 MB of pointers in them that the loader relocates at every start, page by page (0.55 s of processor time
# for a command's `--help`, against 0.29 s linked statically), and the tests start the commands over a thousand times.
option(ONDREL_SHARED_LIBS "Link the libraries of a sanitizer build as shared libraries" OFF)
if(ONDREL_SANITIZE AND ONDREL_SHARED_LIBS)
  set(ONDREL_LIBRARY_TYPE SHARED)
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  # A rebuilt library does not relink the programs that load it.
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
else()
  set(ONDREL_LIBRARY_TYPE STATIC)
endif()

set(ONDREL_SOURCES ${CMAKE_SOURCE_DIR}/Sources)

function(_ondrel_collect out)
  cmake_parse_arguments(C "" "" "DIRS;FLAT_DIRS;EXCLUDE" ${ARGN})
  set(found)
  foreach(d IN LISTS C_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${ONDREL_SOURCES}/${d}/*.cpp ${ONDREL_SOURCES}/${d}/*.c)
    list(APPEND found ${s})
  endforeach()
  foreach(d IN LISTS C_FLAT_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${ONDREL_SOURCES}/${d}/*.cpp ${ONDREL_SOURCES}/${d}/*.c)
    list(APPEND found ${s})
  endforeach()
  foreach(rx IN LISTS C_EXCLUDE)
    list(FILTER found EXCLUDE REGEX "${rx}")
  endforeach()
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(ondrel_library name)
  cmake_parse_arguments(L "" "" "DIRS;FLAT_DIRS;EXCLUDE;DEPS" ${ARGN})
  _ondrel_collect(srcs DIRS ${L_DIRS} FLAT_DIRS ${L_FLAT_DIRS} EXCLUDE ${L_EXCLUDE})
  if(srcs)
    add_library(${name} ${ONDREL_LIBRARY_TYPE})
    ondrel_target_sources(${name} ${srcs})
    target_include_directories(${name} PUBLIC ${ONDREL_SOURCES})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ONDREL_SOURCES})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

function(ondrel_program name)
  cmake_parse_arguments(P "" "DIR" "DEPS" ${ARGN})
  ondrel_library(${name}_lib FLAT_DIRS ${P_DIR} EXCLUDE "/main\\.cpp$" DEPS ${P_DEPS})
  if(EXISTS ${ONDREL_SOURCES}/${P_DIR}/main.cpp)
    add_executable(${name} ${ONDREL_SOURCES}/${P_DIR}/main.cpp)
    target_link_libraries(${name} PRIVATE ${name}_lib)
  endif()
endfunction()

# The build folder's paths for the test programs (Tests/Support/BuildPaths.hpp): the one object that differs
# between build folders. No compiler command line of a test source names a folder of this build.
function(ondrel_build_paths_library)
  set(src ${CMAKE_BINARY_DIR}/ondrel_build_paths.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT [=[
namespace ondrel::test::build_paths {
extern const char sourceDir[] = "@CMAKE_SOURCE_DIR@";
extern const char binaryDir[] = "@CMAKE_BINARY_DIR@";
extern const char binDir[] = "@CMAKE_BINARY_DIR@/bin";
} // namespace ondrel::test::build_paths
]=] @ONLY)
  add_library(ondrel_build_paths STATIC ${src})
endfunction()

# Every test source starts with Tests/Support/TestPrelude.hpp (GoogleTest, JSON, the build's paths). With
# ONDREL_TEST_PCH (and always when each file is compiled on its own) it is precompiled once, by the first test
# target, and the other test targets use that header (their compile options are the same). Otherwise it is included
# by name and parsed once a unity batch: a precompiled header, whose bytes differ from one build to the next, would
# keep ccache from sharing the test objects between work trees. So the option is on by default where the compiles do
# not go through ccache (none installed, or CCACHE_DISABLE set when the tree is first configured, as in a cold CI run).
if(CCACHE_PROGRAM AND NOT "$ENV{CCACHE_DISABLE}")
  option(ONDREL_TEST_PCH "Precompile the test prelude in a unity build" OFF)
else()
  option(ONDREL_TEST_PCH "Precompile the test prelude in a unity build" ON)
endif()

# The sanitizer checks of the tests' own code (the test programs and their support library). Its memory accesses are
# checked through AddressSanitizer's functions rather than inline: the same checks, in a fraction of the code to
# compile. It carries no UndefinedBehaviorSanitizer checks: they took 40 % of the test programs' compile (a batch of
# 16 test files 57 -> 33 processor-seconds without them), and the code the tests exercise keeps all of its checks.
function(ondrel_test_code_checks name)
  if(ONDREL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE --param=asan-instrumentation-with-call-threshold=0 -fno-sanitize=undefined)
  endif()
endfunction()

function(ondrel_test_prelude name)
  if(ONDREL_UNITY AND NOT ONDREL_TEST_PCH)
    target_compile_options(${name} PRIVATE "SHELL:-include Support/TestPrelude.hpp")
    return()
  endif()
  get_property(first GLOBAL PROPERTY ONDREL_TEST_PRELUDE_TARGET)
  if(first)
    target_precompile_headers(${name} REUSE_FROM ${first})
  else()
    target_precompile_headers(${name} PRIVATE <Support/TestPrelude.hpp>)
    set_property(GLOBAL PROPERTY ONDREL_TEST_PRELUDE_TARGET ${name})
  endif()
endfunction()

# A test executable from every .cpp below Tests/<dir>, with GoogleTest's main, registered with CTest a suite
# per process, or GROUP <n> suites per process (cmake/GTestSuites.cmake).
function(ondrel_test_executable name dir)
  cmake_parse_arguments(T "" "GROUP" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name})
  ondrel_target_sources(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} ondrel_test_support ondrel_build_paths
                        GTest::gtest GTest::gmock GTest::gtest_main)
  ondrel_test_prelude(${name})
  ondrel_test_code_checks(${name})
  ondrel_add_test_suites(${name} GROUP "${T_GROUP}" LABELS ${dir} ENVIRONMENT ${ONDREL_TEST_ENVIRONMENT})
endfunction()
