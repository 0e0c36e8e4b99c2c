# The Windows build's libraries (included by the top-level CMakeLists.txt when
# cross-building with cmake/mingw-w64-x86_64.cmake). The header-only
# libraries come from the build machine's Debian packages through a folder
# of their own, so that no other header of /usr/include can be picked up;
# OpenSSL and libcurl from QUORVEL_WINDOWS_DEPS (scripts/windows-deps).

if(NOT QUORVEL_WINDOWS_DEPS OR NOT EXISTS ${QUORVEL_WINDOWS_DEPS}/lib/libssl.a)
  message(FATAL_ERROR "QUORVEL_WINDOWS_DEPS must name the prefix that scripts/windows-deps prints")
endif()

# Windows 10 and later; UTF-16 ("W") APIs throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# Big objects: Beast and the coroutine frames exceed COFF's section limit.
add_compile_options(-Wa,-mbig-obj)

set(quorvel_linux_headers ${PROJECT_BINARY_DIR}/linux-headers)
file(MAKE_DIRECTORY ${quorvel_linux_headers})
foreach(dir boost nlohmann toml++)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/setup installs its Debian package)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${quorvel_linux_headers}/${dir} SYMBOLIC)
endforeach()

find_package(Threads REQUIRED)

add_library(quorvel_win_boost INTERFACE)
target_include_directories(quorvel_win_boost SYSTEM INTERFACE ${quorvel_linux_headers})
target_compile_definitions(quorvel_win_boost INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(quorvel_win_boost INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS quorvel_win_boost)

add_library(quorvel_win_boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/boost_url.cpp)
target_link_libraries(quorvel_win_boost_url PUBLIC quorvel_win_boost)
add_library(Boost::url ALIAS quorvel_win_boost_url)

add_library(quorvel_win_json INTERFACE)
target_include_directories(quorvel_win_json SYSTEM INTERFACE ${quorvel_linux_headers})
add_library(nlohmann_json::nlohmann_json ALIAS quorvel_win_json)

add_library(quorvel_win_toml INTERFACE)
target_include_directories(quorvel_win_toml SYSTEM INTERFACE ${quorvel_linux_headers})
add_library(PkgConfig::TOMLPP ALIAS quorvel_win_toml)

add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${QUORVEL_WINDOWS_DEPS}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUORVEL_WINDOWS_DEPS}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${QUORVEL_WINDOWS_DEPS}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUORVEL_WINDOWS_DEPS}/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${QUORVEL_WINDOWS_DEPS}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUORVEL_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;bcrypt;wldap32")

# GoogleTest from Debian's source package (googletest), built for Windows.
if(QUORVEL_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()
