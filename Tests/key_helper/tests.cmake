# The X11 tests of the key helper (the tests that hold suites named X11*) run against a private Xvfb, started
# once before them and stopped after them, one test at a time (they share the focus and the clipboard).
set(HOLDKEY_XVFB_DIR ${CMAKE_BINARY_DIR}/xvfb)
add_test(NAME holdkey_xvfb_start COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/key_helper/xvfb.sh start ${HOLDKEY_XVFB_DIR})
set_tests_properties(holdkey_xvfb_start PROPERTIES FIXTURES_SETUP holdkey_xvfb LABELS key_helper)
add_test(NAME holdkey_xvfb_stop COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/key_helper/xvfb.sh stop ${HOLDKEY_XVFB_DIR})
set_tests_properties(holdkey_xvfb_stop PROPERTIES FIXTURES_CLEANUP holdkey_xvfb LABELS key_helper)

# The GoogleTest tests are discovered when ctest runs; this script, included after the discovery, ties
# the X11 ones to the server.
set(_holdkey_xvfb_script ${CMAKE_CURRENT_BINARY_DIR}/holdkey_xvfb_tests.cmake)
file(WRITE ${_holdkey_xvfb_script} [=[
foreach(_t IN LISTS HoldkeyTests_TESTS)
  if(_t MATCHES "(^|[+])X11")
    set_tests_properties(${_t} PROPERTIES FIXTURES_REQUIRED holdkey_xvfb RESOURCE_LOCK holdkey_xvfb)
  endif()
endforeach()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_holdkey_xvfb_script})
