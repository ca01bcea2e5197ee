# The docs pages' runnable examples, run on the tone bundles with this tree's commands: one test per page, so
# that the pages run side by side.
file(GLOB _doc_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
foreach(page IN LISTS _doc_pages)
  file(STRINGS ${page} _runnable REGEX "^```sh runnable")
  if(NOT _runnable)
    continue()
  endif()
  get_filename_component(_name ${page} NAME_WE)
  add_test(NAME DocExamples.${_name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/doc-examples ${CMAKE_BINARY_DIR}/bin ${page})
  set_tests_properties(DocExamples.${_name} PROPERTIES ENVIRONMENT "${ONDREL_TEST_ENVIRONMENT}" LABELS Tools
                       TIMEOUT 900)
endforeach()
