# The libraries of the Windows build that Debian has no MinGW-w64 package of.
# Header-only ones come from the host's /usr/include through a folder that
# holds only their symlinks (QUOLL_WINDOWS_HEADERS, from prefixes.cmake of
# scripts/windows-deps.sh), so no glibc header can leak into the build.
if(NOT QUOLL_WINDOWS_HEADERS)
  message(FATAL_ERROR "configure with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake "
                      "-DQUOLL_WINDOWS_DEPS=\"$(scripts/windows-deps.sh)\"")
endif()

# Windows 10 APIs; winsock2.h before windows.h everywhere, as Asio needs.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# The released .exe carries no symbol table (half its size).
add_link_options($<$<CONFIG:Release>:-s>)

foreach(target Boost::headers nlohmann_json::nlohmann_json tomlplusplus::tomlplusplus)
  add_library(${target} INTERFACE IMPORTED)
  target_include_directories(${target} INTERFACE ${QUOLL_WINDOWS_HEADERS})
endforeach()

# Boost.URL compiled into the program from its sources.
add_library(quoll_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/../src/asio/url_impl.cpp)
target_link_libraries(quoll_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS quoll_boost_url)
