# Cross-building the Windows program on Debian with mingw-w64 (the POSIX
# threads variant: the win32 one has no std::mutex or std::thread).
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake \
#         -DQUORVEL_WINDOWS_DEPS=<prefix printed by scripts/windows-deps>
# scripts/build-windows does all of it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(quorvel_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${quorvel_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quorvel_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${quorvel_mingw}-windres)

# Libraries and headers come from the mingw sysroot and the OpenSSL/libcurl
# prefix only; the build machine's /usr/include is never searched.
set(QUORVEL_WINDOWS_DEPS "" CACHE PATH "prefix holding the mingw builds of OpenSSL and libcurl")
set(CMAKE_FIND_ROOT_PATH /usr/${quorvel_mingw} ${QUORVEL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained program: the C and C++ runtimes and winpthreads linked
# in, so that it imports only Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and build-time helpers run under wine.
find_program(QUORVEL_WINE NAMES wine wine64)
if(QUORVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_WINE})
endif()
