# The version values the program prints: the short commit id and the build
# time. They are written at every build, not only at configure, so a build
# folder configured at an older commit still names the commit it built. The
# build time is SOURCE_DATE_EPOCH when that is set (the Makefile sets it to
# the commit's time, so a rebuild prints the same text), else the time this
# folder was configured. A tree outside git gets a placeholder id that can
# never be mistaken for a real commit.
string(TIMESTAMP QUOLL_CONFIGURE_TIME "%s" UTC)
set(QUOLL_VERSION_HEADER ${CMAKE_BINARY_DIR}/generated/env/version_values.hpp)
add_custom_target(quoll_version_values
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${QUOLL_VERSION_HEADER}
          -DFALLBACK_TIME=${QUOLL_CONFIGURE_TIME} -P ${CMAKE_CURRENT_LIST_DIR}/write-version.cmake
  BYPRODUCTS ${QUOLL_VERSION_HEADER}
  COMMENT "" VERBATIM)
