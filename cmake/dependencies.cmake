# The libraries quoll builds on, found once for the program, its tests and
# the fuzz build.
find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-libraries.cmake)
  find_package(yaml-cpp REQUIRED)
else()
  # Boost.URL, yaml-cpp and toml++ go into the program itself: as shared
  # libraries each cost resident pages of its own in every run, and they were
  # what loaded the shared C++ runtime (see the quoll target).
  set(Boost_USE_STATIC_LIBS ON)
  find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
  find_package(nlohmann_json 3.11 REQUIRED)
  # toml++ header-only, as in the Windows build.
  find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  target_include_directories(tomlplusplus::tomlplusplus INTERFACE ${TOMLPLUSPLUS_INCLUDE_DIR})
  # Debian's yaml-cpp package describes only its shared library.
  find_library(YAML_CPP_ARCHIVE libyaml-cpp.a REQUIRED)
  find_path(YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
  add_library(yaml-cpp STATIC IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${YAML_CPP_ARCHIVE}
                                            INTERFACE_INCLUDE_DIRECTORIES ${YAML_CPP_INCLUDE_DIR})
endif()
find_package(OpenSSL 3.0 REQUIRED)
if(WIN32)
  # Static libcrypto's own needs beyond what FindOpenSSL adds (BCryptGenRandom).
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${QUOLL_WINDOWS_OPENSSL_SYSTEM_LIBS})
endif()
find_package(ZLIB REQUIRED)

add_compile_definitions(OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED BOOST_ASIO_NO_DEPRECATED)
