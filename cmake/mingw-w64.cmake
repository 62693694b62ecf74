# Cross-build for 64-bit Windows with Debian's MinGW-w64 compilers:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DQUOLL_WINDOWS_DEPS="$(scripts/windows-deps.sh)" ...
#
# QUOLL_WINDOWS_DEPS (or the environment variable of that name) is the folder
# scripts/windows-deps.sh prints: static builds of OpenSSL, yaml-cpp and
# GoogleTest, a folder of header-only libraries, and the prefixes.cmake that
# names them. Without it this is a plain MinGW-w64 toolchain, which is what
# the script itself builds those dependencies with.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUOLL_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix compilers: the -win32 ones have no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${QUOLL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUOLL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUOLL_MINGW_TRIPLE}-windres)

# Headers, libraries and packages come only from the MinGW sysroot and our
# dependency builds, never from the host's /usr (its glibc headers and Linux
# libraries would be picked up silently); programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUOLL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that needs no MinGW DLLs (libstdc++, libgcc, winpthread, zlib)
# beside it: only Windows' own DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The sysroot has both libz.a and libz.dll.a; the latter wants a zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
# Asio and Beast templates can exceed the 32k sections of a plain COFF object.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

# Test programs (gtest_discover_tests, add_test) run under Wine when it is
# there; WINEPREFIX is taken from the environment.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QUOLL_WINE wine)
  if(QUOLL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all ${QUOLL_WINE})
  endif()
endif()

if(NOT QUOLL_WINDOWS_DEPS AND DEFINED ENV{QUOLL_WINDOWS_DEPS})
  set(QUOLL_WINDOWS_DEPS "$ENV{QUOLL_WINDOWS_DEPS}")
endif()
if(QUOLL_WINDOWS_DEPS)
  if(NOT EXISTS "${QUOLL_WINDOWS_DEPS}/prefixes.cmake")
    message(FATAL_ERROR "QUOLL_WINDOWS_DEPS=${QUOLL_WINDOWS_DEPS} has no prefixes.cmake; "
                        "run scripts/windows-deps.sh, which prints the folder to use")
  endif()
  include("${QUOLL_WINDOWS_DEPS}/prefixes.cmake")
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUOLL_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QUOLL_WINDOWS_DEP_ROOTS})
  list(APPEND CMAKE_PREFIX_PATH ${QUOLL_WINDOWS_DEP_ROOTS})
  list(REMOVE_DUPLICATES CMAKE_PREFIX_PATH)

  # A new Debian version of a dependency is built into a new folder. The
  # find_package() results cached by an earlier configure still point into the
  # old one; forget those so that they are searched for again.
  get_cmake_property(quoll_cached CACHE_VARIABLES)
  foreach(quoll_var IN LISTS quoll_cached)
    get_property(quoll_value CACHE ${quoll_var} PROPERTY VALUE)
    string(FIND "${quoll_value}" "${QUOLL_WINDOWS_DEPS_DIR}/" quoll_at)
    if(NOT quoll_at EQUAL 0 OR quoll_var STREQUAL "QUOLL_WINDOWS_DEPS")
      continue()
    endif()
    set(quoll_current FALSE)
    foreach(quoll_root IN LISTS QUOLL_WINDOWS_DEP_ROOTS QUOLL_WINDOWS_HEADERS)
      string(FIND "${quoll_value}/" "${quoll_root}/" quoll_at)
      if(quoll_at EQUAL 0)
        set(quoll_current TRUE)
      endif()
    endforeach()
    if(NOT quoll_current)
      unset(${quoll_var} CACHE)
    endif()
  endforeach()
endif()

# pkg-config, if anything asks it, must not answer with the host's Linux
# libraries either.
set(quoll_pc_dirs ${CMAKE_FIND_ROOT_PATH})
list(TRANSFORM quoll_pc_dirs APPEND /lib/pkgconfig)
list(JOIN quoll_pc_dirs ":" quoll_pc_path)
set(ENV{PKG_CONFIG_LIBDIR} "${quoll_pc_path}")
