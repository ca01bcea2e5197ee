# The PulseAudio tests of the capture helper (the tests that hold suites named PulseAudio*) run against a
# private PulseAudio daemon with no devices of its own, started once before them and stopped after them, one
# test at a time (they load and unload sources and sinks and change the defaults).
set(ONDREL_PULSE_DIR ${CMAKE_BINARY_DIR}/pulse)
add_test(NAME ondrel_audio_pulse_start COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/OndrelAudio/pulse.sh start ${ONDREL_PULSE_DIR})
set_tests_properties(ondrel_audio_pulse_start PROPERTIES FIXTURES_SETUP ondrel_pulse LABELS OndrelAudio)
add_test(NAME ondrel_audio_pulse_stop COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/OndrelAudio/pulse.sh stop ${ONDREL_PULSE_DIR})
set_tests_properties(ondrel_audio_pulse_stop PROPERTIES FIXTURES_CLEANUP ondrel_pulse LABELS OndrelAudio)

# The GoogleTest tests are discovered when ctest runs; this script, included after the discovery, ties
# the PulseAudio ones to the daemon.
set(_ondrel_pulse_script ${CMAKE_CURRENT_BINARY_DIR}/ondrel_audio_pulse_tests.cmake)
file(WRITE ${_ondrel_pulse_script} [=[
foreach(_t IN LISTS OndrelAudioTests_TESTS)
  if(_t MATCHES "(^|[+])PulseAudio")
    set_tests_properties(${_t} PROPERTIES FIXTURES_REQUIRED ondrel_pulse RESOURCE_LOCK ondrel_pulse)
  endif()
endforeach()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_ondrel_pulse_script})
