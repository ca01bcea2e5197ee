# Use ccache when it is installed. Precompiled headers need the sloppiness below to hit the cache.
# The sanitizer tree's objects carry line tables (-g1), for which ccache by default also hashes the build folder,
# so no two clones or work trees could share them; there the folder is left out (a report's file and line are
# the same, only the build folder it names may be another clone's).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_ccache_env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR})
  if(ONDREL_SANITIZE)
    list(APPEND _ccache_env CCACHE_NOHASHDIR=1)
  endif()
  set(_ccache_launcher ${CMAKE_COMMAND} -E env ${_ccache_env} ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache_launcher})
endif()
