# The version values are fixed when the program is configured: the short commit
# id from git and the configure time. A tree outside git gets a placeholder id
# that can never be mistaken for a real commit.
find_package(Git QUIET)
set(QUOLL_GIT_VERSION "0000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
                  OUTPUT_VARIABLE git_out OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_rc ERROR_QUIET)
  if(git_rc EQUAL 0 AND git_out MATCHES "^[0-9a-f]+$")
    set(QUOLL_GIT_VERSION "${git_out}")
  endif()
endif()
string(TIMESTAMP QUOLL_BUILD_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)
