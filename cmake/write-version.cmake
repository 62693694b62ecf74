# Run at build time by the quoll_version_values target (see version.cmake):
# writes OUTPUT only when its text changes, so an unchanged commit rebuilds
# nothing.
find_package(Git QUIET)
set(commit "0000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(commit "${out}")
  endif()
endif()
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the environment.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${FALLBACK_TIME}")
endif()
string(TIMESTAMP build_time "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(text "#define QUOLL_GIT_VERSION \"${commit}\"\n#define QUOLL_BUILD_TIME \"${build_time}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endif()
