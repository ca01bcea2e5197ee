# The docs pages' runnable examples, run on the tone bundles with this tree's commands: one test per page, so
# that the pages run side by side. They are added when ctest starts, to take the settings found then
# (ONDREL_RUN_ENVIRONMENT, Tests/CMakeLists.txt).
file(GLOB _doc_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
set(_doc_tests "set(_environment [==[${ONDREL_TEST_ENVIRONMENT}]==] \${ONDREL_RUN_ENVIRONMENT})\n")
foreach(page IN LISTS _doc_pages)
  file(STRINGS ${page} _runnable REGEX "^```sh runnable")
  if(NOT _runnable)
    continue()
  endif()
  get_filename_component(_name ${page} NAME_WE)
  string(APPEND _doc_tests
    "add_test(DocExamples.${_name} [==[${CMAKE_SOURCE_DIR}/scripts/doc-examples]==] [==[${CMAKE_BINARY_DIR}/bin]==] [==[${page}]==])\n"
    "set_tests_properties(DocExamples.${_name} PROPERTIES ENVIRONMENT \"\${_environment}\" LABELS Tools TIMEOUT 900)\n")
endforeach()
set(_doc_script ${CMAKE_CURRENT_BINARY_DIR}/doc_examples_tests.cmake)
file(WRITE ${_doc_script} "${_doc_tests}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_doc_script})
