# One CTest test per GoogleTest suite: a test executable's suites each run in one process
# (`--gtest_filter=Suite.*`), not one process per test. Every test still runs, and a failing one is named in
# the suite's output (ctest --output-on-failure). The suites are listed when ctest starts, from the built
# executable, so a new test needs no CMake edit.
#
#   ondrel_add_test_suites(<target> [LABELS <label>...] [ENVIRONMENT <var=value>...])
#     registers the suites of <target>; the list of suite names is ${<target>_TESTS} inside ctest, for scripts
#     added to TEST_INCLUDE_FILES after this call (a test fixture's requirement, say). The suites' environment
#     also holds ${ONDREL_RUN_ENVIRONMENT}, if a script included before sets it when ctest starts.

set(_ondrel_gtest_suites_script ${CMAKE_CURRENT_LIST_FILE})

function(ondrel_add_test_suites target)
  cmake_parse_arguments(S "" "" "LABELS;ENVIRONMENT" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(include_file ${dir}/${target}_suites_include.cmake)
  set(list_file ${dir}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(_exe [==[$<TARGET_FILE:${target}>]==])
set(_list [==[${list_file}]==])
if(EXISTS \"\${_exe}\")
  if(NOT EXISTS \"\${_list}\" OR \"\${_exe}\" IS_NEWER_THAN \"\${_list}\")
    set(ONDREL_SUITES_TARGET [==[${target}]==])
    set(ONDREL_SUITES_EXE \"\${_exe}\")
    set(ONDREL_SUITES_OUT \"\${_list}\")
    set(ONDREL_SUITES_DIR [==[${dir}]==])
    include([==[${_ondrel_gtest_suites_script}]==])
  endif()
  include(\"\${_list}\")
  if(${target}_TESTS)
    set(_environment [==[${S_ENVIRONMENT}]==] \${ONDREL_RUN_ENVIRONMENT})
    set_tests_properties(\${${target}_TESTS} PROPERTIES
      ENVIRONMENT \"\${_environment}\" LABELS [==[${S_LABELS}]==] WORKING_DIRECTORY [==[${dir}]==])
  endif()
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Script part: run when ctest reads the include file above and the executable is newer than its list.
if(DEFINED ONDREL_SUITES_EXE)
  function(_ondrel_write_suites)
    execute_process(COMMAND "${ONDREL_SUITES_EXE}" --gtest_list_tests
                    WORKING_DIRECTORY "${ONDREL_SUITES_DIR}" TIMEOUT 120
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Listing the tests of ${ONDREL_SUITES_EXE} failed (${rc}):\n${out}\n${err}")
    endif()
    # Suite lines start in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ..."), test lines are
    # indented. The names of GoogleTest suites and tests hold no semicolon, bracket or space.
    string(REPLACE ";" "" out "${out}")
    string(REPLACE "\n" ";" lines "${out}")
    set(suites)
    set(suite)
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ #]+)\\.( .*)?$")
        set(suite ${CMAKE_MATCH_1})
        list(APPEND suites ${suite})
        set(count_${suite} 0)
      elseif(suite AND line MATCHES "^  [^ ]")
        math(EXPR count_${suite} "${count_${suite}} + 1")
      endif()
    endforeach()
    set(script "set(${ONDREL_SUITES_TARGET}_TESTS)\n")
    foreach(suite IN LISTS suites)
      if(suite MATCHES "^DISABLED_" OR count_${suite} EQUAL 0)
        continue()
      endif()
      string(APPEND script
        "add_test([==[${suite}]==] [==[${ONDREL_SUITES_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "list(APPEND ${ONDREL_SUITES_TARGET}_TESTS [==[${suite}]==])\n")
    endforeach()
    file(WRITE "${ONDREL_SUITES_OUT}" "${script}")
  endfunction()
  _ondrel_write_suites()
endif()
