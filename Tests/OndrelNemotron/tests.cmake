# ScriptedOndrelNemotron: the engine program with the scripted recognizer in place of a model, so the
# process tests can drive the real standard input and output without a model bundle. Its main is a
# .cc file so the test executable's *.cpp glob leaves it out.
add_executable(ScriptedOndrelNemotron
  ${CMAKE_CURRENT_SOURCE_DIR}/OndrelNemotron/Harness/ScriptedOndrelNemotron.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/OndrelNemotron/Support/ScriptedRecognizer.cpp)
target_include_directories(ScriptedOndrelNemotron PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(ScriptedOndrelNemotron PRIVATE OndrelNemotronCore)
if(TARGET OndrelNemotronTests)
  add_dependencies(OndrelNemotronTests ScriptedOndrelNemotron OndrelNemotron)
endif()
