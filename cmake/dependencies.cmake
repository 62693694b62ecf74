# The libraries quoll builds on, found once for the program, its tests and
# the fuzz build.
find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-libraries.cmake)
else()
  find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(tomlplusplus REQUIRED)
endif()
find_package(OpenSSL 3.0 REQUIRED)
if(WIN32)
  # Static libcrypto's own needs beyond what FindOpenSSL adds (BCryptGenRandom).
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${QUOLL_WINDOWS_OPENSSL_SYSTEM_LIBS})
endif()
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED)

add_compile_definitions(OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED BOOST_ASIO_NO_DEPRECATED)
