# The docs pages' runnable examples, run on the tone bundles with this tree's commands.
add_test(NAME DocExamples COMMAND ${CMAKE_SOURCE_DIR}/scripts/doc-examples ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(DocExamples PROPERTIES ENVIRONMENT "${ONDREL_TEST_ENVIRONMENT}" LABELS Tools TIMEOUT 300)
